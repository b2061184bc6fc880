// ELF64 reader on libelf.  Table positions are checked here before libelf
// sees them, so that a bad file is refused with the field that is wrong
// rather than with libelf's generic message.
#include "elf64_reader.h"

#include <gelf.h>
#include <libelf.h>

#include <cstring>
#include <mutex>

namespace ostri::elf {

std::string hex(uint64_t v)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	do {
		s.insert(s.begin(), digits[v & 15]);
		v >>= 4;
	} while (v);
	return "0x" + s;
}

std::string printable(std::string_view s)
{
	std::string out;
	for (unsigned char c : s) {
		if (c >= 0x20 && c < 0x7f) {
			out.push_back(char(c));
		} else {
			static const char digits[] = "0123456789abcdef";
			out += "\\x";
			out.push_back(digits[c >> 4]);
			out.push_back(digits[c & 15]);
		}
	}
	return out;
}

namespace {

std::string dec(uint64_t v) { return std::to_string(v); }

// Whether [off, off + len) lies inside [0, limit), without overflow.
bool inside(uint64_t off, uint64_t len, uint64_t limit) { return off <= limit && len <= limit - off; }

std::string libelf_error()
{
	const char *m = elf_errmsg(-1);
	return m ? m : "unknown error";
}

void init_libelf()
{
	static std::once_flag once;
	std::call_once(once, [] {
		if (elf_version(EV_CURRENT) == EV_NONE) throw Error("libelf: " + libelf_error());
	});
}

} // namespace

int x86_64_reloc_width(uint32_t type)
{
	switch (type) {
	case R_X86_64_NONE:
	case R_X86_64_COPY:
	case R_X86_64_TLSDESC_CALL:
		return 0;
	case R_X86_64_8:
	case R_X86_64_PC8:
		return 1;
	case R_X86_64_16:
	case R_X86_64_PC16:
		return 2;
	case R_X86_64_PC32:
	case R_X86_64_GOT32:
	case R_X86_64_PLT32:
	case R_X86_64_GOTPCREL:
	case R_X86_64_32:
	case R_X86_64_32S:
	case R_X86_64_TLSGD:
	case R_X86_64_TLSLD:
	case R_X86_64_DTPOFF32:
	case R_X86_64_GOTTPOFF:
	case R_X86_64_TPOFF32:
	case R_X86_64_GOTPC32:
	case R_X86_64_SIZE32:
	case R_X86_64_GOTPC32_TLSDESC:
	case R_X86_64_GOTPCRELX:
	case R_X86_64_REX_GOTPCRELX:
		return 4;
	case R_X86_64_64:
	case R_X86_64_GLOB_DAT:
	case R_X86_64_JUMP_SLOT:
	case R_X86_64_RELATIVE:
	case R_X86_64_DTPMOD64:
	case R_X86_64_DTPOFF64:
	case R_X86_64_TPOFF64:
	case R_X86_64_PC64:
	case R_X86_64_GOTOFF64:
	case R_X86_64_GOT64:
	case R_X86_64_GOTPCREL64:
	case R_X86_64_GOTPC64:
	case R_X86_64_GOTPLT64:
	case R_X86_64_PLTOFF64:
	case R_X86_64_SIZE64:
	case R_X86_64_IRELATIVE:
	case R_X86_64_RELATIVE64:
		return 8;
	case R_X86_64_TLSDESC:
		return 16;
	default:
		return -1;
	}
}

Reader::Reader(std::span<const uint8_t> in) : bytes_(in.begin(), in.end())
{
	const uint64_t size = bytes_.size();
	if (size < sizeof(Elf64_Ehdr))
		throw Error("file size " + dec(size) + " is shorter than an ELF64 header (64 bytes)");
	std::memcpy(&ehdr_, bytes_.data(), sizeof ehdr_);
	if (std::memcmp(ehdr_.e_ident, ELFMAG, SELFMAG) != 0) throw Error("e_ident: no ELF magic");
	if (ehdr_.e_ident[EI_CLASS] != ELFCLASS64)
		throw Error("e_ident[EI_CLASS] " + dec(ehdr_.e_ident[EI_CLASS]) + " is not ELFCLASS64");
	if (ehdr_.e_ident[EI_DATA] != ELFDATA2LSB)
		throw Error("e_ident[EI_DATA] " + dec(ehdr_.e_ident[EI_DATA]) + " is not little-endian");
	if (ehdr_.e_ident[EI_VERSION] != EV_CURRENT)
		throw Error("e_ident[EI_VERSION] " + dec(ehdr_.e_ident[EI_VERSION]) + " is not 1");
	if (ehdr_.e_ehsize != sizeof(Elf64_Ehdr)) throw Error("e_ehsize " + dec(ehdr_.e_ehsize) + " is not 64");

	// Section header table; entry 0 carries the counts that do not fit the
	// ELF header (extended numbering).
	uint64_t shnum = ehdr_.e_shnum;
	Elf64_Shdr sh0{};
	if (ehdr_.e_shoff == 0) {
		if (shnum) throw Error("e_shnum " + dec(shnum) + " with e_shoff 0");
	} else {
		if (ehdr_.e_shentsize != sizeof(Elf64_Shdr))
			throw Error("e_shentsize " + dec(ehdr_.e_shentsize) + " is not 64");
		if (!inside(ehdr_.e_shoff, sizeof(Elf64_Shdr), size))
			throw Error("e_shoff " + hex(ehdr_.e_shoff) + " is outside the file (size " + hex(size) + ")");
		std::memcpy(&sh0, bytes_.data() + ehdr_.e_shoff, sizeof sh0);
		if (shnum == 0) shnum = sh0.sh_size;
		if (shnum > (size - ehdr_.e_shoff) / sizeof(Elf64_Shdr))
			throw Error("e_shnum " + dec(shnum) + ": the section header table at e_shoff " + hex(ehdr_.e_shoff) +
				    " runs past the end of the file (size " + hex(size) + ")");
	}
	uint64_t shstrndx = ehdr_.e_shstrndx == SHN_XINDEX ? sh0.sh_link : ehdr_.e_shstrndx;
	if (shnum && shstrndx >= shnum)
		throw Error("e_shstrndx " + dec(shstrndx) + " is not a section index (" + dec(shnum) + " sections)");

	uint64_t phnum = ehdr_.e_phnum == PN_XNUM ? sh0.sh_info : ehdr_.e_phnum;
	if (phnum) {
		if (ehdr_.e_phentsize != sizeof(Elf64_Phdr))
			throw Error("e_phentsize " + dec(ehdr_.e_phentsize) + " is not 56");
		if (ehdr_.e_phoff > size || phnum > (size - ehdr_.e_phoff) / sizeof(Elf64_Phdr))
			throw Error("e_phoff " + hex(ehdr_.e_phoff) + " with e_phnum " + dec(phnum) +
				    ": the program header table runs past the end of the file (size " + hex(size) + ")");
	}

	init_libelf();
	elf_ = elf_memory(reinterpret_cast<char *>(bytes_.data()), bytes_.size());
	if (!elf_) throw Error("libelf: " + libelf_error());
	try {
		if (elf_kind(elf_) != ELF_K_ELF) throw Error("libelf: not an ELF file");
		size_t n = 0;
		if (elf_getshdrnum(elf_, &n) != 0) throw Error("section header table: libelf: " + libelf_error());
		if (n != shnum) throw Error("e_shnum " + dec(shnum) + " is not libelf's count " + dec(n));
		sections_.resize(n);
		for (size_t i = 0; i < n; i++) {
			Elf64_Shdr *sh = elf64_getshdr(elf_getscn(elf_, i));
			if (!sh) throw Error("section " + dec(i) + ": libelf: " + libelf_error());
			sections_[i].index = i;
			std::memcpy(&sections_[i].hdr, sh, sizeof *sh); // libelf hands out the file's bytes, maybe unaligned
			const Elf64_Shdr &h = sections_[i].hdr;
			if (sections_[i].has_data() && !inside(h.sh_offset, h.sh_size, size))
				throw Error("section " + dec(i) + ": sh_offset " + hex(h.sh_offset) + " + sh_size " + hex(h.sh_size) +
					    " is outside the file (size " + hex(size) + ")");
		}
		if (n && shstrndx != SHN_UNDEF) {
			if (sections_[shstrndx].hdr.sh_type != SHT_STRTAB)
				throw Error("e_shstrndx " + dec(shstrndx) + " names a section of type " +
					    dec(sections_[shstrndx].hdr.sh_type) + ", not a string table");
			for (size_t i = 0; i < n; i++) {
				try {
					sections_[i].name = string_at(shstrndx, sections_[i].hdr.sh_name);
				} catch (const Error &e) {
					throw Error("section " + dec(i) + ": sh_name " + hex(sections_[i].hdr.sh_name) + ": " + e.what());
				}
			}
		}

		size_t pn = 0;
		if (elf_getphdrnum(elf_, &pn) != 0) throw Error("program header table: libelf: " + libelf_error());
		if (pn != phnum) throw Error("e_phnum " + dec(phnum) + " is not libelf's count " + dec(pn));
		if (pn) {
			Elf64_Phdr *ph = elf64_getphdr(elf_);
			if (!ph) throw Error("program header table: libelf: " + libelf_error());
			phdrs_.resize(pn);
			std::memcpy(phdrs_.data(), ph, pn * sizeof *ph);
		}
		for (size_t i = 0; i < phdrs_.size(); i++)
			if (phdrs_[i].p_type != PT_NULL && !inside(phdrs_[i].p_offset, phdrs_[i].p_filesz, size))
				throw Error("program header " + dec(i) + ": p_offset " + hex(phdrs_[i].p_offset) + " + p_filesz " +
					    hex(phdrs_[i].p_filesz) + " is outside the file (size " + hex(size) + ")");
	} catch (...) {
		elf_end(elf_);
		elf_ = nullptr;
		throw;
	}
}

