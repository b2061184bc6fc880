// Slot table, avoid list and the whole placement choice over memory maps.
#include "fakes.h"

#include <boot/image_contract.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

constexpr u64 M = 0x100000, G = 0x40000000;
// With slots 2 MiB apart, a free stretch of S MiB from an aligned start offers (S - 60) / 2 + 1 of
// them, rounded down, if S is at least 60.
constexpr u64 IMAGE = 0x3c00000; // 60 MiB footprint

struct Placement : ::testing::Test {
	fake::page pg;
	void SetUp() override
	{
		fake::reset();
		pg.use();
	}
	// Copies just the slot_area_count entries in use, so leftovers behind them do not disturb a
	// comparison.
	std::vector<slot_area> areas() const
	{
		return std::vector<slot_area>(slot_areas, slot_areas + slot_area_count);
	}
};

std::vector<slot_area> A(std::initializer_list<std::pair<u64, u64>> l)
{
	std::vector<slot_area> v;
	for (auto &p : l)
		v.push_back({ p.first, p.second });
	return v;
}

} // namespace
// Stays outside the unnamed namespace: GoogleTest finds PrintTo by argument-dependent lookup in
// the global namespace, where slot_area is declared, and that lookup would pass over an overload
// inside.
void PrintTo(const slot_area &a, std::ostream *os) { *os << std::hex << "{0x" << a.addr << ", " << std::dec << a.num << "}"; }
namespace {

struct MapCase {
	const char *name;
	std::vector<boot_e820_entry> e820;
	std::vector<phys_range> avoid; // slot index = position (empty = {0,0})
	std::vector<phys_range> immovable;
	u64 limit;
	u64 gb_reserve;
	std::vector<slot_area> want;
};

// Counts follow from the space left: RAM up to 1G with the 16M minimum gives (1024 - 16 - 60) / 2
// + 1 = 475. An avoided page at 256M cuts this into (256 - 16 - 60) / 2 + 1 = 91 slots and, from
// the next 2 MiB boundary at 258M, 354. Reserved 1 GiB pages take the lowest aligned gigabytes:
// two of them in a 6G region take [1G, 3G) and leave a piece on either side.
TEST_F(Placement, SlotTableOverMemoryMaps)
{
	// clang-format off
	const MapCase cases[] = {
		{"whole 1G", {{0, G, 1}}, {}, {}, 0, 0, A({{16 * M, 475}})},
		{"exactly the image", {{256 * M, IMAGE, 1}}, {}, {}, 0, 0, A({{256 * M, 1}})},
		{"smaller than the image", {{256 * M, IMAGE - 0x1000, 1}}, {}, {}, 0, 0, {}},
		{"unaligned start", {{256 * M + 1, IMAGE + 2 * M, 1}}, {}, {}, 0, 0, A({{258 * M, 1}})},
		{"reserved and ACPI ignored", {{0, G, 2}, {G, G, 3}, {2 * G, 128 * M, 1}}, {}, {}, 0, 0,
		 A({{2 * G, 35}})},
		{"avoid splits", {{0, G, 1}}, {{}, {256 * M, 0x1000}}, {}, 0, 0,
		 A({{16 * M, 91}, {258 * M, 354}})},
		{"gap of exactly the image before an avoided range", {{0, G, 1}}, {{}, {16 * M + IMAGE, 0x1000}}, {}, 0, 0,
		 A({{16 * M, 1}, {78 * M, 444}})},
		{"lowest overlap first", {{0, G, 1}}, {{}, {300 * M, 100 * M}, {}, {}, {}, {200 * M, 10 * M}},
		 {}, 0, 0, A({{16 * M, 63}, {210 * M, 16}, {400 * M, 283}})},
		{"avoid before minimum covering it", {{0, G, 1}}, {{8 * M, 24 * M}}, {}, 0, 0,
		 A({{32 * M, 467}})},
		{"limit", {{0, 4 * G, 1}}, {}, {}, 512 * M, 0, A({{16 * M, 219}})},
		{"immovable intersection", {{0, 4 * G, 1}}, {}, {{G, G}, {3 * G, 100 * M}, {8 * G, G}}, 0, 0,
		 A({{G, 483}, {3 * G, 21}})},
		{"1G pages, one region", {{0, 6 * G, 1}}, {}, {}, 0, 2,
		 A({{16 * M, (G - 16 * M - IMAGE) / (2 * M) + 1}, {3 * G, (3 * G - IMAGE) / (2 * M) + 1}})},
		{"1G pages across regions", {{0, 2 * G, 1}, {4 * G, 4 * G, 1}}, {}, {}, 0, 3,
		 A({{16 * M, (G - 16 * M - IMAGE) / (2 * M) + 1}, {6 * G, (2 * G - IMAGE) / (2 * M) + 1}})},
	};
	// clang-format on

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::reset();
		pg = fake::page();
		pg.use();
		pg.bp.e820_entries = 0;
		for (auto &e : c.e820)
			pg.bp.e820_table[pg.bp.e820_entries++] = e;
		for (size_t i = 0; i < c.avoid.size(); i++)
			avoid_ranges[i] = c.avoid[i];
		for (size_t i = 0; i < c.immovable.size(); i++)
			immovable_regions[i] = c.immovable[i];
		immovable_region_count = (int)c.immovable.size();
		if (c.limit)
			placement_limit = c.limit;
		gb_pages_to_reserve = c.gb_reserve;

		u64 addr = kaslr_pick_random_physical_address(16 * M, IMAGE);
		EXPECT_EQ(areas(), c.want);
		u64 total = 0;
		for (auto &a : c.want)
			total += a.num;
		EXPECT_EQ(slot_total, total);
		// Address 0 stands for no place found and comes with a warning.
		if (total) {
			EXPECT_EQ(addr % (2 * M), 0u);
			EXPECT_TRUE(fake::s.warnings.empty());
		} else {
			EXPECT_EQ(addr, 0u);
			EXPECT_EQ(fake::s.warnings, std::vector<std::string>{ "Invalid physical address chosen!\n" });
		}
	}
}

TEST_F(Placement, SetupDataAndIndirectDataAreAvoided)
{
	// Records in low memory: a plain node covering [0x1000, 16M + 0x1000) and
	// an indirect node pointing at [100M, 108M); a nested indirection is not
	// followed.
	u8 *n1 = fake::low(0x1000), *n2 = fake::low(0x2000), *n3 = fake::low(0x3000);
	// The length leaves out the 16-byte header, so 16M - 16 makes the node span exactly 16M from
	// 0x1000.
	setup_data h1 = { 0x2000, SETUP_TYPE_E820_EXTENSION, (u32)(16 * M - 16) };
	setup_data h2 = { 0x3000, SETUP_TYPE_INDIRECT, sizeof(setup_indirect) };
	setup_indirect i2 = { SETUP_TYPE_PCI_ROM, 0, 8 * M, 100 * M };
	setup_data h3 = { 0, SETUP_TYPE_INDIRECT, sizeof(setup_indirect) };
	setup_indirect i3 = { SETUP_TYPE_INDIRECT, 0, 8 * M, 500 * M };
	memcpy(n1, &h1, 16);
	memcpy(n2, &h2, 16);
	memcpy(n2 + 16, &i2, sizeof(i2));
	memcpy(n3, &h3, 16);
	memcpy(n3 + 16, &i3, sizeof(i3));
	pg.bp.hdr.setup_data = 0x1000;
	pg.e820({ { 0, G, 1 } });

	// The first area, 18M to 100M, holds 12 slots. The second runs from 108M to 1G without a gap
	// at 500M, which shows that the nested node was not followed.
	kaslr_pick_random_physical_address(0, IMAGE);
	// [0,0x1000) is too small; node 1 ends at 16M+0x1000 -> resume at 18M.
	EXPECT_EQ(areas(), A({ { 18 * M, (100 - 18 - 60) / 2 + 1 }, { 108 * M, (1024 - 108 - 60) / 2 + 1 } }));
}

TEST_F(Placement, E820CountBeyondTheTableIsClamped)
{
	for (int i = 0; i < 128; i++)
		pg.bp.e820_table[i] = { (u64)i * G, G, E820_TYPE_RESERVED };
	// The table has 128 entries. Were the RAM entry behind it read as well, 483 slots would turn
	// up instead of none.
	pg.bp.e820_entries = 255;
	// What lies behind the table must never be read as entries.
	boot_e820_entry fake_ram = { 16 * M, G, 1 };
	memcpy(pg.bp._pad8, &fake_ram, sizeof(fake_ram));
	EXPECT_EQ(kaslr_pick_random_physical_address(16 * M, IMAGE), 0u);
	EXPECT_EQ(slot_total, 0u);
}

TEST_F(Placement, SlotAreaTableStopsAtOneHundred)
{
	// Each region fits the image exactly once, so 128 regions would give 128 slots. The table
	// takes 100 areas, and slot_total must not count the dropped ones, or a draw could fall on a
	// slot without an area.
	pg.bp.e820_entries = 128;
	for (int i = 0; i < 128; i++)
		pg.bp.e820_table[i] = { G + (u64)i * 128 * M, IMAGE, 1 };
	kaslr_pick_random_physical_address(16 * M, IMAGE);
	EXPECT_EQ(slot_area_count, 100u);
	EXPECT_EQ(slot_total, 100u);
	EXPECT_EQ(slot_areas[99].addr, G + 99 * 128 * M);
}

struct EfiDesc {
	u32 type;
	u64 start, pages, attr;
};

// Writes descriptors at the offsets UEFI defines: type at 0, physical start at 8, page count at
// 24, attributes at 32; the virtual start at 16 stays 0. Entries are desc_size bytes apart, which
// may exceed the 40 used. The page holds just the address of store, so store has to stay alive and
// unchanged until the scan is over.
void put_efi_map(fake::page &pg, std::vector<u8> &store, const std::vector<EfiDesc> &d, u32 desc_size)
{
	store.assign(d.size() * desc_size, 0);
	for (size_t i = 0; i < d.size(); i++) {
		u8 *p = store.data() + i * desc_size;
		memcpy(p, &d[i].type, 4);
		memcpy(p + 8, &d[i].start, 8);
		memcpy(p + 24, &d[i].pages, 8);
		memcpy(p + 32, &d[i].attr, 8);
	}
	u64 a = fake::pa(store.data());
	pg.bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
	pg.bp.efi_info.efi_memmap = (u32)a;
	pg.bp.efi_info.efi_memmap_hi = (u32)(a >> 32);
	pg.bp.efi_info.efi_memmap_size = (u32)store.size();
	pg.bp.efi_info.efi_memdesc_size = desc_size;
}

TEST_F(Placement, EfiMemoryMap)
{
	constexpr u64 SP = 1ull << 18, MR = 1ull << 16;
	// 32768 pages of 4 KiB, which hold (128 - 60) / 2 + 1 = 35 slots.
	const u64 P128 = 128 * M / 4096;
	std::vector<u8> map;
	// e820 would give other slots: the EFI map must win when present.
	pg.e820({ { 8 * G, G, 1 } });

	struct {
		const char *name;
		std::vector<EfiDesc> descs;
		bool soft_reserve;
		std::vector<slot_area> want;
	} cases[] = {
		{ "conventional and unaccepted, SP skipped",
		  { { 7, G, P128, 0 }, { 2, 2 * G, P128, 0 }, { 15, 3 * G, P128, 0 }, { 7, 4 * G, P128, SP } },
		  true,
		  A({ { G, 35 }, { 3 * G, 35 } }) },
		{ "SP used without soft-reserve", { { 7, 4 * G, P128, SP } }, false, A({ { 4 * G, 35 } }) },
		{ "only mirrored when any is mirrored",
		  { { 7, G, P128, 0 }, { 7, 2 * G, P128, MR }, { 4, 3 * G, P128, MR } },
		  true,
		  A({ { 2 * G, 35 } }) },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Cleared by hand, as reset() would also take the page out of use; each case must be
		// compared with its own slots alone.
		slot_area_count = 0;
		slot_total = 0;
		fake::s.soft_reserve = c.soft_reserve;
		put_efi_map(pg, map, c.descs, 48);
		kaslr_pick_random_physical_address(16 * M, IMAGE);
		EXPECT_EQ(areas(), c.want);
	}

	// A descriptor size that cannot hold the fields falls back to e820.
	slot_area_count = 0;
	slot_total = 0;
	put_efi_map(pg, map, { { 7, G, P128, 0 } }, 0);
	kaslr_pick_random_physical_address(16 * M, IMAGE);
	EXPECT_EQ(areas(), A({ { 8 * G, 483 } }));
}

