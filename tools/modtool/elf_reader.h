// Minimal reader for ELF64 relocatable objects (the module build tools and
// the structure checker).
#pragma once
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace modtool {

// Loads an ELF64 little-endian object from memory and answers lookups on its sections, symbols and
// relocations. parse() has to succeed before the other methods are used; it stores the bytes, then
// section headers, section names and symbols, as each step reads what the previous one stored.
// Section contents and relocations are cut from the kept bytes only on request, by section index.
// find_section() and rela_for() give such an index, or -1, which must be tested before it is
// passed on.
struct ElfSection {
  std::string name;
  Elf64_Shdr hdr;
};

struct ElfSymbol {
  std::string name;
  Elf64_Sym sym;
  unsigned bind() const { return ELF64_ST_BIND(sym.st_info); }
  unsigned type() const { return ELF64_ST_TYPE(sym.st_info); }
};

class ElfFile {
 public:
  // Returns false with `error` set when the data is not a sane ELF64 REL.
  bool parse(const std::vector<uint8_t>& data, std::string& error) {
    bytes_ = data;
    if (bytes_.size() < sizeof(Elf64_Ehdr)) return fail(error, "file shorter than an ELF header");
    std::memcpy(&ehdr_, bytes_.data(), sizeof ehdr_);
    if (std::memcmp(ehdr_.e_ident, ELFMAG, SELFMAG) != 0) return fail(error, "no ELF magic");
    if (ehdr_.e_ident[EI_CLASS] != ELFCLASS64 || ehdr_.e_ident[EI_DATA] != ELFDATA2LSB)
      return fail(error, "not ELF64 little endian");
    if (ehdr_.e_shentsize != sizeof(Elf64_Shdr)) return fail(error, "bad section header size");
    // For example, 10 headers of 64 bytes at offset 1024 end at 1664, so a file of 1600 bytes is
    // refused.
    uint64_t end = ehdr_.e_shoff + uint64_t(ehdr_.e_shnum) * sizeof(Elf64_Shdr);
    if (ehdr_.e_shoff == 0 || end > bytes_.size()) return fail(error, "section headers out of file");
    // This also refuses a file with no sections, since no index is below zero, so the name table
    // lookup further down has an element to read.
    if (ehdr_.e_shstrndx >= ehdr_.e_shnum) return fail(error, "bad section name table index");
    for (unsigned i = 0; i < ehdr_.e_shnum; i++) {
      ElfSection s;
      // Copied rather than cast, because the offset in the file need not be aligned for the
      // structure.
      std::memcpy(&s.hdr, bytes_.data() + ehdr_.e_shoff + i * sizeof(Elf64_Shdr), sizeof s.hdr);
      // NOBITS sections such as .bss take no space in the file, so their size may exceed it.
      if (s.hdr.sh_type != SHT_NOBITS && s.hdr.sh_offset + s.hdr.sh_size > bytes_.size())
        return fail(error, "section data out of file");
      sections_.push_back(s);
    }
    const Elf64_Shdr& strs = sections_[ehdr_.e_shstrndx].hdr;
    // Names need a second pass: the name table may come after the sections that use it.
    for (auto& s : sections_) {
      if (s.hdr.sh_name >= strs.sh_size) return fail(error, "bad section name");
      s.name = cstr(strs.sh_offset + s.hdr.sh_name, strs.sh_offset + strs.sh_size);
    }
    for (unsigned i = 0; i < sections_.size(); i++) {
      const Elf64_Shdr& h = sections_[i].hdr;
      if (h.sh_type != SHT_SYMTAB) continue;
      symtab_index_ = i;
      if (h.sh_entsize != sizeof(Elf64_Sym) || h.sh_link >= sections_.size())
        return fail(error, "bad symbol table");
      const Elf64_Shdr& st = sections_[h.sh_link].hdr;
      // The null symbol at index 0 is kept, so with one symbol table a position in symbols_ equals
      // the symbol index used by relocations.
      for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= h.sh_size; off += sizeof(Elf64_Sym)) {
        ElfSymbol sym;
        std::memcpy(&sym.sym, bytes_.data() + h.sh_offset + off, sizeof sym.sym);
        // With an empty string table the test is skipped and cstr() returns an empty name, as its
        // start is not below its limit.
        if (sym.sym.st_name >= st.sh_size && st.sh_size) return fail(error, "bad symbol name");
        sym.name = cstr(st.sh_offset + sym.sym.st_name, st.sh_offset + st.sh_size);
        symbols_.push_back(sym);
      }
    }
    return true;
  }

  const Elf64_Ehdr& header() const { return ehdr_; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  int symtab_index() const { return symtab_index_; }

  int find_section(const std::string& name) const {
    for (unsigned i = 0; i < sections_.size(); i++)
      if (sections_[i].name == name) return int(i);
    return -1;
  }
  // Returns the first match; the pointer refers into symbols_ and lives no longer than this
  // object.
  const ElfSymbol* find_symbol(const std::string& name) const {
    for (auto& s : symbols_)
      if (s.name == name) return &s;
    return nullptr;
  }
  std::vector<uint8_t> section_data(int index) const {
    const Elf64_Shdr& h = sections_[index].hdr;
    if (h.sh_type == SHT_NOBITS) return std::vector<uint8_t>(h.sh_size, 0);
    return std::vector<uint8_t>(bytes_.begin() + h.sh_offset, bytes_.begin() + h.sh_offset + h.sh_size);
  }
  std::vector<Elf64_Rela> relocations(int rela_index) const {
    std::vector<Elf64_Rela> out;
    const Elf64_Shdr& h = sections_[rela_index].hdr;
    // A trailing partial entry is ignored: 60 bytes hold two entries of 24.
    for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= h.sh_size; off += sizeof(Elf64_Rela)) {
      Elf64_Rela r;
      std::memcpy(&r, bytes_.data() + h.sh_offset + off, sizeof r);
      out.push_back(r);
    }
    return out;
  }
  // The RELA section that applies to section `index`, or -1.
  int rela_for(int index) const {
    for (unsigned i = 0; i < sections_.size(); i++)
      if (sections_[i].hdr.sh_type == SHT_RELA && int(sections_[i].hdr.sh_info) == index) return int(i);
    return -1;
  }

 private:
  static bool fail(std::string& error, const char* why) {
    error = why;
    return false;
  }
  // Stops at a NUL, at the table's end or at the file's end, so an unterminated name is cut
  // instead of read past its table.
  std::string cstr(uint64_t off, uint64_t limit) const {
    std::string s;
    while (off < limit && off < bytes_.size() && bytes_[off]) s.push_back(char(bytes_[off++]));
    return s;
  }

  std::vector<uint8_t> bytes_;
  Elf64_Ehdr ehdr_{};
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
  int symtab_index_ = -1;
};

}  // namespace modtool
