// The image builder's kernel checks and relocation table, on the test kernel
// proper and on copies of it that break one rule of the payload contract.
#include <gtest/gtest.h>

#include "kernel_payload.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Loads the test kernel's bytes, edits ELF headers or relocation records in that buffer, and hands
// the result to mkimage::analyse_kernel or mkimage::build_payload. The accessors at, ehdr, phdr,
// shdr and last_rela return pointers into the buffer, so an edit through them is what the builder
// then reads. Accepting tests check the returned figures or that nothing is thrown; the
// BuilderRejects table pairs one edit with the text expected in the exception. Each case starts
// from a new read of the file, so edits do not carry over.
std::vector<uint8_t> kernel()
{
	std::ifstream f(TEST_KERNEL_ELF, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Nothing checks off against the buffer size, so the caller must pass an offset that lies inside
// it. The pointer stays valid until the vector is resized; the edits here change bytes in place
// and never the length.
template <typename T> T *at(std::vector<uint8_t> &b, uint64_t off) { return reinterpret_cast<T *>(b.data() + off); }

Elf64_Ehdr *ehdr(std::vector<uint8_t> &b) { return at<Elf64_Ehdr>(b, 0); }

Elf64_Phdr *phdr(std::vector<uint8_t> &b, unsigned i)
{
	// Reads e_phoff at the time of the call, so a case that changes e_phoff must fetch the headers
	// it needs first. The step is the structure's size, not e_phentsize.
	return at<Elf64_Phdr>(b, ehdr(b)->e_phoff + i * sizeof(Elf64_Phdr));
}

// Finds a section by its full name and throws if there is none. The cases call this outside the
// try block of the rejecting test, so a renamed section fails the test instead of passing as a
// refusal by the builder.
Elf64_Shdr *shdr(std::vector<uint8_t> &b, const std::string &name)
{
	auto *eh = ehdr(b);
	auto *strs = at<Elf64_Shdr>(b, eh->e_shoff + eh->e_shstrndx * sizeof(Elf64_Shdr));
	for (unsigned i = 0; i < eh->e_shnum; i++) {
		auto *sh = at<Elf64_Shdr>(b, eh->e_shoff + i * sizeof(Elf64_Shdr));
		// sh_name is an offset into the section name table, whose own header strs was picked by
		// e_shstrndx.
		if (name == reinterpret_cast<const char *>(b.data() + strs->sh_offset + sh->sh_name))
			return sh;
	}
	throw std::runtime_error("test kernel has no " + name);
}

// Returns program header 0 without looking at its p_type; it relies on the test kernel listing a
// loadable segment first.
Elf64_Phdr *first_load(std::vector<uint8_t> &b)
{
	auto *eh = at<Elf64_Ehdr>(b, 0);
	return at<Elf64_Phdr>(b, eh->e_phoff);
}

// Relocation records of the loaded sections.
void for_each_rela(std::vector<uint8_t> &b, const std::function<void(Elf64_Shdr &, Elf64_Rela &)> &fn)
{
	auto *eh = at<Elf64_Ehdr>(b, 0);
	for (unsigned i = 0; i < eh->e_shnum; i++) {
		auto *sh = at<Elf64_Shdr>(b, eh->e_shoff + i * sizeof(Elf64_Shdr));
		if (sh->sh_type != SHT_RELA)
			continue;
		// For a relocation section, sh_info is the index of the section its records patch. The
		// flag is tested on that target, because the records themselves are not part of the loaded
		// image.
		auto *target = at<Elf64_Shdr>(b, eh->e_shoff + sh->sh_info * sizeof(Elf64_Shdr));
		if (!(target->sh_flags & SHF_ALLOC))
			continue; // debug information
		for (uint64_t k = 0; k < sh->sh_size / sizeof(Elf64_Rela); k++)
			fn(*sh, *at<Elf64_Rela>(b, sh->sh_offset + k * sizeof(Elf64_Rela)));
	}
}

// The last relocation record of a type in the loaded sections.
Elf64_Rela *last_rela(std::vector<uint8_t> &b, uint32_t type)
{
	// Last means last in section header order, then in record order, not the highest address. The
	// callback receives references into the buffer, so the address kept here outlives the walk.
	Elf64_Rela *last = nullptr;
	for_each_rela(b, [&](Elf64_Shdr &, Elf64_Rela &r) {
		if (ELF64_R_TYPE(r.r_info) == type)
			last = &r;
	});
	if (!last)
		throw std::runtime_error("test kernel has no relocation of type " + std::to_string(type));
	return last;
}

TEST(Builder, TableOfTheTestKernel)
{
	std::vector<uint32_t> table;
	auto k = kernel();
	auto info = mkimage::analyse_kernel(k, table);
	EXPECT_EQ(info.group1, 16u);
	EXPECT_EQ(info.group2, 16u);
	EXPECT_EQ(info.group3, 16u);
	// Three groups of 16 entries plus one zero ahead of each make 51. The assertion stops the test
	// here, because the indexing below would run past a shorter table.
	ASSERT_EQ(table.size(), 48u + 3);
	// 0, group 3, 0, group 2, 0, group 1; each group ascending.
	EXPECT_EQ(table[0], 0u);
	EXPECT_EQ(table[17], 0u);
	EXPECT_EQ(table[34], 0u);
	// Half-open index ranges: the zeros sit at 0, 17 and 34, so the groups fill 1 to 16, 18 to 33
	// and 35 to 50.
	for (auto [b, e] : { std::pair{ 1, 17 }, { 18, 34 }, { 35, 51 } })
		EXPECT_TRUE(std::is_sorted(table.begin() + b, table.begin() + e));
	for (size_t i = 0; i < table.size(); i++)
		if (table[i]) {
			// An entry is the low half of a sign-extended address, and adding 0x7f000000 turns it
			// into an offset from the link address. 0x81200000 becomes 0xffffffff81200000, and the
			// sum wraps to 0x200000. An entry below the link address wraps to a huge offset and
			// fails the comparison.
			uint64_t off = (uint64_t)(int64_t)(int32_t)table[i] + 0x7f000000;
			EXPECT_LE(off, info.relocation_limit);
		}
	EXPECT_EQ(info.entry_offset, 0u);
	EXPECT_EQ(info.elf_size, k.size());
	EXPECT_GE(info.image_footprint, info.text_span);
}

TEST(Builder, FrameParameters)
{
	auto p = mkimage::build_payload(kernel(), 3);
	// The payload is the frame followed by a 4-byte trailer that holds the decompressed size. This
	// must hold before the memcpy below reads those four bytes.
	ASSERT_EQ(p.compressed.size(), p.frame.size() + 4);
	uint32_t trailer;
	memcpy(&trailer, &p.compressed[p.frame.size()], 4);
	EXPECT_EQ(trailer, p.decompressed.size());
	// The mask 0xe4 keeps bits 7, 6, 5 and 2. The checksum bit, 2, must be the one set among them;
	// the remaining bits are not judged.
	EXPECT_EQ(p.frame[4] & 0xe4, 0x04) << "frame header: checksum, no content size, not single-segment";
	// The window exponent is stored less 10 in the upper five bits: 17 << 3 is 0x88, and the low
	// three bits must be zero for an exact power of two.
	EXPECT_EQ(p.frame[5], (27 - 10) << 3) << "window 2^27";
	// A payload smaller than the builder's streaming piece declares the
	// same window.
	std::vector<uint8_t> small(4000, 0x90);
	auto f = mkimage::compress_frame(small, 3);
	EXPECT_EQ(f[4] & 0xe4, 0x04);
	EXPECT_EQ(f[5], (27 - 10) << 3) << "window 2^27 for a small payload";
}

// One row of the rejection table. The name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores. The message is searched as a plain substring, not
// as a regular expression.
struct Broken {
	const char *name;
	std::function<void(std::vector<uint8_t> &)> breaks;
	const char *message;
};

// GoogleTest finds this by argument type and prints the case name where it would otherwise dump
// the raw bytes of the structure.
void PrintTo(const Broken &b, std::ostream *os) { *os << b.name; }

void for_each_load(std::vector<uint8_t> &b, const std::function<void(Elf64_Phdr &)> &fn)
{
	auto *eh = at<Elf64_Ehdr>(b, 0);
	for (unsigned i = 0; i < eh->e_phnum; i++) {
		auto *ph = at<Elf64_Phdr>(b, eh->e_phoff + i * sizeof(Elf64_Phdr));
		if (ph->p_type == PT_LOAD)
			fn(*ph);
	}
}

// Kernels on the edges of the contract that the builder must still take.
TEST(Builder, AcceptsKernelsOnTheEdgesOfTheContract)
{
	const struct {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> edit;
	} cases[] = {
		{ "segments at their own file offsets, each ending where the next one's bytes begin",
		  [](auto &k) {
			  // The code from file offset 0 up to the rodata's bytes, which
			  // then already lie where they belong.
			  phdr(k, 0)->p_offset = 0;
			  // With offset 0 and size 0x200000 the first segment's bytes end exactly where the
			  // second's begin at 0x200000. Touching ranges are legal; the overlap_in_file case
			  // covers ranges that do overlap.
			  phdr(k, 0)->p_filesz = phdr(k, 0)->p_memsz = 0x200000;
			  phdr(k, 1)->p_offset = 0x200000;
		  } },
		{ "entry at the last file byte of the code",
		  [](auto &k) { ehdr(k)->e_entry = phdr(k, 0)->p_paddr + phdr(k, 0)->p_filesz - 1; } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto k = kernel();
		c.edit(k);
		std::vector<uint32_t> table;
		EXPECT_NO_THROW(mkimage::analyse_kernel(k, table));
	}
}

// Holds no state of its own; the edit and the expected text come from the parameter.
class BuilderRejects : public ::testing::TestWithParam<Broken> {};

TEST_P(BuilderRejects, KernelBreakingTheContract)
{
	auto k = kernel();
	GetParam().breaks(k);
	std::vector<uint32_t> table;
	try {
		mkimage::analyse_kernel(k, table);
		// Reached when the builder takes the broken kernel. An exception of another type than
		// std::runtime_error passes the handler and is reported by GoogleTest as a failure.
		FAIL() << "accepted";
	} catch (const std::runtime_error &e) {
		EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
	}
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, BuilderRejects, ::testing::Values(
	Broken{"not_elf", [](auto &k) { k[1] = 'X'; }, "not an ELF file"},
	Broken{"elf32", [](auto &k) { k[EI_CLASS] = ELFCLASS32; }, "not a little-endian ELF64"},
	Broken{"position_independent", [](auto &k) { ehdr(k)->e_type = ET_DYN; }, "position-independent executable"},
	Broken{"relocatable", [](auto &k) { ehdr(k)->e_type = ET_REL; }, "not an executable (e_type 1)"},
	Broken{"other_machine", [](auto &k) { ehdr(k)->e_machine = EM_386; }, "not an x86-64 executable"},
	Broken{"phentsize", [](auto &k) { ehdr(k)->e_phentsize = 64; }, "e_phentsize 64"},
	Broken{"no_program_headers", [](auto &k) { ehdr(k)->e_phnum = 0; }, "e_phnum 0"},
	Broken{"phnum_beyond_boot_heap", [](auto &k) { ehdr(k)->e_phnum = 0xffff; }, "e_phnum 65535 exceeds 3510"},
	Broken{"phdrs_past_end", [](auto &k) { ehdr(k)->e_phoff = k.size() - 8; }, "e_phoff"},
	Broken{"phoff_wraps", [](auto &k) { ehdr(k)->e_phoff = ~0ull - 8; }, "e_phoff 0xfffffffffffffff7"},
	Broken{"shoff_all_ones", [](auto &k) { ehdr(k)->e_shoff = ~0ull; }, "e_shoff 0xffffffffffffffff"},
	Broken{"section_past_end", [](auto &k) { shdr(k, ".rela.text")->sh_offset = ~0ull - 16; }, "sh_offset 0xffffffffffffffef"},
	Broken{"file_end_wraps", [](auto &k) { phdr(k, 2)->p_offset = 0xfffffffffffff000ull; },
	       "p_offset 0xfffffffffffff000 + p_filesz 0x5158 is outside the file"},
	Broken{"segment_past_file_end", [](auto &k) { phdr(k, 2)->p_filesz = phdr(k, 2)->p_memsz = k.size(); }, "is outside the file"},
	Broken{"memsz_wraps", [](auto &k) { phdr(k, 2)->p_memsz = 0xffffffffffe00000ull; },
	       "p_memsz 0xffffffffffe00000 ends beyond the kernel mapping limit"},
	Broken{"memsz_1gib", [](auto &k) { phdr(k, 2)->p_memsz = 0x40000000; }, "ends beyond the kernel mapping limit"},
	Broken{"memsz_3gib", [](auto &k) { phdr(k, 2)->p_memsz = 0xc0000000; }, "ends beyond the kernel mapping limit"},
	Broken{"memsz_below_filesz", [](auto &k) { phdr(k, 2)->p_memsz = 0x100; }, "p_memsz 0x100 is below p_filesz"},
	Broken{"memsz_one_below_filesz", [](auto &k) { phdr(k, 2)->p_memsz = phdr(k, 2)->p_filesz - 1; },
	       "p_memsz 0x5157 is below p_filesz"},
	Broken{"overlap_in_memory", [](auto &k) { phdr(k, 1)->p_paddr -= 0x200000; phdr(k, 1)->p_vaddr -= 0x200000; },
	       "not ascending in memory"},
	Broken{"overlap_in_file", [](auto &k) { phdr(k, 1)->p_offset = phdr(k, 0)->p_offset + 0x1000; },
	       "not ascending in the file"},
	Broken{"entry_in_data", [](auto &k) { ehdr(k)->e_entry = phdr(k, 2)->p_paddr; }, "executable PT_LOAD"},
	Broken{"entry_in_gap", [](auto &k) { ehdr(k)->e_entry = phdr(k, 0)->p_paddr + phdr(k, 0)->p_filesz; },
	       "executable PT_LOAD"},
	Broken{"data_as_dynamic", [](auto &k) { phdr(k, 2)->p_type = PT_DYNAMIC; }, "p_type PT_DYNAMIC"},
	Broken{"data_as_tls", [](auto &k) { phdr(k, 2)->p_type = PT_TLS; }, "p_type PT_TLS"},
	Broken{"data_as_interp", [](auto &k) { phdr(k, 2)->p_type = PT_INTERP; }, "p_type PT_INTERP"},
	Broken{"data_as_note", [](auto &k) { phdr(k, 2)->p_type = PT_NOTE; },
	       "section .data (sh_addr 0xffffffff81400000, sh_size 0x5158) lies outside the file bytes"},
	// The reader keeps each field inside its target section ...
	Broken{"field_at_first_bss_byte", [](auto &k) {
		   auto *d = phdr(k, 2);
		   // The segment grows by 0x1000 bytes of memory without file bytes, so the field still
		   // lies inside the segment and the refusal must come from the check against the section.
		   d->p_memsz += 0x1000;
		   last_rela(k, R_X86_64_64)->r_offset = d->p_vaddr + d->p_filesz; },
	       "r_offset 0xffffffff81405158 (8 bytes) is outside section 4 (.data)"},
	Broken{"field_crossing_into_bss", [](auto &k) {
		   auto *d = phdr(k, 2);
		   d->p_memsz += 0x1000;
		   // The 8-byte field starts 4 bytes before the end of the data at 0xffffffff81405158, so
		   // its first half is inside the section and its second half outside.
		   last_rela(k, R_X86_64_64)->r_offset = d->p_vaddr + d->p_filesz - 4; },
	       "r_offset 0xffffffff81405154 (8 bytes) is outside section 4 (.data)"},
	Broken{"field_in_gap", [](auto &k) {
		   auto *t = phdr(k, 0);
		   last_rela(k, R_X86_64_32S)->r_offset = t->p_vaddr + t->p_filesz + 0x100; },
	       "is below section 4 (.data)"},
	Broken{"field_below_link_address", [](auto &k) { last_rela(k, R_X86_64_64)->r_offset = 0xffffffff80000000ull; },
	       "r_offset 0xffffffff80000000 is below section 4 (.data)"},
	// ... and the contract each field below the zero-initialised data.
	Broken{"field_above_zero_initialised_data", [](auto &k) { shdr(k, ".rodata")->sh_type = SHT_NOBITS; },
	       "is not below the relocation limit 0xffffffff81200000"},
	Broken{"field_crossing_the_limit", [](auto &k) {
		   // zero-initialised data starting 4 bytes into the last 64-bit field
		   auto *ro = shdr(k, ".rodata");
		   ro->sh_type = SHT_NOBITS;
		   // The field starts below the limit and ends 4 bytes above it, so a check of the start
		   // address alone would let it through.
		   ro->sh_addr = last_rela(k, R_X86_64_64)->r_offset + 4;
		   ro->sh_size = 4; },
	       "(8 bytes) is not below the relocation limit"},
	Broken{"symbol_index", [](auto &k) {
		   auto *r = last_rela(k, R_X86_64_64);
		   r->r_info = ELF64_R_INFO(0xffffff, R_X86_64_64); }, "symbol index 16777215"},
	Broken{"rela_link", [](auto &k) { shdr(k, ".rela.data")->sh_link = 1; }, "sh_link 1 is not a symbol table"},
	Broken{"rela_info", [](auto &k) { shdr(k, ".rela.data")->sh_info = 0xffff; }, "sh_info 65535"},
	Broken{"rela_size", [](auto &k) { shdr(k, ".rela.data")->sh_size -= 1; }, "sh_size"},
	Broken{"align", [](auto &k) { first_load(k)->p_align = 0x1000; }, "not a multiple of 2 MiB"},
	Broken{"link_address", [](auto &k) {
		   // Moving the loadable segments by the same 2 MiB keeps their order and spacing, so the
		   // wrong start address is what remains to be refused.
		   for_each_load(k, [](Elf64_Phdr &ph) { ph.p_paddr += 0x200000; ph.p_vaddr += 0x200000; }); },
	       "first loadable byte is not at physical"},
	Broken{"above_file_offset", [](auto &k) {
		   // the second segment would have to move towards the end of the buffer
		   auto *eh = at<Elf64_Ehdr>(k, 0);
		   // The segment belongs 0x200000 bytes above the link address but would have its bytes at
		   // 0x100000. An offset equal to 0x200000 is accepted, as the edge cases above show.
		   at<Elf64_Phdr>(k, eh->e_phoff + sizeof(Elf64_Phdr))->p_offset = 0x100000; },
	       "lies above its file offset"},
	Broken{"virtual_entry", [](auto &k) { at<Elf64_Ehdr>(k, 0)->e_entry = 0xffffffff81000000ull; },
	       "is not a physical address"},
	Broken{"no_relocations", [](auto &k) {
		   auto *eh = at<Elf64_Ehdr>(k, 0);
		   for (unsigned i = 0; i < eh->e_shnum; i++) {
			   auto *sh = at<Elf64_Shdr>(k, eh->e_shoff + i * sizeof(Elf64_Shdr));
			   // Changing the type hides the records from a reader while their bytes and the
			   // section count stay as they were.
			   if (sh->sh_type == SHT_RELA)
				   sh->sh_type = SHT_PROGBITS;
		   } }, "link with --emit-relocs"},
	Broken{"got_reference", [](auto &k) {
		   bool done = false;
		   for_each_rela(k, [&](Elf64_Shdr &, Elf64_Rela &r) {
			   // A single changed record must be enough for the refusal; the symbol is kept, so
			   // just the type differs.
			   if (!done && ELF64_R_TYPE(r.r_info) == R_X86_64_64) {
				   r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), R_X86_64_REX_GOTPCRELX);
				   done = true;
			   } }); }, "GOT references"},
	Broken{"field_beyond_limit", [](auto &k) {
		   // the last 64-bit record is one of the data table's fields
		   Elf64_Rela *last = nullptr;
		   for_each_rela(k, [&](Elf64_Shdr &, Elf64_Rela &r) {
			   if (ELF64_R_TYPE(r.r_info) == R_X86_64_64)
				   last = &r;
		   });
		   last->r_offset = 0xffffffff81000000ull + 0x10000000; },
	       "r_offset 0xffffffff91000000 (8 bytes) is outside section 4 (.data)"}),
	[](const auto &info) { return std::string(info.param.name); });
// clang-format on

} // namespace
