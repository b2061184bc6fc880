// The no-SSE check of the boot-stage objects: general-register instructions
// (BMI1/BMI2 among them, VEX-encoded) pass, anything on vector, mm or mask
// registers or on their saved state is found.
#include <gtest/gtest.h>

#include "simd_check.h"

#include <ostream>
#include <string>
#include <vector>

namespace {

struct Encoding {
	const char *name;
	std::vector<uint8_t> bytes;
	bool refused;
};

void PrintTo(const Encoding &e, std::ostream *os) { *os << e.name; }

class SimdUse : public ::testing::TestWithParam<Encoding> {};

TEST_P(SimdUse, OneInstruction)
{
	const auto &e = GetParam();
	auto found = mkimage::find_simd(e.bytes.data(), e.bytes.size());
	if (!e.refused) {
		EXPECT_TRUE(found.empty()) << found[0].what;
		int len = 0;
		mkimage::simd_use(e.bytes.data(), e.bytes.size(), &len);
		EXPECT_EQ(len, (int)e.bytes.size()) << "decoded length";
	} else {
		ASSERT_EQ(found.size(), 1u);
		EXPECT_EQ(found[0].offset, 0u);
	}
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, SimdUse, ::testing::Values(
	// BMI1 / BMI2: VEX-encoded, general registers only
	Encoding{"andn", {0xc4, 0xe2, 0xf0, 0xf2, 0xc3}, false},
	Encoding{"andn_mem", {0xc4, 0xe2, 0x70, 0xf2, 0x07}, false},
	Encoding{"bextr", {0xc4, 0xe2, 0xe0, 0xf7, 0xc1}, false},
	Encoding{"blsi", {0xc4, 0xe2, 0xf8, 0xf3, 0xd9}, false},
	Encoding{"blsmsk", {0xc4, 0xe2, 0xf8, 0xf3, 0xd1}, false},
	Encoding{"blsr", {0xc4, 0xe2, 0xf8, 0xf3, 0xc9}, false},
	Encoding{"bzhi", {0xc4, 0xe2, 0xe0, 0xf5, 0xc1}, false},
	Encoding{"mulx", {0xc4, 0xe2, 0xf3, 0xf6, 0xc3}, false},
	Encoding{"pdep", {0xc4, 0xe2, 0xf3, 0xf5, 0xc3}, false},
	Encoding{"pext", {0xc4, 0xe2, 0xf2, 0xf5, 0xc3}, false},
	Encoding{"rorx", {0xc4, 0xe3, 0xfb, 0xf0, 0xc1, 0x05}, false},
	Encoding{"sarx", {0xc4, 0xe2, 0xe2, 0xf7, 0xc1}, false},
	Encoding{"shlx", {0xc4, 0xe2, 0xe1, 0xf7, 0xc1}, false},
	Encoding{"shrx", {0xc4, 0xe2, 0xe3, 0xf7, 0xc1}, false},
	// other general-register instructions in the 0F, 0F38 maps
	Encoding{"popcnt", {0xf3, 0x48, 0x0f, 0xb8, 0xc1}, false},
	Encoding{"tzcnt", {0xf3, 0x48, 0x0f, 0xbc, 0xc1}, false},
	Encoding{"lzcnt", {0xf3, 0x48, 0x0f, 0xbd, 0xc1}, false},
	Encoding{"crc32", {0xf2, 0x48, 0x0f, 0x38, 0xf1, 0xc1}, false},
	Encoding{"movbe", {0x0f, 0x38, 0xf0, 0x07}, false},
	Encoding{"adcx", {0x66, 0x48, 0x0f, 0x38, 0xf6, 0xc1}, false},
	Encoding{"invpcid", {0x66, 0x0f, 0x38, 0x82, 0x07}, false},
	Encoding{"rdrand", {0x48, 0x0f, 0xc7, 0xf0}, false},
	Encoding{"lfence", {0x0f, 0xae, 0xe8}, false},
	Encoding{"clflush", {0x0f, 0xae, 0x3f}, false},
	Encoding{"movnti", {0x48, 0x0f, 0xc3, 0x07}, false},
	Encoding{"xgetbv", {0x0f, 0x01, 0xd0}, false},
	Encoding{"prefetcht0", {0x0f, 0x18, 0x0f}, false},
	Encoding{"endbr64", {0xf3, 0x0f, 0x1e, 0xfa}, false},
	Encoding{"nopw", {0x66, 0x0f, 0x1f, 0x04, 0x00}, false},
	Encoding{"vmread", {0x0f, 0x78, 0xc3}, false},
	Encoding{"ud2", {0x0f, 0x0b}, false},
	Encoding{"mov", {0x48, 0x89, 0xc8}, false},
	// vector, mm and mask registers, and their state
	Encoding{"movaps", {0x0f, 0x28, 0xc8}, true},
	Encoding{"xorps", {0x0f, 0x57, 0xc0}, true},
	Encoding{"movdqu", {0xf3, 0x0f, 0x6f, 0x07}, true},
	Encoding{"pxor_mm", {0x0f, 0xef, 0xc8}, true},
	Encoding{"emms", {0x0f, 0x77}, true},
	Encoding{"femms", {0x0f, 0x0e}, true},
	Encoding{"movq_to_xmm", {0x66, 0x48, 0x0f, 0x6e, 0xc0}, true},
	Encoding{"movd_to_mm", {0x0f, 0x6e, 0xc0}, true},
	Encoding{"cvtsi2sd", {0xf2, 0x48, 0x0f, 0x2a, 0xc0}, true},
	Encoding{"pinsrw", {0x66, 0x0f, 0xc4, 0xc0, 0x01}, true},
	Encoding{"extrq", {0x66, 0x0f, 0x78, 0xc0, 0x02, 0x01}, true},  // not in the decoder's tables
	Encoding{"pshufb", {0x66, 0x0f, 0x38, 0x00, 0xc1}, true},
	Encoding{"aesenc", {0x66, 0x0f, 0x38, 0xdc, 0xc1}, true},
	Encoding{"palignr", {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x03}, true},
	Encoding{"sha1rnds4", {0x0f, 0x3a, 0xcc, 0xc1, 0x01}, true},
	Encoding{"ldmxcsr", {0x0f, 0xae, 0x17}, true},
	Encoding{"fxsave", {0x0f, 0xae, 0x07}, true},
	Encoding{"xsave", {0x0f, 0xae, 0x27}, true},
	Encoding{"vpxor_ymm", {0xc5, 0xf5, 0xef, 0xd0}, true},
	Encoding{"vmovd", {0xc5, 0xf9, 0x6e, 0xc0}, true},
	Encoding{"vzeroupper", {0xc5, 0xf8, 0x77}, true},
	Encoding{"kmovw", {0xc5, 0xf8, 0x90, 0xd1}, true},
	Encoding{"andn_vex_l1", {0xc4, 0xe2, 0xf4, 0xf2, 0xc3}, true},
	Encoding{"vmovdqu64_zmm", {0x62, 0xf1, 0xfe, 0x48, 0x6f, 0xc8}, true}),
	[](const auto &info) { return std::string(info.param.name); });
// clang-format on

// A linear sweep reports each offending instruction once, at its offset,
// and keeps in step across instructions it allows.
TEST(SimdSweep, FindsEachInstructionAtItsOffset)
{
	std::vector<uint8_t> code = {
		0xc4, 0xe2, 0xf3, 0xf6, 0xc3, // mulx
		0x0f, 0x57, 0xc0,             // xorps
		0x48, 0x89, 0xc8,             // mov
		0xc5, 0xf8, 0x77,             // vzeroupper
		0xc3,                         // ret
	};
	auto found = mkimage::find_simd(code.data(), code.size());
	ASSERT_EQ(found.size(), 2u);
	EXPECT_EQ(found[0].offset, 5u);
	EXPECT_EQ(found[0].bytes, "0f 57 c0");
	EXPECT_EQ(found[1].offset, 11u);
	EXPECT_EQ(found[1].bytes, "c5 f8 77");
	// An instruction cut off by the end of the section is not read past
	// it, and counts as undecodable.
	std::vector<uint8_t> cut = { 0x90, 0x0f, 0x57 };
	found = mkimage::find_simd(cut.data(), cut.size());
	ASSERT_EQ(found.size(), 1u);
	EXPECT_EQ(found[0].offset, 1u);
	EXPECT_TRUE(found[0].undecodable);
	EXPECT_EQ(found[0].bytes, "0f 57");
}

} // namespace
