// Boot heap rules.
#include <gtest/gtest.h>

#include <boot/extract.h>

#include "payload_fixture.h"

namespace {

class Heap : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_heap();
		heap_start = (u64)boot_heap_area;
		heap_end = heap_start + BOOT_HEAP_SIZE;
	}
};

TEST_F(Heap, RoundsToEightAndReclaimsWhenAllReleased)
{
	void *a = boot_heap_alloc(10);
	void *b = boot_heap_alloc(1);
	EXPECT_EQ((u64)a, heap_start);
	EXPECT_EQ((u64)b, heap_start + 16);
	EXPECT_NE(boot_heap_alloc(0), nullptr) << "size 0 gives a valid pointer";
	EXPECT_EQ(boot_heap_alloc(-1), nullptr);
	EXPECT_EQ(heap_live_blocks, 3);
	boot_heap_free(a);
	boot_heap_free(b);
	EXPECT_NE(heap_next, heap_start);
	boot_heap_free(nullptr);
	EXPECT_EQ(heap_next, heap_start);
}

TEST_F(Heap, ExhaustionIsStickyUntilTheLiveCountReachesZero)
{
	heap_end = heap_start + 100;
	EXPECT_EQ(boot_heap_alloc(100), nullptr) << "ending exactly at heap_end fails";
	EXPECT_EQ(boot_heap_alloc(1), nullptr) << "the failed request moved heap_next";
	EXPECT_EQ(heap_live_blocks, 0);
	boot_heap_free(nullptr); // at a live count of 0: no reset
	EXPECT_EQ(boot_heap_alloc(1), nullptr);

	reset_heap();
	heap_start = (u64)boot_heap_area;
	heap_end = heap_start + 100;
	void *a = boot_heap_alloc(50);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(boot_heap_alloc(60), nullptr);
	EXPECT_EQ(boot_heap_alloc(1), nullptr);
	boot_heap_free(a);
	EXPECT_EQ((u64)boot_heap_alloc(99), heap_start);
}

TEST_F(Heap, NoHeapBeforeItsStartIsSet)
{
	reset_heap();
	EXPECT_EQ(boot_heap_alloc(8), nullptr);
	EXPECT_EQ(heap_live_blocks, 0);
}

TEST_F(Heap, ZeroEndMeansNoLimit)
{
	heap_end = 0;
	EXPECT_NE(boot_heap_alloc(BOOT_HEAP_SIZE - 8), nullptr);
}

} // namespace