Reader::~Reader()
{
	if (elf_) elf_end(elf_);
}

std::unique_ptr<Reader> Reader::open(std::span<const uint8_t> bytes, std::string &error)
{
	try {
		return std::make_unique<Reader>(bytes);
	} catch (const Error &e) {
		error = e.what();
		return nullptr;
	}
}

std::string Reader::where(uint64_t index) const
{
	std::string s = "section " + dec(index);
	if (index < sections_.size() && !sections_[index].name.empty()) s += " (" + printable(sections_[index].name) + ")";
	return s;
}

const Section &Reader::section(uint64_t index) const
{
	if (index >= sections_.size())
		throw Error("section index " + dec(index) + " is out of range (" + dec(sections_.size()) + " sections)");
	return sections_[index];
}

long Reader::find_section(std::string_view name) const
{
	for (size_t i = 0; i < sections_.size(); i++)
		if (sections_[i].name == name) return long(i);
	return -1;
}

std::span<const uint8_t> Reader::data(uint64_t index) const
{
	const Section &s = section(index);
	if (!s.has_data()) return {};
	return std::span<const uint8_t>(bytes_).subspan(s.hdr.sh_offset, s.hdr.sh_size);
}

std::span<const uint8_t> Reader::data(uint64_t index, uint64_t offset, uint64_t size) const
{
	const Section &s = section(index);
	if (!s.has_data()) {
		if (size == 0) return {};
		throw Error(where(index) + ": offset " + hex(offset) + " into a section without file bytes");
	}
	if (!inside(offset, size, s.hdr.sh_size))
		throw Error(where(index) + ": offset " + hex(offset) + " + " + dec(size) + " bytes is outside the section (size " +
			    hex(s.hdr.sh_size) + ")");
	return std::span<const uint8_t>(bytes_).subspan(s.hdr.sh_offset + offset, size);
}

