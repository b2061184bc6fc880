/*
 * Reads whole files into memory and turns ELF images of either class into one list of sections and
 * one map of defined symbols, with 32-bit fields widened to 64 bits. ElfFile::load reads the
 * bytes, checks the magic and picks the header types; parse then fills sections, their names and
 * finally the symbols, each pass relying on the one before. Later lookups use only those tables.
 */
#include "elf_file.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mkimage {

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		throw std::runtime_error("cannot open " + path);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	// Stream errors are sticky, so the one check after the write also catches a failed open.
	f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
	if (!f)
		throw std::runtime_error("cannot write " + path);
}

namespace {

template <typename T>
T get(const std::vector<uint8_t> &b, uint64_t off, const std::string &path)
{
	// Comparing off first keeps the subtraction from wrapping, whereas off + sizeof(T) could
	// overflow for a huge offset.
	if (off > b.size() || b.size() - off < sizeof(T))
		throw std::runtime_error(path + ": truncated ELF file");
	T v;
	memcpy(&v, b.data() + off, sizeof v);
	return v;
}

template <typename Ehdr, typename Shdr, typename Sym>
void parse(ElfFile &e)
{
	auto eh = get<Ehdr>(e.data, 0, e.path);
	e.type = eh.e_type;
	for (unsigned i = 0; i < eh.e_shnum; i++) {
		auto s = get<Shdr>(e.data, eh.e_shoff + (uint64_t)i * sizeof(Shdr), e.path);
		ElfSection es;
		es.type = s.sh_type;
		es.flags = s.sh_flags;
		es.addr = s.sh_addr;
		es.offset = s.sh_offset;
		es.size = s.sh_size;
		es.link = s.sh_link;
		es.info = s.sh_info;
		es.entsize = s.sh_entsize;
		// The name table may come later in the list than this section, so the numeric offset is
		// parked as decimal text until all headers are read.
		es.name = std::to_string(s.sh_name);  // resolved below
		e.sections.push_back(es);
	}
	if (eh.e_shstrndx < e.sections.size()) {
		const auto &strs = e.sections[eh.e_shstrndx];
		for (auto &s : e.sections) {
			uint64_t n = std::stoull(s.name);
			s.name = (strs.offset + n < e.data.size())
				? std::string(reinterpret_cast<const char *>(e.data.data() + strs.offset + n))
				: "";
		}
	}
	for (const auto &s : e.sections) {
		if (s.type != SHT_SYMTAB)
			continue;
		const auto &strs = e.sections.at(s.link);
		for (uint64_t k = 0; k < s.size / sizeof(Sym); k++) {
			auto sym = get<Sym>(e.data, s.offset + k * sizeof(Sym), e.path);
			if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0)
				continue;
			std::string name(reinterpret_cast<const char *>(e.data.data() + strs.offset + sym.st_name));
			// Prefer global definitions over local ones of the same name.
			bool global = (sym.st_info >> 4) != STB_LOCAL;
			// Local 0x10, then global 0x40, then local 0x20 leaves 0x40: a global overwrites, a
			// local only fills a gap.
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

const ElfSection *ElfFile::section(const std::string &name) const
{
	// The first match wins. The pointer refers into sections, so it lasts only while this object
	// keeps that vector unchanged.
	for (const auto &s : sections)
		if (s.name == name)
			return &s;
	return nullptr;
}

}  // namespace mkimage