// Every slot the table offers must be a legal place, and every legal
// 2 MiB-aligned place must be offered.
TEST_F(Placement, RandomMapsOfferExactlyTheLegalSlots)
{
	// The fixed seed repeats the same 300 maps in every run, so a round named in a failure can be
	// replayed.
	std::mt19937_64 rng(42);
	for (int round = 0; round < 300; round++) {
		SCOPED_TRACE(round);
		fake::reset();
		pg = fake::page();
		pg.use();
		auto rnd = [&](u64 lo, u64 hi) { return lo + rng() % (hi - lo); };

		std::vector<boot_e820_entry> ram;
		u64 at = rnd(0, 64 * M);
		int n = (int)rnd(1, 8);
		for (int i = 0; i < n; i++) {
			u64 size = rnd(M, 600 * M) & ~0xfffull;
			u32 type = rng() % 4 ? 1 : 2;
			ram.push_back({ at, size, type });
			// About half the entries touch the next one. A slot may not reach across such a seam,
			// since legal() wants the whole image inside one entry.
			at += size + (rng() % 2 ? rnd(0, 200 * M) & ~0xfffull : 0);
		}
		pg.bp.e820_entries = 0;
		for (auto &e : ram)
			pg.bp.e820_table[pg.bp.e820_entries++] = e;
		std::vector<phys_range> avoid;
		for (int i = 0; i < 8; i++) {
			if (rng() % 3 == 0)
				continue;
			avoid_ranges[i] = { rnd(0, at + 100 * M), rnd(1, 80 * M) };
			avoid.push_back(avoid_ranges[i]);
		}
		if (rng() % 2)
			placement_limit = rnd(200 * M, 3 * G);
		u64 minimum = (rng() % 2 ? 16 : 512) * M;
		u64 image = (rnd(1, 40) * 2 * M);

		u64 addr = kaslr_pick_random_physical_address(minimum, image);

		// States the rule directly, without building areas, and so serves as an independent check.
		// An image may end exactly at the limit, at the end of a RAM entry or at the start of an
		// avoided range, because ranges exclude their end.
		auto legal = [&](u64 p) {
			if (p % (2 * M) || p < minimum || p + image > placement_limit)
				return false;
			bool in_ram = false;
			for (auto &e : ram)
				in_ram |= e.type == 1 && p >= e.addr && p + image <= e.addr + e.size;
			if (!in_ram)
				return false;
			for (auto &a : avoid)
				if (a.start < p + image && p < a.start + a.size)
					return false;
			return true;
		};
		// A set drops duplicates; if its size and slot_total both equal the expected count, no
		// slot was offered twice.
		std::set<u64> offered;
		for (u32 i = 0; i < slot_area_count; i++)
			for (u64 k = 0; k < slot_areas[i].num; k++) {
				u64 p = slot_areas[i].addr + k * 2 * M;
				ASSERT_TRUE(legal(p)) << std::hex << p;
				offered.insert(p);
			}
		u64 expected = 0;
		// No entry reaches past at, so the 2G beyond it must add no legal place.
		for (u64 p = 0; p < at + 2 * G; p += 2 * M)
			expected += legal(p);
		EXPECT_EQ(offered.size(), expected);
		EXPECT_EQ(slot_total, expected);
		if (expected)
			EXPECT_TRUE(offered.count(addr));
		else
			EXPECT_EQ(addr, 0u);
	}
}

TEST_F(Placement, WrappingAvoidRangeEndsTheScan)
{
	pg.e820({ { 0, G, 1 } });
	// 256M + 2^64 - 1 - 128M comes to 128M - 1 after the wrap. Nothing behind such a range is
	// offered, which leaves the 91 slots below 256M.
	avoid_ranges[4] = { 256 * M, ~0ull - 128 * M }; // end wraps below the start
	kaslr_pick_random_physical_address(16 * M, IMAGE);
	EXPECT_EQ(areas(), A({ { 16 * M, 91 } }));

	// Ending just below 2^64: rounding up behind it must not wrap to 0
	// and rescan from there.
	fake::reset();
	pg.use();
	pg.e820({ { 0, G, 1 } });
	// This range ends at 2^64 - 1M; rounding that up to 2 MiB gives 2^64, which is 0 in 64 bits.
	// Only the (128 - 16 - 60) / 2 + 1 = 27 slots below it remain.
	avoid_ranges[4] = { 128 * M, 0ull - M - 128 * M };
	kaslr_pick_random_physical_address(16 * M, IMAGE);
	EXPECT_EQ(areas(), A({ { 16 * M, 27 } }));
}

// Adds what whole runs of choose_kernel_location() need. output and virt carry the starting values
// in and the chosen ones out; input lies 0x2e5f2cc bytes into the buffer at output.
struct Choose : Placement {
	u64 output = 16 * M, virt = KERNEL_LINK_ADDRESS;
	u64 input = 16 * M + 0x2e5f2cc;
	void SetUp() override
	{
		Placement::SetUp();
		pg.bp.hdr.init_size = 0x3c7e000;
		pg.bp.hdr.loadflags = LOADED_HIGH;
		fake::s.tsc = true;
		// The host addresses of the page and the command line need the
		// widest physical address space.
		phys_bits(52);
	}
	static void phys_bits(u32 bits)
	{
		// The first leaf names 0x80000008 as the highest extended leaf, which announces the second
		// leaf, where the width is.
		fake_cpu.set_leaf(0x80000000, 0, { 0x80000008, 0, 0, 0 });
		fake_cpu.set_leaf(0x80000008, 0, { bits, 0, 0, 0 });
	}
};

TEST_F(Choose, NokaslrChangesNothing)
{
	pg.cmdline("quiet nokaslr");
	pg.e820({ { 0, 4 * G, 1 } });
	choose_kernel_location(input, 0, &output, IMAGE, &virt);
	EXPECT_EQ(output, 16 * M);
	EXPECT_EQ(virt, KERNEL_LINK_ADDRESS);
	EXPECT_EQ(pg.bp.hdr.loadflags, LOADED_HIGH);
	EXPECT_EQ(fake::s.warnings, std::vector<std::string>{ "KASLR disabled: 'nokaslr' on cmdline." });
}

TEST_F(Choose, RandomisesAndAvoidsWhatIsStillNeeded)
{
	// The command line and the page sit at host addresses; give the limit
	// room so that the map covering them counts.
	paging_5level = 1;
	// The trailing x must keep this from matching nokaslr: the option counts as a whole word.
	pg.cmdline("console=ttyS0 nokaslrx");
	u64 bp_pa = fake::pa(&pg.bp);
	pg.bp.hdr.ramdisk_image = 0x7000000;
	pg.bp.hdr.ramdisk_size = 0x800000;
	pg.bp.ext_ramdisk_image = 0x1;
	// The second region covers the gigabyte in which the page starts and the one after, so avoided
	// host ranges fall into offered RAM.
	pg.e820({ { 0, 4 * G, 1 }, { bp_pa & ~(G - 1), 2 * G, 1 } });

	choose_kernel_location(input, 0, &output, IMAGE, &virt);

	EXPECT_EQ(placement_limit, KASLR_LIMIT_5LEVEL);
	EXPECT_EQ(pg.bp.hdr.loadflags, LOADED_HIGH | KASLR_FLAG);
	EXPECT_EQ(avoid_ranges[AVOID_IMAGE].start, input);
	// From input to the end of the init_size bytes at output: 0x3c7e000 - 0x2e5f2cc = 0xe1ed34
	// bytes.
	EXPECT_EQ(avoid_ranges[AVOID_IMAGE].size, 16 * M + 0x3c7e000 - input);
	EXPECT_EQ(avoid_ranges[AVOID_INITRD].start, 0x107000000ull);
	EXPECT_EQ(avoid_ranges[AVOID_INITRD].size, 0x800000u);
	EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].start, fake::pa(pg.cmdline_store.c_str()));
	EXPECT_EQ(avoid_ranges[AVOID_CMDLINE].size, pg.cmdline_store.size() + 1);
	EXPECT_EQ(avoid_ranges[AVOID_BOOT_PARAMS].start, bp_pa);
	EXPECT_EQ(avoid_ranges[AVOID_BOOT_PARAMS].size, 4096u);
	EXPECT_TRUE(fake::s.warnings.empty());
	EXPECT_EQ(output % (2 * M), 0u);
	// Not a matter of luck: an image at 16M would end at 76M, inside the avoided range that starts
	// near 62M.
	EXPECT_NE(output, 16 * M);
	for (int i = 0; i < 4; i++) {
		auto &a = avoid_ranges[i];
		EXPECT_FALSE(a.start < output + IMAGE && output < a.start + a.size) << i;
	}
	EXPECT_EQ(virt % (2 * M), 0u);
	EXPECT_GE(virt, 16 * M);
	EXPECT_LE(virt + IMAGE, G);
	EXPECT_EQ(fake::s.heap_live, 0);
}

