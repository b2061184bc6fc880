// The entropy source: what is mixed in, and that no path can hang.
#include "fakes.h"

#include <gtest/gtest.h>

namespace {

struct Entropy : ::testing::Test {
	fake::page pg;
	void SetUp() override
	{
		fake::reset();
		pg.use();
		// A varied, nonzero page makes a skipped or reordered word change the hash.
		for (int i = 0; i < 4096; i++)
			((u8 *)&pg.bp)[i] = (u8)(i * 7 + 3);
	}
};

// Recomputes the expected hash separately from the tested code. Each 8-byte word is XORed in after
// a rotation right by 7, and a tail shorter than 8 bytes is dropped.
u64 reference(const boot_params *bp, u64 extra)
{
	u64 r = 0;
	auto mix = [&](const void *p, size_t n) {
		for (size_t i = 0; i + 8 <= n; i += 8) {
			u64 w;
			memcpy(&w, (const u8 *)p + i, 8);
			r = ((r >> 7) | (r << 57)) ^ w;
		}
	};
	mix(boot_build_banner, strlen(boot_build_banner) + 1);
	mix(bp, 4096);
	r ^= extra;
	// The full 128-bit product is folded by adding its halves, so the high bits also reach the
	// result.
	unsigned __int128 m = (unsigned __int128)r * 0x5d6008cbf3848dd3ull;
	return (u64)m + (u64)(m >> 64);
}

TEST_F(Entropy, HashOfBannerAndPageWithRdrandAndTsc)
{
	fake::s.rdrand = true;
	fake::s.tsc = true;
	fake::s.rdrand_failures = 3;
	u64 v = kaslr_get_random_long("Physical");
	// Three failures and one success make four calls.
	EXPECT_EQ(fake::s.rdrand_calls, 4);
	EXPECT_EQ(fake::s.pit_readbacks, 0);
	EXPECT_EQ(v, reference(&pg.bp, fake::s.rdrand_value ^ fake::s.tsc_value));
	EXPECT_EQ(kaslr_get_random_long("Virtual"), kaslr_get_random_long("EFI")); // purpose is only a label

	// Every byte of the page counts.
	pg.bp.hdr.loadflags ^= 1;
	EXPECT_NE(kaslr_get_random_long("Physical"), v);
}

TEST_F(Entropy, RdrandIsTriedTenTimesThenTheTimer)
{
	fake::s.rdrand = true;
	fake::s.rdrand_failures = -1;
	fake::s.pit_busy_reads = 2;
	u64 v = kaslr_get_random_long("Physical");
	EXPECT_EQ(fake::s.rdrand_calls, 10);
	// Two busy read-backs and the one that delivers the count make three.
	EXPECT_EQ(fake::s.pit_readbacks, 3);
	EXPECT_EQ(v, reference(&pg.bp, fake::s.pit_count));
}

TEST_F(Entropy, TimerIsSkippedWhenRdrandDelivered)
{
	fake::s.rdrand = true;
	EXPECT_EQ(kaslr_get_random_long("Physical"), reference(&pg.bp, fake::s.rdrand_value));
	EXPECT_EQ(fake::s.pit_readbacks, 0);
}

TEST_F(Entropy, StuckTimerReadBackIsBounded)
{
	fake::s.pit_busy_reads = -1; // the null-count bit never clears
	kaslr_get_random_long("Physical");
	EXPECT_GT(fake::s.pit_readbacks, 1);
	// The bound is a generous ceiling, not the exact number of retries.
	EXPECT_LE(fake::s.pit_readbacks, 1000);
}

TEST_F(Entropy, EmptyPortTableSkipsTheTimer)
{
	// With no port functions and no CPU sources, nothing is mixed in beyond the banner and the
	// page.
	port_access_ops = {};
	EXPECT_EQ(kaslr_get_random_long("EFI"), reference(&pg.bp, 0));
}

} // namespace