std::string Reader::string_at(uint64_t index, uint64_t offset) const
{
	const Section &s = section(index);
	if (s.hdr.sh_type != SHT_STRTAB)
		throw Error(where(index) + " of type " + dec(s.hdr.sh_type) + " is not a string table");
	auto d = data(index);
	if (offset >= d.size())
		throw Error("string offset " + hex(offset) + " is outside " + where(index) + " (size " + hex(d.size()) + ")");
	const void *nul = std::memchr(d.data() + offset, 0, d.size() - offset);
	if (!nul) throw Error("string at " + hex(offset) + " of " + where(index) + " is not NUL-terminated");
	return std::string(reinterpret_cast<const char *>(d.data() + offset));
}

std::vector<Symbol> Reader::symbols(uint64_t symtab) const
{
	const Section &s = section(symtab);
	if (s.hdr.sh_type != SHT_SYMTAB && s.hdr.sh_type != SHT_DYNSYM)
		throw Error(where(symtab) + " of type " + dec(s.hdr.sh_type) + " is not a symbol table");
	if (s.hdr.sh_entsize != sizeof(Elf64_Sym))
		throw Error(where(symtab) + ": sh_entsize " + dec(s.hdr.sh_entsize) + " is not 24");
	if (s.hdr.sh_size % sizeof(Elf64_Sym))
		throw Error(where(symtab) + ": sh_size " + hex(s.hdr.sh_size) + " is not a multiple of 24");
	if (s.hdr.sh_link >= sections_.size() || sections_[s.hdr.sh_link].hdr.sh_type != SHT_STRTAB)
		throw Error(where(symtab) + ": sh_link " + dec(s.hdr.sh_link) + " is not a string table");
	auto d = data(symtab);
	std::vector<Symbol> out(d.size() / sizeof(Elf64_Sym));
	for (size_t k = 0; k < out.size(); k++) {
		Symbol &y = out[k];
		y.index = k;
		std::memcpy(&y.sym, d.data() + k * sizeof(Elf64_Sym), sizeof y.sym);
		try {
			y.name = string_at(s.hdr.sh_link, y.sym.st_name);
		} catch (const Error &e) {
			throw Error("symbol " + dec(k) + ": st_name " + hex(y.sym.st_name) + ": " + e.what());
		}
		if (y.sym.st_shndx == SHN_XINDEX)
			throw Error("symbol " + dec(k) + " (" + printable(y.name) + "): st_shndx SHN_XINDEX is not supported");
		if (y.in_section() && y.sym.st_shndx >= sections_.size())
			throw Error("symbol " + dec(k) + " (" + printable(y.name) + "): st_shndx " + dec(y.sym.st_shndx) +
				    " is not a section index (" + dec(sections_.size()) + " sections)");
	}
	return out;
}

long Reader::symtab_index() const
{
	for (size_t i = 0; i < sections_.size(); i++)
		if (sections_[i].hdr.sh_type == SHT_SYMTAB) return long(i);
	return -1;
}

