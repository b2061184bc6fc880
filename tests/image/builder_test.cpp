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

// Each call reads the file afresh, so a case may damage the returned bytes without affecting the
// others.
std::vector<uint8_t> kernel()
{
	std::ifstream f(TEST_KERNEL_ELF, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Does no bounds check and points straight into the buffer, so writes through it edit the image.
// The pointer is good only until the vector is resized.
template <typename T> T *at(std::vector<uint8_t> &b, uint64_t off) { return reinterpret_cast<T *>(b.data() + off); }

// Takes program header 0 without looking at its type, so it relies on the kernel listing a PT_LOAD
// segment first.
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
		// For a SHT_RELA section, sh_info is the index of the section whose bytes the records
		// patch. That target decides whether the records matter at load time.
		auto *target = at<Elf64_Shdr>(b, eh->e_shoff + sh->sh_info * sizeof(Elf64_Shdr));
		if (!(target->sh_flags & SHF_ALLOC))
			continue;  // debug information
		for (uint64_t k = 0; k < sh->sh_size / sizeof(Elf64_Rela); k++)
			fn(*sh, *at<Elf64_Rela>(b, sh->sh_offset + k * sizeof(Elf64_Rela)));
	}
}

TEST(Builder, TableOfTheTestKernel)
{
	std::vector<uint32_t> table;
	auto k = kernel();
	auto info = mkimage::analyse_kernel(k, table);
	EXPECT_EQ(info.group1, 16u);
	EXPECT_EQ(info.group2, 16u);
	EXPECT_EQ(info.group3, 16u);
	ASSERT_EQ(table.size(), 48u + 3);
	// 0, group 3, 0, group 2, 0, group 1; each group ascending.
	EXPECT_EQ(table[0], 0u);
	EXPECT_EQ(table[17], 0u);
	EXPECT_EQ(table[34], 0u);
	// The half-open ranges step over the zeros at 0, 17 and 34, leaving 16 entries in each group.
	for (auto [b, e] : {std::pair{1, 17}, {18, 34}, {35, 51}})
		EXPECT_TRUE(std::is_sorted(table.begin() + b, table.begin() + e));
	for (size_t i = 0; i < table.size(); i++)
		if (table[i]) {
			// An entry is the low half of a kernel address. Sign extension restores the upper
			// half, and the addition wraps to an offset from the link base: 0x81000000 becomes
			// 0xffffffff81000000 and then 0.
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
	ASSERT_EQ(p.compressed.size(), p.frame.size() + 4);
	uint32_t trailer;
	memcpy(&trailer, &p.compressed[p.frame.size()], 4);
	EXPECT_EQ(trailer, p.decompressed.size());
	// The mask keeps the content-size flag (bits 7 and 6), the single-segment flag (bit 5) and the
	// checksum flag (bit 2). Only the last may be set.
	EXPECT_EQ(p.frame[4] & 0xe4, 0x04) << "frame header: checksum, no content size, not single-segment";
	// The window descriptor stores the exponent less 10 in its upper five bits and a mantissa in
	// the lower three: 17 << 3 is 0x88, exactly 2^27.
	EXPECT_EQ(p.frame[5], (27 - 10) << 3) << "window 2^27";
	// A payload smaller than the builder's streaming piece declares the
	// same window.
	std::vector<uint8_t> small(4000, 0x90);
	auto f = mkimage::compress_frame(small, 3);
	EXPECT_EQ(f[4] & 0xe4, 0x04);
	EXPECT_EQ(f[5], (27 - 10) << 3) << "window 2^27 for a small payload";
}

// One way to break the contract: breaks edits a private copy of the kernel in place, and message
// is a fragment that the resulting error text must contain.
struct Broken {
	const char *name;
	std::function<void(std::vector<uint8_t> &)> breaks;
	const char *message;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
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

class BuilderRejects : public ::testing::TestWithParam<Broken> {};

TEST_P(BuilderRejects, KernelBreakingTheContract)
{
	auto k = kernel();
	GetParam().breaks(k);
	std::vector<uint32_t> table;
	try {
		mkimage::analyse_kernel(k, table);
		// Reached only if the damaged kernel was accepted. An exception of another type is not
		// caught here, and GoogleTest reports it as a failure.
		FAIL() << "accepted";
	} catch (const std::runtime_error &e) {
		EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, BuilderRejects, ::testing::Values(
	Broken{"not_elf", [](auto &k) { k[1] = 'X'; }, "not a little-endian ELF64"},
	Broken{"align", [](auto &k) { first_load(k)->p_align = 0x1000; }, "not a multiple of 2 MiB"},
	Broken{"link_address", [](auto &k) {
		   // Both addresses move by the same 2 MiB, so their difference and their alignment stay
		   // as they were and only the link address is wrong.
		   for_each_load(k, [](Elf64_Phdr &ph) { ph.p_paddr += 0x200000; ph.p_vaddr += 0x200000; }); },
	       "first loadable byte is not at physical"},
	Broken{"above_file_offset", [](auto &k) {
		   // the second segment would have to move towards the end of the buffer
		   auto *eh = at<Elf64_Ehdr>(k, 0);
		   at<Elf64_Phdr>(k, eh->e_phoff + sizeof(Elf64_Phdr))->p_offset = 0x100000; },
	       "lies above its file offset"},
	Broken{"virtual_entry", [](auto &k) { at<Elf64_Ehdr>(k, 0)->e_entry = 0xffffffff81000000ull; },
	       "is not a physical address"},
	Broken{"no_relocations", [](auto &k) {
		   // The sections stay in place and only their type changes, so the kernel looks as if it
		   // had been linked without relocation records.
		   auto *eh = at<Elf64_Ehdr>(k, 0);
		   for (unsigned i = 0; i < eh->e_shnum; i++) {
			   auto *sh = at<Elf64_Shdr>(k, eh->e_shoff + i * sizeof(Elf64_Shdr));
			   if (sh->sh_type == SHT_RELA)
				   sh->sh_type = SHT_PROGBITS;
		   } }, "link with --emit-relocs"},
	Broken{"got_reference", [](auto &k) {
		   bool done = false;
		   for_each_rela(k, [&](Elf64_Shdr &, Elf64_Rela &r) {
			   // One changed record is enough. Its symbol index is kept, so only the relocation
			   // type differs from the good kernel.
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
		   last->r_offset = 0xffffffff81000000ull + 0x10000000; }, "outside the kernel's initialised image"}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace
