// The ELF reader refuses every table entry that points outside the file or
// at the wrong kind of section, and names the field.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "elf64_reader.h"

namespace {

using ostri::elf::Error;
using ostri::elf::Reader;

// A relocatable object: .text (16 bytes), .rela.text (one PC32 at +1),
// .bss, .symtab (null, section, func), .strtab, .shstrtab.
struct Object {
	enum {
		kNull,
		kText,
		kRela,
		kBss,
		kSymtab,
		kStrtab,
		kShstrtab,
		kCount
	};
	std::vector<uint8_t> b;

	Object()
	{
		const char shstr[] = "\0.text\0.rela.text\0.bss\0.symtab\0.strtab\0.shstrtab";
		const char str[] = "\0fn";
		b.resize(0x40);
		auto put = [&](const void *p, size_t n, size_t align) {
			while (b.size() % align) b.push_back(0);
			size_t off = b.size();
			b.insert(b.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
			return off;
		};
		uint8_t text[16] = { 0xE8, 0, 0, 0, 0, 0xC3 };
		size_t text_off = put(text, sizeof text, 16);
		Elf64_Rela rel{ 1, ELF64_R_INFO(2, R_X86_64_PC32), -4 };
		size_t rela_off = put(&rel, sizeof rel, 8);
		Elf64_Sym syms[3] = {};
		syms[1].st_info = ELF64_ST_INFO(STB_LOCAL, STT_SECTION);
		syms[1].st_shndx = kText;
		syms[2].st_name = 1;
		syms[2].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
		syms[2].st_shndx = kText;
		syms[2].st_size = 6;
		size_t sym_off = put(syms, sizeof syms, 8);
		size_t str_off = put(str, sizeof str, 1);
		size_t shstr_off = put(shstr, sizeof shstr, 1);
		Elf64_Shdr sh[kCount] = {};
		auto set = [&](int i, uint32_t name, uint32_t type, uint64_t off, uint64_t size) {
			sh[i].sh_name = name;
			sh[i].sh_type = type;
			sh[i].sh_offset = off;
			sh[i].sh_size = size;
			sh[i].sh_addralign = 1;
		};
		set(kText, 1, SHT_PROGBITS, text_off, sizeof text);
		sh[kText].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
		set(kRela, 7, SHT_RELA, rela_off, sizeof rel);
		sh[kRela].sh_entsize = sizeof rel;
		sh[kRela].sh_link = kSymtab;
		sh[kRela].sh_info = kText;
		sh[kRela].sh_flags = SHF_INFO_LINK;
		set(kBss, 18, SHT_NOBITS, shstr_off, 64);
		set(kSymtab, 23, SHT_SYMTAB, sym_off, sizeof syms);
		sh[kSymtab].sh_entsize = sizeof(Elf64_Sym);
		sh[kSymtab].sh_link = kStrtab;
		sh[kSymtab].sh_info = 2;
		set(kStrtab, 31, SHT_STRTAB, str_off, sizeof str);
		set(kShstrtab, 39, SHT_STRTAB, shstr_off, sizeof shstr);
		size_t shoff = put(sh, sizeof sh, 8);
		Elf64_Ehdr e{};
		std::memcpy(e.e_ident, ELFMAG, SELFMAG);
		e.e_ident[EI_CLASS] = ELFCLASS64;
		e.e_ident[EI_DATA] = ELFDATA2LSB;
		e.e_ident[EI_VERSION] = EV_CURRENT;
		e.e_type = ET_REL;
		e.e_machine = EM_X86_64;
		e.e_version = EV_CURRENT;
		e.e_shoff = shoff;
		e.e_ehsize = sizeof e;
		e.e_shentsize = sizeof(Elf64_Shdr);
		e.e_shnum = kCount;
		e.e_shstrndx = kShstrtab;
		std::memcpy(b.data(), &e, sizeof e);
	}
	Elf64_Ehdr &ehdr() { return *reinterpret_cast<Elf64_Ehdr *>(b.data()); }
	Elf64_Shdr &shdr(int i) { return reinterpret_cast<Elf64_Shdr *>(b.data() + ehdr().e_shoff)[i]; }
	Elf64_Rela &rela() { return *reinterpret_cast<Elf64_Rela *>(b.data() + shdr(kRela).sh_offset); }
	Elf64_Sym &sym(int i) { return reinterpret_cast<Elf64_Sym *>(b.data() + shdr(kSymtab).sh_offset)[i]; }
};

TEST(ElfReader, ReadsTheObject)
{
	Object o;
	Reader r(o.b);
	ASSERT_EQ(r.section_count(), size_t(Object::kCount));
	EXPECT_EQ(r.section(Object::kText).name, ".text");
	EXPECT_EQ(r.find_section(".rela.text"), Object::kRela);
	EXPECT_EQ(r.find_section(".nothere"), -1);
	EXPECT_EQ(r.data(Object::kText).size(), 16u);
	EXPECT_EQ(r.data(Object::kText)[0], 0xE8);
	EXPECT_TRUE(r.data(Object::kBss).empty());
	EXPECT_EQ(r.symtab_index(), Object::kSymtab);
	auto syms = r.symbols(Object::kSymtab);
	ASSERT_EQ(syms.size(), 3u);
	EXPECT_EQ(syms[2].name, "fn");
	EXPECT_EQ(syms[2].type(), unsigned(STT_FUNC));
	EXPECT_EQ(r.rela_for(Object::kText), Object::kRela);
	auto rel = r.relocations(Object::kRela);
	ASSERT_EQ(rel.size(), 1u);
	EXPECT_EQ(rel[0].r_offset, 1u);
	EXPECT_EQ(r.string_at(Object::kStrtab, 1), "fn");
	EXPECT_TRUE(r.program_headers().empty());
}

// Accessors refuse what lies outside a section, whatever the arguments.
TEST(ElfReader, AccessorsCheckTheirArguments)
{
	Object o;
	Reader r(o.b);
	struct {
		const char *what;
		std::function<void()> call;
		const char *message;
	} cases[] = {
		{ "section index", [&] { r.section(Object::kCount); }, "section index 7 is out of range (7 sections)" },
		{ "range past end", [&] { r.data(Object::kText, 12, 5); }, "outside the section (size 0x10)" },
		{ "range wraps", [&] { r.data(Object::kText, ~0ull, 2); }, "outside the section" },
		{ "bytes of bss", [&] { r.data(Object::kBss, 0, 1); }, "without file bytes" },
		{ "string offset", [&] { r.string_at(Object::kStrtab, 4); }, "string offset 0x4 is outside" },
		{ "string in non-strtab", [&] { r.string_at(Object::kText, 0); }, "is not a string table" },
		{ "symbols of text", [&] { r.symbols(Object::kText); }, "is not a symbol table" },
		{ "relocations of text", [&] { r.relocations(Object::kText); }, "is not a RELA section" },
	};
	for (auto &c : cases) {
		try {
			c.call();
			ADD_FAILURE() << c.what << ": accepted";
		} catch (const Error &e) {
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
		}
	}
}

// Each damaged field is refused when the file is opened or the table that
// holds it is read, with the field and its value in the message.
TEST(ElfReader, RefusesDamagedFields)
{
	struct {
		const char *what;
		std::function<void(Object &)> damage;
		const char *message;
	} cases[] = {
		{ "truncated header", [](Object &o) { o.b.resize(63); }, "shorter than an ELF64 header" },
		{ "magic", [](Object &o) { o.b[1] = 'X'; }, "no ELF magic" },
		{ "class", [](Object &o) { o.b[EI_CLASS] = ELFCLASS32; }, "e_ident[EI_CLASS] 1" },
		{ "byte order", [](Object &o) { o.b[EI_DATA] = ELFDATA2MSB; }, "e_ident[EI_DATA] 2" },
		{ "e_ehsize", [](Object &o) { o.ehdr().e_ehsize = 52; }, "e_ehsize 52" },
		{ "e_shoff all ones", [](Object &o) { o.ehdr().e_shoff = ~0ull; }, "e_shoff 0xffffffffffffffff is outside the file" },
		{ "e_shoff past end", [](Object &o) { o.ehdr().e_shoff = o.b.size() - 32; }, "is outside the file" },
		{ "e_shnum", [](Object &o) { o.ehdr().e_shnum = 200; }, "e_shnum 200" },
		{ "e_shentsize", [](Object &o) { o.ehdr().e_shentsize = 40; }, "e_shentsize 40" },
		{ "e_shstrndx", [](Object &o) { o.ehdr().e_shstrndx = 9; }, "e_shstrndx 9 is not a section index" },
		{ "e_shstrndx type", [](Object &o) { o.ehdr().e_shstrndx = Object::kText; }, "not a string table" },
		{ "e_phnum", [](Object &o) { o.ehdr().e_phnum = 0xfffe; o.ehdr().e_phentsize = 56; }, "e_phnum 65534" },
		{ "e_phentsize", [](Object &o) { o.ehdr().e_phnum = 1; }, "e_phentsize 0" },
		{ "sh_offset", [](Object &o) { o.shdr(Object::kText).sh_offset = ~0ull - 4; }, "section 1: sh_offset 0xfffffffffffffffb" },
		{ "sh_size", [](Object &o) { o.shdr(Object::kStrtab).sh_size = 1ull << 40; }, "sh_size 0x10000000000" },
		{ "sh_name", [](Object &o) { o.shdr(Object::kText).sh_name = 4000; }, "section 1: sh_name 0xfa0" },
		{ "shstrtab not terminated", [](Object &o) { o.shdr(Object::kShstrtab).sh_size -= 1; }, "not NUL-terminated" },
		{ "symtab entsize", [](Object &o) { o.shdr(Object::kSymtab).sh_entsize = 16; }, "sh_entsize 16 is not 24" },
		{ "symtab size", [](Object &o) { o.shdr(Object::kSymtab).sh_size -= 1; }, "is not a multiple of 24" },
		{ "symtab link", [](Object &o) { o.shdr(Object::kSymtab).sh_link = 99; }, "sh_link 99 is not a string table" },
		{ "st_name", [](Object &o) { o.sym(2).st_name = 77; }, "symbol 2: st_name 0x4d" },
		{ "st_shndx", [](Object &o) { o.sym(2).st_shndx = 50; }, "symbol 2 (fn): st_shndx 50" },
		{ "rela link", [](Object &o) { o.shdr(Object::kRela).sh_link = Object::kStrtab; }, "sh_link 5 is not a symbol table" },
		{ "rela info", [](Object &o) { o.shdr(Object::kRela).sh_info = 1000; }, "sh_info 1000 is not a section index" },
		{ "rela symbol", [](Object &o) { o.rela().r_info = ELF64_R_INFO(3, R_X86_64_PC32); }, "symbol index 3 is outside" },
		{ "rela type", [](Object &o) { o.rela().r_info = ELF64_R_INFO(2, 200); }, "type 200 is not an x86-64 relocation" },
		{ "rela offset", [](Object &o) { o.rela().r_offset = 13; }, "r_offset 0xd (4 bytes) is outside section 1 (.text)" },
		{ "rela offset wraps", [](Object &o) { o.rela().r_offset = ~0ull - 1; }, "r_offset 0xfffffffffffffffe (4 bytes)" },
		{ "rela into bss", [](Object &o) { o.shdr(Object::kRela).sh_info = Object::kBss; }, "which has no file bytes" },
	};
	for (auto &c : cases) {
		Object o;
		c.damage(o);
		std::string error;
		auto r = Reader::open(o.b, error);
		if (r) {
			try {
				r->symbols(Object::kSymtab);
				r->relocations(Object::kRela);
			} catch (const Error &e) {
				error = e.what();
			}
		}
		EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << (error.empty() ? "accepted" : error);
	}
}

// Tables at offsets that are not a multiple of 8 are legal; libelf then
// hands out unaligned headers, which the reader must copy, not use in place.
TEST(ElfReader, ReadsTablesAtUnalignedOffsets)
{
	Object o;
	const uint64_t shoff = o.ehdr().e_shoff;
	std::vector<uint8_t> table(o.b.begin() + long(shoff), o.b.end());
	o.b.resize(shoff + 1);
	o.b.insert(o.b.end(), table.begin(), table.end());
	o.ehdr().e_shoff = shoff + 1;
	Reader r(o.b);
	ASSERT_EQ(r.section_count(), size_t(Object::kCount));
	EXPECT_EQ(r.section(Object::kShstrtab).name, ".shstrtab");
	EXPECT_EQ(r.section(Object::kRela).hdr.sh_info, unsigned(Object::kText));
	EXPECT_EQ(r.relocations(Object::kRela).size(), 1u);
}

TEST(ElfReader, ProgramHeadersOfALinkedExecutable)
{
	std::ifstream in(LINKED_EXE, std::ios::binary);
	ASSERT_TRUE(in) << "cannot open " LINKED_EXE;
	std::vector<uint8_t> b{ std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
	Reader r(b);
	ASSERT_FALSE(r.program_headers().empty());
	bool load = false;
	for (size_t i = 0; i < r.program_headers().size(); i++) {
		const Elf64_Phdr &p = r.program_headers()[i];
		load |= p.p_type == PT_LOAD;
		EXPECT_EQ(r.segment_data(i).size(), p.p_type == PT_NULL ? 0 : p.p_filesz);
	}
	EXPECT_TRUE(load);
	EXPECT_GT(r.find_section(".text"), 0);
	// A truncated copy loses its section headers first.
	b.resize(b.size() - 1);
	std::string error;
	EXPECT_FALSE(Reader::open(b, error));
	EXPECT_NE(error.find("e_sh"), std::string::npos) << error;
}

} // namespace
