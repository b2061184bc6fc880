// The entropy source: what is mixed in, and that no path can hang.
#include "fakes.h"

#include <gtest/gtest.h>

namespace {

// The expected values below were computed once, outside this code, from
// the definition: r = (r rotated right by 7) XOR w over the banner's whole
// words and then the page's, r XOR the extra source, and the result is the
// sum of both halves of the 128-bit product r * 0x5d6008cbf3848dd3.
//
// The page holds a copy of the banner's words placed so that they cancel
// the banner's own contribution: a word k places before the end of the
// mixed data is rotated by 7k bits, and the page's 512 words (7 * 512 is a
// multiple of 64) plus 64 more after the copy leave both rotations equal.
// The hash is then a function of the words after the copy and the extra
// source alone, and does not depend on the compiler named in the banner.
constexpr int kFree = 64;         // words after the copy
constexpr int kMarkerIndex = 511; // last word: not rotated
constexpr u64 kMarker = 0x0f1e2d3c4b5a6978ull;

struct Entropy : ::testing::Test {
	fake::page pg;
	u64 *words() { return reinterpret_cast<u64 *>(&pg.bp); }
	void SetUp() override
	{
		fake::reset();
		fake::s.rdrand_value = 0x1234567890abcdefull;
		fake::s.tsc_value = 0x5555aaaa0000ull;
		fake::s.pit_count = 0x4321;
		pg.use();
		memset(&pg.bp, 0, 4096);
		const size_t n = (strlen(boot_build_banner) + 1) / 8;
		ASSERT_LE(n, 512u - kFree);
		memcpy(words() + 512 - kFree - n, boot_build_banner, n * 8);
		words()[kMarkerIndex] = kMarker;
	}
};

TEST_F(Entropy, HashOfBannerAndPageWithRdrandAndTsc)
{
	fake::s.rdrand = true;
	fake::s.tsc = true;
	fake::s.rdrand_failures = 3;
	u64 v = kaslr_get_random_long("Physical");
	EXPECT_EQ(fake::s.rdrand_calls, 4);
	EXPECT_EQ(fake::s.pit_readbacks, 0);
	EXPECT_EQ(v, 0xf3cf83974565d79full);                                       // marker ^ rdrand ^ tsc
	EXPECT_EQ(kaslr_get_random_long("Virtual"), kaslr_get_random_long("EFI")); // purpose is only a label

	// Every byte of the page counts.
	pg.bp.hdr.loadflags ^= 1;
	EXPECT_NE(kaslr_get_random_long("Physical"), v);
}

// Single page words at known rotations, with RDRAND's value mixed in.
TEST_F(Entropy, PageWordsAreRotatedBySevenPerWordToTheEnd)
{
	struct Case {
		int index;
		u64 word, rdrand, expected;
	} cases[] = {
		{ 511, 0x8000000000000001ull, 0, 0x0c100d31ed46d4bcull },                     // not rotated
		{ 510, 0x8000000000000001ull, 0, 0x7a18201a63da8da9ull },                     // by 7
		{ 448, 0x8000000000000001ull, 0, 0x080698f6a36a5e86ull },                     // by 441 = 57
		{ 500, 0xfedcba9876543210ull, 0x1111111111111111ull, 0xd389ad8f645b7b93ull }, // by 13
		{ 449, 0x00000000ffffffffull, 0xffffffff00000000ull, 0x2b3cc2662b3cc265ull }, // by 50
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.index);
		words()[kMarkerIndex] = 0;
		words()[c.index] = c.word;
		fake::s.rdrand = true;
		fake::s.rdrand_value = c.rdrand;
		EXPECT_EQ(kaslr_get_random_long("Physical"), c.expected);
		words()[c.index] = 0;
	}
}

TEST_F(Entropy, RdrandIsTriedTenTimesThenTheTimer)
{
	fake::s.rdrand = true;
	fake::s.rdrand_failures = -1;
	fake::s.pit_busy_reads = 2;
	u64 v = kaslr_get_random_long("Physical");
	EXPECT_EQ(fake::s.rdrand_calls, 10);
	EXPECT_EQ(fake::s.pit_readbacks, 3);
	EXPECT_EQ(v, 0x711cedbaf03d2997ull); // marker ^ timer count
}

TEST_F(Entropy, TimerIsSkippedWhenRdrandDelivered)
{
	fake::s.rdrand = true;
	EXPECT_EQ(kaslr_get_random_long("Physical"), 0xf035ea2d60af6a69ull /* marker ^ rdrand */);
	EXPECT_EQ(fake::s.pit_readbacks, 0);
}

TEST_F(Entropy, StuckTimerReadBackIsBounded)
{
	fake::s.pit_busy_reads = -1; // the null-count bit never clears
	kaslr_get_random_long("Physical");
	EXPECT_GT(fake::s.pit_readbacks, 1);
	EXPECT_LE(fake::s.pit_readbacks, 1000);
}

TEST_F(Entropy, EmptyPortTableSkipsTheTimer)
{
	port_access_ops = {};
	EXPECT_EQ(kaslr_get_random_long("EFI"), 0x61e82f5b0c315a2aull /* marker alone */);
}

} // namespace
