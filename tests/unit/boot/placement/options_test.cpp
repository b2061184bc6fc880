// Command-line options that shape placement: memmap, mem, hugepages(z).
#include "fakes.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 M = 0x100000, G = 0x40000000;
// The limit that fake::reset() sets, so a row with it says that no option lowered the limit.
constexpr u64 NOLIMIT = KASLR_LIMIT_4LEVEL;

// One command line and the state expected after parsing it. memmap lists the avoid ranges in the
// order in which they must fill the slots from AVOID_MEMMAP on; gb_reserve is a number of 1 GiB
// pages.
struct OptCase {
	const char *cmdline;
	u64 limit;
	std::vector<phys_range> memmap;
	bool overflow;
	bool gb_requested;
	u64 gb_reserve;
	std::vector<std::string> warnings;
};

// Neighbouring rows often differ in one detail to pin down a rule. hugepages= counts after
// hugepagesz=1G: "hugepagesz=1G hugepages=4" reserves 4, the reverse order 0. A fifth range within
// one memmap= sets the overflow flag, while a fifth range in a third memmap= is dropped without
// it. Of two limits the lower wins, so mem=1G with memmap=2G gives 1G.
TEST(PlacementOptions, Table)
{
	// clang-format off
	const OptCase cases[] = {
		// Reservations starting at 0 are ranges to avoid, not limits.
		{"memmap=64M$0", NOLIMIT, {{0, 64 * M}}, false, false, 0, {}},
		{"memmap=64M#0", NOLIMIT, {{0, 64 * M}}, false, false, 0, {}},
		{"memmap=64M!0", NOLIMIT, {{0, 64 * M}}, false, false, 0, {}},
		{"memmap=64M#0x10000000", NOLIMIT, {{0x10000000, 64 * M}}, false, false, 0, {}},
		{"memmap=1G!4G", NOLIMIT, {{4 * G, G}}, false, false, 0, {}},
		{"memmap=512M", 512 * M, {}, false, false, 0, {}},
		{"memmap=512M@16M", NOLIMIT, {}, false, false, 0, {}},
		{"memmap=0", NOLIMIT, {}, false, false, 0, {}},
		{"memmap=exactmap,1M$2M", NOLIMIT, {}, false, false, 0, {}},
		{"memmap=1M$2M,abc,2M$4M", NOLIMIT, {{2 * M, M}}, false, false, 0, {}},
		{"memmap=1M$2M,2M$4M,3M$8M,4M$16M", NOLIMIT,
		 {{2 * M, M}, {4 * M, 2 * M}, {8 * M, 3 * M}, {16 * M, 4 * M}}, false, false, 0, {}},
		{"memmap=1M$2M,2M$4M,3M$8M,4M$16M,", NOLIMIT, // nothing after the comma
		 {{2 * M, M}, {4 * M, 2 * M}, {8 * M, 3 * M}, {16 * M, 4 * M}}, false, false, 0, {}},
		{"memmap=1M$2M,2M$4M,3M$8M,4M$16M,5M$32M", NOLIMIT,
		 {{2 * M, M}, {4 * M, 2 * M}, {8 * M, 3 * M}, {16 * M, 4 * M}}, true, false, 0, {}},
		{"memmap=1M$2M,2M$4M memmap=3M$8M,4M$16M memmap=5M$32M", NOLIMIT,
		 {{2 * M, M}, {4 * M, 2 * M}, {8 * M, 3 * M}, {16 * M, 4 * M}}, false, false, 0, {}},
		{"memmap=2G,1G", G, {}, false, false, 0, {}},
		{"mem=1G memmap=2G", G, {}, false, false, 0, {}},
		{"mem=0 memmap=1M$2M mem=256M", NOLIMIT, {}, false, false, 0, {}},
		{"mem=nopentium mem=768M", 768 * M, {}, false, false, 0, {}},
		{"mem memmap hugepages hugepagesz", NOLIMIT, {}, false, false, 0, {}},
		{"  quiet -- mem=256M", NOLIMIT, {}, false, false, 0, {}},
		{"root=\"a b\" mem=\"128M\"", 128 * M, {}, false, false, 0, {}},
		{"hugepagesz=1G hugepages=4", NOLIMIT, {}, false, true, 4, {}},
		{"hugepages=4 hugepagesz=1G", NOLIMIT, {}, false, true, 0, {}},
		{"hugepagesz=1G hugepages=4 hugepages=0x2", NOLIMIT, {}, false, true, 2, {}},
		{"hugepagesz=1G hugepagesz=2M hugepages=3", NOLIMIT, {}, false, false, 0, {}},
		{"hugepagesz=1G hugepagesz=1G", NOLIMIT, {}, false, true, 0,
		 {"Repeatedly set hugeTLB page size of 1G!\n"}},
	};
	// clang-format on

	for (const auto &c : cases) {
		SCOPED_TRACE(c.cmdline);
		fake::reset();
		fake::page pg;
		pg.use();
		pg.cmdline(c.cmdline);

		kaslr_parse_placement_options();

		EXPECT_EQ(placement_limit, c.limit);
		// Ends the test on a mismatch, because the loop reads one slot per expected range.
		ASSERT_EQ(memmap_region_count, (int)c.memmap.size());
		for (size_t i = 0; i < c.memmap.size(); i++) {
			EXPECT_EQ(avoid_ranges[AVOID_MEMMAP + i].start, c.memmap[i].start) << i;
			EXPECT_EQ(avoid_ranges[AVOID_MEMMAP + i].size, c.memmap[i].size) << i;
		}
		EXPECT_EQ(memmap_overflow, c.overflow);
		EXPECT_EQ(gb_page_size_requested, c.gb_requested);
		EXPECT_EQ(gb_pages_to_reserve, c.gb_reserve);
		EXPECT_EQ(fake::s.warnings, c.warnings);
		// The parser's working copy of the line must have been freed.
		EXPECT_EQ(fake::s.heap_live, 0);
		// The command line itself is only ever read.
		EXPECT_STREQ((const char *)(uintptr_t)get_cmd_line_address(), c.cmdline);
	}
}

TEST(PlacementOptions, NoHeapIsFatal)
{
	fake::reset();
	fake::page pg;
	pg.use();
	pg.cmdline("mem=1G");
	fake::s.heap_fail = true;
	// The failed allocation leads to boot_fatal_error(), which records the text and jumps out of
	// the lambda; catch_fatal() then returns that text.
	EXPECT_EQ(fake::catch_fatal([] { kaslr_parse_placement_options(); }),
		  "Failed to allocate space for tmp_cmdline");
}

TEST(PlacementOptions, OnlyTheFirst2047BytesAreRead)
{
	fake::reset();
	fake::page pg;
	pg.use();
	std::string line(2040, 'x');
	// 2040 filler bytes plus the 7 of " mem=1G" make 2047. The next option starts beyond the cut;
	// were it read, the lower limit of 512M would win.
	line += " mem=1G"; // ends exactly at byte 2047
	line += " mem=512M";
	pg.cmdline(line);
	kaslr_parse_placement_options();
	EXPECT_EQ(placement_limit, G);
}

} // namespace
