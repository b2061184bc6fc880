// The queries on loader data that the e820 table bounds: memory ranges,
// setup_data walks and the command-line pointer.
#include <gtest/gtest.h>

#include <boot/memory_ranges.h>

#include "host_boot_params.h"

#include <cstring>
#include <vector>

namespace {

using host_pages::Chain;
using host_pages::Params;

// The table has adjoining RAM and reserved entries, a hole from 0xa0000 to 0x100000, and a last
// entry that wraps, so ranges can be tried across each kind of border.
TEST(Memory, RangesAgainstTheE820Table)
{
	Params p;
	p.add(0, 0x9fc00);
	p.add(0x9fc00, 0x400, 2); // reserved, adjoining
	p.add(0x100000, 0x1ff00000);
	p.add(0x100000000ull, 0x40000000);
	p.add(0xfffffffffffff000ull, 0x2000); // runs past 2^64
	// any is the answer when every entry type counts, ram when only RAM does. 0x9fb00 + 0x200
	// crosses 0x9fc00 into reserved memory, so it is described but not all RAM. 0x13fffffff is the
	// last byte of the entry that ends at 0x140000000.
	struct {
		u64 start, size;
		bool any, ram;
	} cases[] = {
		{ 0x1000, 0x10, true, true },
		{ 0x9fb00, 0x200, true, false },  // RAM then reserved
		{ 0x9ff00, 0x200, false, false }, // into the hole at 0xa0000
		{ 0xa0000, 1, false, false },
		{ 0x100000, 0x1ff00000, true, true },   // exactly one entry
		{ 0x100000, 0x1ff00001, false, false }, // one byte more
		{ 0x1ffffff0, 0x20, false, false },
		{ 0x13fffffff, 1, true, true },
		{ 0x140000000, 1, false, false },
		{ 0xfffffffffffffff0ull, 0x20, false, false }, // wraps
		{ 0xfffffffffffff000ull, 0x10, false, false }, // beyond 2^52
	};
	for (auto &c : cases) {
		EXPECT_EQ(phys_range_in_memory(p.bp, c.start, c.size, false), c.any) << std::hex << c.start;
		EXPECT_EQ(phys_range_in_memory(p.bp, c.start, c.size, true), c.ram) << std::hex << c.start;
	}

	// A count beyond the table is clamped, an empty table not consulted.
	p.bp->e820_entries = 200;
	EXPECT_TRUE(phys_range_in_memory(p.bp, 0x1000, 0x10, true));
	// With no entries only the physical address limit remains: an address outside the earlier
	// entries passes, while 16 bytes starting 8 below the limit do not.
	p.bp->e820_entries = 0;
	EXPECT_TRUE(phys_range_in_memory(p.bp, 0x7f0000000ull, 0x10, true));
	EXPECT_FALSE(phys_range_in_memory(p.bp, PHYS_ADDR_LIMIT - 8, 0x10, false));
}

TEST(Memory, AddressProblemsAreNamed)
{
	Params p;
	p.add(0x100000, 0x1000000);
	// Bits 56 to 63 of 0xff00000000000000 all agree, so it counts as canonical and fails only for
	// lying beyond the physical limit; 0x0100000000000000 has bit 56 set alone and does not.
	// 0x10ffff8 + 16 ends 8 bytes past the entry's end at 0x1100000.
	struct {
		u64 addr, size;
		const char *why;
	} cases[] = {
		{ 0x200000, 16, nullptr },
		{ 0x8000000000001000ull, 16, "non-canonical address" },
		{ 0x0100000000000000ull, 16, "non-canonical address" },
		{ 0xfffffffffffffff8ull, 16, "wraps past the end of the address space" },
		{ 0xff00000000000000ull, 16, "beyond the physical address space" },
		{ 0x7f0000000ull, 16, "outside the memory the e820 table describes" },
		{ 0x10ffff8, 16, "outside the memory the e820 table describes" },
	};
	for (auto &c : cases) {
		const char *why = phys_address_problem(p.bp, c.addr, c.size);
		EXPECT_STREQ(why, c.why) << std::hex << c.addr;
	}
}

TEST(SetupData, ChainFaults)
{
	// index is the position in the chain where the fault shows, and earlier is the position a loop
	// returns to. In "cycle to the middle" record 2 points back at record 1, so the fourth step,
	// index 3, repeats index 1. good is the number of records the quiet walk yields when there is
	// no loop.
	struct {
		const char *name;
		std::vector<u32> offs;
		int damaged; // record whose next is replaced, -1 none
		u64 next;    // replacement (an offset below 0x10000 is relative)
		u32 len0;    // length of record 0 (0: keep)
		u32 index, earlier, good;
		const char *why;
	} cases[] = {
		{ "sound", { 0x100, 0x800, 0x400 }, -1, 0, 0, 0, 0, 3, nullptr },
		{ "self", { 0x100 }, 0, 0x100, 0, 1, 0, 0, "repeats" },
		{ "cycle", { 0x100, 0x800, 0x400 }, 2, 0x100, 0, 3, 0, 0, "repeats" },
		{ "cycle to the middle", { 0x100, 0x800, 0x400 }, 2, 0x800, 0, 3, 1, 0, "repeats" },
		{ "non-canonical", { 0x100, 0x800 }, 1, 0x8000000000001000ull, 0, 2, 0, 2, "non-canonical address" },
		{ "wraps", { 0x100 }, 0, 0xfffffffffffffff8ull, 0, 1, 0, 1, "wraps past the end of the address space" },
		{ "outside", { 0x100 }, 0, 0x7f0000000ull, 0, 1, 0, 1, "outside the memory the e820 table describes" },
		{ "header at the end", { 0x100 }, 0, 0xfff8, 0, 1, 0, 1, "outside the memory the e820 table describes" },
		{ "length beyond", { 0x100, 0x800 }, -1, 0, 0xffff0000u, 0, 0, 0, "outside the memory the e820 table describes" },
	};
	for (auto &c : cases) {
		Chain ch;
		ch.link(c.offs);
		// The chain is linked whole before one next field is overwritten. Small values are turned
		// into addresses within the chain's area, while larger ones are used as they stand. At
		// 0xfff8 the 16-byte header would run past 0x10000.
		if (c.damaged >= 0)
			ch.rec(c.offs[c.damaged])->next = c.next < 0x10000 ? ch.at((u32)c.next) : c.next;
		// A huge length takes record 0 itself out of memory, so the fault is at index 0 and no
		// record is walked.
		if (c.len0)
			ch.rec(c.offs[0])->len = c.len0;
		setup_data_fault f{};
		bool ok = setup_data_chain_ok(ch.bp, &f);
		EXPECT_EQ(ok, c.why == nullptr) << c.name;
		if (c.why) {
			EXPECT_STREQ(f.why, c.why) << c.name;
			EXPECT_EQ(f.index, c.index) << c.name;
			EXPECT_EQ(f.repeats, !strcmp(c.why, "repeats")) << c.name;
			if (!strcmp(c.why, "repeats"))
				EXPECT_EQ(f.earlier, c.earlier) << c.name;
		}
		// The quiet walk stops at the first record it cannot read; a loop
		// is cut by the record bound.
		u32 n = ch.walk_count();
		// c.why is null for the sound chain, and strcmp must not be given a null pointer.
		if (!strcmp(c.why ? c.why : "", "repeats"))
			EXPECT_EQ(n, SETUP_DATA_MAX_RECORDS) << c.name;
		else
			EXPECT_EQ(n, c.good) << c.name;
	}
}

TEST(SetupData, LongChainIsCut)
{
	Chain ch;
	std::vector<u32> offs;
	// Four records more than the limit, 48 bytes apart so that they do not overlap; all of them
	// are readable, which leaves the length of the chain as the only fault.
	for (u32 i = 0; i < SETUP_DATA_MAX_RECORDS + 4; i++)
		offs.push_back(i * 48);
	ch.link(offs);
	setup_data_fault f{};
	EXPECT_FALSE(setup_data_chain_ok(ch.bp, &f));
	// Indexes start at 0, so the first record over the limit has index SETUP_DATA_MAX_RECORDS.
	EXPECT_EQ(f.index, SETUP_DATA_MAX_RECORDS);
	EXPECT_STREQ(f.why, "chain longer than 256 records");
	EXPECT_EQ(ch.walk_count(), SETUP_DATA_MAX_RECORDS);
}

TEST(CommandLine, UsableOnlyInMemory)
{
	Chain ch;
	ch.bp->hdr.cmd_line_ptr = 0;
	EXPECT_EQ(usable_cmd_line_address(ch.bp), 0u);
	u64 good = ch.at(0x2000);
	ch.bp->hdr.cmd_line_ptr = (u32)good;
	ch.bp->ext_cmd_line_ptr = (u32)(good >> 32);
	EXPECT_EQ(usable_cmd_line_address(ch.bp), good);
	// The three addresses lie outside the e820 table, are non-canonical, or fall on the first byte
	// past the chain's area. Each gives 0, the same answer as having no command line.
	for (u64 bad : { (u64)0x7f0000000ull, (u64)0x8000000000001000ull, ch.at(0) + 0x10000 }) {
		// Both halves are replaced each time, since a leftover upper half would form a different
		// address from the one being tried.
		ch.bp->hdr.cmd_line_ptr = (u32)bad;
		ch.bp->ext_cmd_line_ptr = (u32)(bad >> 32);
		EXPECT_EQ(usable_cmd_line_address(ch.bp), 0u) << std::hex << bad;
	}
}

} // namespace