TEST_F(Choose, MinimumFollowsTheBufferUpTo512M)
{
	pg.e820({ { 0, 8 * G, 1 } });
	for (u64 out : { 16 * M, 100 * M + 4096, 3 * G }) {
		SCOPED_TRACE(out);
		slot_area_count = 0;
		slot_total = 0;
		output = out;
		input = out + 0x2e5f2cc;
		choose_kernel_location(input, 0, &output, IMAGE, &virt);
		// The three buffers give 16M, 102M (100M + 4096 rounded up) and the cap of 512M.
		u64 minimum = std::min<u64>(out, 512 * M);
		minimum = (minimum + 2 * M - 1) & ~(2 * M - 1);
		ASSERT_GT(slot_area_count, 0u);
		EXPECT_GE(slot_areas[0].addr, minimum);
		if (out == 3 * G)
			EXPECT_EQ(slot_areas[0].addr, 512 * M);
	}
}

TEST_F(Choose, NoMemoryKeepsPhysicalButStillRandomisesVirtual)
{
	// RAM ends where the minimum begins, so no region qualifies for the physical choice.
	pg.e820({ { 0, 16 * M, 1 } });
	fake::s.tsc_value = 12345;
	choose_kernel_location(input, 0, &output, IMAGE, &virt);
	EXPECT_EQ(output, 16 * M);
	EXPECT_EQ(fake::s.warnings, (std::vector<std::string>{ "Invalid physical address chosen!\n",
							       "Physical KASLR disabled: no suitable memory region!" }));
	EXPECT_EQ(pg.bp.hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
	EXPECT_EQ(virt % (2 * M), 0u);
}

TEST_F(Choose, MemmapOverflowDisablesOnlyPhysical)
{
	// Five ranges in one option, one more than is kept, so the avoid list would be incomplete. The
	// map has ample RAM, which ties the warning to the overflow alone.
	pg.cmdline("memmap=1M$2M,1M$3M,1M$4M,1M$5M,1M$6M");
	pg.e820({ { 0, 4 * G, 1 } });
	choose_kernel_location(input, 0, &output, IMAGE, &virt);
	EXPECT_EQ(output, 16 * M);
	EXPECT_EQ(fake::s.warnings, std::vector<std::string>{ "Physical KASLR disabled: no suitable memory region!" });
}

// A memory map that claims RAM beyond what the processor can address (a
// damaged e820 entry) must not put the kernel there.
TEST_F(Choose, StaysWithinThePhysicalAddressWidth)
{
	// 40 bits bring the limit down to 2^40, while 46 bits still allow KASLR_LIMIT_4LEVEL. Without
	// the leaf, 2^36 applies.
	const struct {
		bool leaf;
		u32 bits;
		u64 limit;
	} cases[] = {
		{ true, 40, 1ull << 40 },
		{ true, 46, KASLR_LIMIT_4LEVEL },
		{ true, 8, 1ull << 36 }, // nonsense width: the architectural minimum
		{ false, 0, 1ull << 36 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bits);
		// Drops the 52 bits from SetUp(), so that the last case really has no width leaf.
		fake_cpu.leaves.clear();
		if (c.leaf)
			phys_bits(c.bits);
		output = 16 * M;
		pg.cmdline("");
		pg.e820({ { 0, 0xffff800000000000ull, 1 } });
		choose_kernel_location(input, 0, &output, IMAGE, &virt);
		EXPECT_EQ(placement_limit, c.limit);
		EXPECT_LE(output + IMAGE, c.limit);
	}
}

TEST_F(Choose, MemmapReservationAtZeroIsAvoidedNotALimit)
{
	pg.cmdline("memmap=3G$0");
	pg.e820({ { 0, 4 * G, 1 } });
	// Read as a limit, 3G would rule out the slots that are expected here; read as a range, it
	// leaves [3G, 4G).
	choose_kernel_location(input, 0, &output, IMAGE, &virt);
	EXPECT_EQ(placement_limit, KASLR_LIMIT_4LEVEL);
	EXPECT_GE(output, 3 * G);
	EXPECT_EQ(slot_areas[0].addr, 3 * G);
}

TEST_F(Choose, VirtualOffsetsAreAlignedAndInsideTheWindow)
{
	std::set<u64> seen;
	for (u64 i = 0; i < 20000; i++) {
		fake::s.tsc_value = i * 0x9e3779b97f4a7c15ull;
		u64 v = kaslr_pick_random_virtual_offset(IMAGE);
		ASSERT_EQ(v % (2 * M), 0u);
		ASSERT_GE(v, 16 * M);
		ASSERT_LE(v + IMAGE, G);
		seen.insert(v);
	}
	// (1024 - 16 - 60) / 2 + 1 = 475, so 20000 draws average about 42 per slot.
	EXPECT_EQ(seen.size(), 475u); // every slot reachable
}

} // namespace
