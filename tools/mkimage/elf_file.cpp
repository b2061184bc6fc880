/*
 * Loads a whole ELF file into memory and turns its section headers and symbol tables into lookups
 * by name. ElfFile::load takes the bytes from read_file, checks the magic and picks the 32-bit or
 * 64-bit form of parse. That fills the section list first, because section names and symbols are
 * both found through it. Headers and symbols that reach past the data throw, while a bad string
 * offset only gives an empty name.
 */
#include "elf_file.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mkimage {

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
	std::vector<uint8_t> data(std::istreambuf_iterator<char>(f), {});
	if (f.bad())
		throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
	return data;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	if (f)
		f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
	// Flushing here brings a late write error into the check below; the destructor would drop it
	// silently.
	if (f)
		f.flush();
	if (!f)
		throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
}

namespace {

template <typename T>
T get(const std::vector<uint8_t> &b, uint64_t off, const std::string &path)
{
	// Testing off first keeps the subtraction from wrapping. With 100 bytes, an 8-byte T at 96
	// leaves 4 and throws.
	if (off > b.size() || b.size() - off < sizeof(T))
		throw std::runtime_error(path + ": truncated ELF file");
	T v;
	memcpy(&v, b.data() + off, sizeof v);
	return v;
}

// A NUL-terminated string inside a string section, "" when it is not.
std::string str_at(const ElfFile &e, const ElfSection &strs, uint64_t n)
{
	if (strs.offset > e.data.size() || strs.size > e.data.size() - strs.offset || n >= strs.size)
		return "";
	const char *p = reinterpret_cast<const char *>(e.data.data() + strs.offset + n);
	size_t len = strnlen(p, strs.size - n);
	// A length equal to the whole remainder means no NUL came before the section's end.
	return len == strs.size - n ? "" : std::string(p, len);
}

template <typename Ehdr, typename Shdr, typename Sym>
void parse(ElfFile &e)
{
	auto eh = get<Ehdr>(e.data, 0, e.path);
	e.type = eh.e_type;
	for (unsigned i = 0; i < eh.e_shnum; i++) {
		auto s = get<Shdr>(e.data, eh.e_shoff + (uint64_t)i * sizeof(Shdr), e.path);
		// SHT_NOBITS sections occupy no file bytes, so their size may exceed the file.
		if (s.sh_type != SHT_NOBITS && (s.sh_offset > e.data.size() || s.sh_size > e.data.size() - s.sh_offset))
			throw std::runtime_error(e.path + ": section " + std::to_string(i) + " lies outside the file");
		ElfSection es;
		es.type = s.sh_type;
		es.flags = s.sh_flags;
		es.addr = s.sh_addr;
		es.offset = s.sh_offset;
		es.size = s.sh_size;
		es.link = s.sh_link;
		es.info = s.sh_info;
		es.entsize = s.sh_entsize;
		es.name = std::to_string(s.sh_name);  // resolved below
		e.sections.push_back(es);
	}
	if (eh.e_shstrndx < e.sections.size()) {
		// Renaming entries while strs points into the same vector works because str_at uses only
		// its offset and size.
		const auto &strs = e.sections[eh.e_shstrndx];
		for (auto &s : e.sections) {
			uint64_t n = std::stoull(s.name);
			s.name = str_at(e, strs, n);
		}
	}
	for (const auto &s : e.sections) {
		if (s.type != SHT_SYMTAB)
			continue;
		if (s.link >= e.sections.size())
			throw std::runtime_error(e.path + ": symbol table links to no string table");
		const auto &strs = e.sections[s.link];
		// Division drops a partial last entry: 50 bytes of 24-byte symbols give 2.
		for (uint64_t k = 0; k < s.size / sizeof(Sym); k++) {
			auto sym = get<Sym>(e.data, s.offset + k * sizeof(Sym), e.path);
			if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0)
				continue;
			std::string name = str_at(e, strs, sym.st_name);
			// Prefer global definitions over local ones of the same name.
			bool global = (sym.st_info >> 4) != STB_LOCAL;
			// Among locals the first wins; a global replaces whatever is there, so the last global
			// wins.
			if (global || !e.symbols.count(name))
				e.symbols[name] = sym.st_value;
		}
	}
}

}  // namespace

ElfFile ElfFile::load(const std::string &path)
{
	ElfFile e;
	e.path = path;
	e.data = read_file(path);
	if (e.data.size() < EI_NIDENT || memcmp(e.data.data(), ELFMAG, SELFMAG) != 0)
		throw std::runtime_error(path + ": not an ELF file");
	e.is64 = e.data[EI_CLASS] == ELFCLASS64;
	if (e.is64)
		parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(e);
	else
		parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(e);
	return e;
}

uint64_t ElfFile::symbol(const std::string &name) const
{
	auto it = symbols.find(name);
	if (it == symbols.end())
		throw std::runtime_error(path + ": symbol " + name + " missing");
	return it->second;
}

// The first match wins. The pointer refers into sections, so it lasts only while that vector is
// unchanged.
const ElfSection *ElfFile::section(const std::string &name) const
{
	for (const auto &s : sections)
		if (s.name == name)
			return &s;
	return nullptr;
}

}  // namespace mkimage