std::vector<Elf64_Rela> Reader::relocations(uint64_t rela) const
{
	const Section &s = section(rela);
	if (s.hdr.sh_type != SHT_RELA)
		throw Error(where(rela) + " of type " + dec(s.hdr.sh_type) + " is not a RELA section");
	if (s.hdr.sh_entsize != sizeof(Elf64_Rela))
		throw Error(where(rela) + ": sh_entsize " + dec(s.hdr.sh_entsize) + " is not 24");
	if (s.hdr.sh_size % sizeof(Elf64_Rela))
		throw Error(where(rela) + ": sh_size " + hex(s.hdr.sh_size) + " is not a multiple of 24");
	if (s.hdr.sh_link >= sections_.size() || (sections_[s.hdr.sh_link].hdr.sh_type != SHT_SYMTAB &&
						  sections_[s.hdr.sh_link].hdr.sh_type != SHT_DYNSYM))
		throw Error(where(rela) + ": sh_link " + dec(s.hdr.sh_link) + " is not a symbol table");
	const Section &syms = sections_[s.hdr.sh_link];
	if (syms.hdr.sh_entsize != sizeof(Elf64_Sym))
		throw Error(where(s.hdr.sh_link) + ": sh_entsize " + dec(syms.hdr.sh_entsize) + " is not 24");
	const uint64_t nsyms = syms.hdr.sh_size / sizeof(Elf64_Sym);
	// sh_info names the patched section in relocatable objects and in
	// linked files that keep their relocations; 0 means none (dynamic).
	const Section *target = nullptr;
	if (s.hdr.sh_info || (s.hdr.sh_flags & SHF_INFO_LINK)) {
		if (s.hdr.sh_info >= sections_.size())
			throw Error(where(rela) + ": sh_info " + dec(s.hdr.sh_info) + " is not a section index (" +
				    dec(sections_.size()) + " sections)");
		target = &sections_[s.hdr.sh_info];
	}
	auto d = data(rela);
	std::vector<Elf64_Rela> out(d.size() / sizeof(Elf64_Rela));
	for (size_t k = 0; k < out.size(); k++) {
		Elf64_Rela &r = out[k];
		std::memcpy(&r, d.data() + k * sizeof(Elf64_Rela), sizeof r);
		const std::string what = where(rela) + ": relocation " + dec(k);
		if (ELF64_R_SYM(r.r_info) >= nsyms)
			throw Error(what + ": symbol index " + dec(ELF64_R_SYM(r.r_info)) + " is outside " + where(s.hdr.sh_link) +
				    " (" + dec(nsyms) + " symbols)");
		if (ehdr_.e_machine != EM_X86_64 || !target) continue;
		int width = x86_64_reloc_width(uint32_t(ELF64_R_TYPE(r.r_info)));
		if (width < 0) throw Error(what + ": type " + dec(ELF64_R_TYPE(r.r_info)) + " is not an x86-64 relocation");
		// Relocatable objects give offsets into the section, linked files
		// addresses inside it.
		uint64_t off = r.r_offset;
		if (ehdr_.e_type != ET_REL) {
			if (off < target->hdr.sh_addr)
				throw Error(what + ": r_offset " + hex(off) + " is below " + where(s.hdr.sh_info) + " at " +
					    hex(target->hdr.sh_addr));
			off -= target->hdr.sh_addr;
		}
		if (!target->has_data() && width)
			throw Error(what + ": r_offset " + hex(r.r_offset) + " is in " + where(s.hdr.sh_info) +
				    ", which has no file bytes");
		if (!inside(off, uint64_t(width), target->hdr.sh_size))
			throw Error(what + ": r_offset " + hex(r.r_offset) + " (" + dec(width) + " bytes) is outside " +
				    where(s.hdr.sh_info) + " (size " + hex(target->hdr.sh_size) + ")");
	}
	return out;
}

long Reader::rela_for(uint64_t index) const
{
	for (size_t i = 0; i < sections_.size(); i++)
		if (sections_[i].hdr.sh_type == SHT_RELA && sections_[i].hdr.sh_info == index) return long(i);
	return -1;
}

std::span<const uint8_t> Reader::segment_data(uint64_t index) const
{
	if (index >= phdrs_.size())
		throw Error("program header index " + dec(index) + " is out of range (" + dec(phdrs_.size()) + " headers)");
	const Elf64_Phdr &p = phdrs_[index];
	if (p.p_type == PT_NULL) return {};
	return std::span<const uint8_t>(bytes_).subspan(p.p_offset, p.p_filesz);
}

} // namespace ostri::elf
