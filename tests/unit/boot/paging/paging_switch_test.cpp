// Choice of paging mode, trampoline placement and the switch itself.
#include "fakes.h"

#include <gtest/gtest.h>

namespace {

struct Paging : ::testing::Test {
	fake::page pg;
	alignas(4096) u8 top[4096];
	void SetUp() override
	{
		fake::reset();
		pg.use();
		memset(top, 0xee, sizeof(top));
	}
	void bda(u16 base_kb, u16 ebda_seg)
	{
		memcpy(fake::low(0x413), &base_kb, 2);
		memcpy(fake::low(0x40e), &ebda_seg, 2);
	}
};

TEST_F(Paging, WantFiveLevel)
{
	fake_cpu.leaves[{ 7, 0 }].c = 1u << 16;
	EXPECT_TRUE(paging_want_5level()); // no command line at all
	pg.cmdline("quiet no5lvlx");
	EXPECT_TRUE(paging_want_5level());
	pg.cmdline("quiet no5lvl");
	EXPECT_FALSE(paging_want_5level());
	pg.cmdline("");
	fake_cpu.leaves[{ 0, 0 }].a = 6;
	EXPECT_FALSE(paging_want_5level());
	fake_cpu.leaves[{ 0, 0 }].a = 0xd;
	fake_cpu.leaves[{ 7, 0 }].c = ~(1u << 16);
	EXPECT_FALSE(paging_want_5level());
}

TEST_F(Paging, TrampolinePlacement)
{
	const struct {
		const char *name;
		u32 sig;
		u16 base_kb, ebda_seg;
		std::vector<boot_e820_entry> e820;
		u64 want;
	} cases[] = {
		{ "UEFI ignores the BIOS data area", EFI64_LOADER_SIGNATURE, 0x80, 0x4000, { { 0, 0x9fc00, 1 } }, 0x9d000 },
		{ "base memory above 636K", 0, 639, 0x9fc0, { { 0, 0x9fc00, 1 } }, 0x9d000 },
		{ "EBDA lowers the limit", 0, 512, 0x7000, {}, 0x6e000 },
		{ "base memory below 128K", 0, 100, 0, {}, 0x9d000 },
		{ "EBDA at or below 128K ignored", 0, 512, 0x2000, {}, 0x7e000 },
		{ "last RAM entry too small", 0, 0, 0, { { 0, 0x9e000, 1 }, { 0x9e000, 0x1000, 1 }, { 0x100000, 0x100000, 1 } }, 0x9c000 },
		{ "non-RAM skipped", 0, 0, 0, { { 0, 0x50000, 1 }, { 0x50000, 0x50000, 2 } }, 0x4e000 },
		{ "entry of exactly two pages", 0, 0, 0, { { 0, 0x50000, 2 }, { 0x50000, 0x2000, 1 } }, 0x50000 },
		{ "entry ending below 8K", 0, 0, 0, { { 0, 0x1000, 1 } }, 0x9d000 },
		{ "unaligned end", 0, 0, 0, { { 0x1000, 0x80fff, 1 } }, 0x7f000 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		pg.bp.efi_info.efi_loader_signature = c.sig;
		bda(c.base_kb, c.ebda_seg);
		pg.bp.e820_entries = 0;
		for (auto &e : c.e820)
			pg.bp.e820_table[pg.bp.e820_entries++] = e;
		EXPECT_EQ(find_trampoline_placement(&pg.bp), c.want);
	}

	// A count beyond the table is clamped: behind it lies no entry.
	bda(0, 0);
	for (int i = 0; i < 128; i++)
		pg.bp.e820_table[i] = { 0x200000, 0x1000, 1 };
	pg.bp.e820_entries = 200;
	boot_e820_entry bogus = { 0x10000, 0x40000, 1 };
	memcpy(pg.bp._pad8, &bogus, sizeof(bogus));
	EXPECT_EQ(find_trampoline_placement(&pg.bp), 0x9d000u);
}

void fill_pattern(u64 pa)
{
	for (u64 i = 0; i < TRAMPOLINE_AREA_SIZE; i++)
		fake::low(pa)[i] = (u8)(i * 13 + 1);
}

TEST_F(Paging, FourToFive)
{
	// A 4-level map whose first gigabyte is one 1 GiB page.
	alignas(4096) static u64 pml4[512], pdpt[512];
	pml4[0] = fake::pa(pdpt) | 0x63;
	pdpt[0] = 0x83;
	fake_cpu.leaves[{ 7, 0 }].c = 1u << 16;
	fake_cpu.cr[3] = fake::pa(pml4) | 0x8; // flags in the low bits are kept
	pg.e820({ { 0, 0x9fc00, 1 } });
	bda(639, 0x9fc0);
	fill_pattern(0x9d000);

	configure_paging_levels(&pg.bp, top);

	EXPECT_EQ(paging_5level, 1u);
	EXPECT_EQ(top_level_shift, 48u);
	EXPECT_EQ(p4d_entries, 512u);
	EXPECT_EQ(current_boot_params, &pg.bp);
	EXPECT_EQ(trampoline_placement, 0x9d000u);
	ASSERT_EQ(fake::s.trampoline_calls, 1);
	EXPECT_EQ(fake::s.trampoline_code, 0x9e000u);
	EXPECT_EQ(fake::s.trampoline_arg, 0x9d000u);

	// New root: entry 0 = old CR3 | 0x67, nothing else.
	const u8 *seen = fake::s.low_at_call.data();
	u64 e0;
	memcpy(&e0, seen, 8);
	EXPECT_EQ(e0, fake::pa(pml4) | 0x8 | 0x67);
	EXPECT_TRUE(fake::s.bda_mapped_at_call);
	EXPECT_TRUE(fake::s.area_mapped_at_call);
	for (int i = 8; i < 4096; i++)
		ASSERT_EQ(seen[i], 0) << i;
	// The blob copy with its far-jump target relocated to the copy.
	std::vector<u8> want(la57_toggle_trampoline, la57_toggle_trampoline + LA57_TRAMPOLINE_SIZE);
	u32 target = 0x1d + 0x9e000;
	memcpy(&want[0x60], &target, 4);
	EXPECT_EQ(std::vector<u8>(seen + 4096, seen + 4096 + LA57_TRAMPOLINE_SIZE), want);

	// The root moved to the image's last page; low memory is given back.
	EXPECT_EQ(memcmp(top, seen, 4096), 0);
	EXPECT_EQ(fake_cpu.cr[3], fake::pa(top));
	EXPECT_EQ(fake_cpu.cr[4] & X86_CR4_LA57, X86_CR4_LA57);
	for (u64 i = 0; i < TRAMPOLINE_AREA_SIZE; i++)
		ASSERT_EQ(fake::low(0x9d000)[i], (u8)(i * 13 + 1)) << i;
	// Low memory was mapped already: the loader's tables are untouched.
	EXPECT_EQ(pdpt[0], 0x83u);
	EXPECT_EQ(fake_cpu.cr3_writes.size(), 1u);
}

// A 64-bit loader maps only the image, boot_params, the command line and
// the buffer.  The switch maps the BIOS data page and its two pages for as
// long as it needs them and leaves the loader's tables as they were.
TEST_F(Paging, LowMemoryIsMappedOnlyForTheSwitch)
{
	alignas(4096) static u64 t[6][512];
	const u64 image = 0x5200000 | 0x83; // some 2 MiB page of the image
	enum {
		PML5,
		PML4,
		PDPT,
		PD,
		PT,
		TOP4
	};
	const struct {
		const char *name;
		bool from5;
		u64 probe; // an image address the loader mapped
		void (*build)(u64 (*t)[512], u64 image);
	} cases[] = {
		{ "no first 512 GiB table", false, 0x18000034000ull,
		  [](u64(*t)[512], u64) {
			  t[PML4][3] = fake::pa(t[PDPT]) | 0x63;
			  t[PDPT][0] = 0x18000000000ull | 0x83;
		  } },
		{ "no first 1 GiB table", false, 0x80034000,
		  [](u64(*t)[512], u64) {
			  t[PML4][0] = fake::pa(t[PDPT]) | 0x63;
			  t[PDPT][2] = 0x80000000 | 0x83;
		  } },
		{ "no first 2 MiB entry", false, 0x5234000,
		  [](u64(*t)[512], u64 image) {
			  t[PML4][0] = fake::pa(t[PDPT]) | 0x63;
			  t[PDPT][0] = fake::pa(t[PD]) | 0x63;
			  t[PD][41] = image;
		  } },
		{ "4 KiB pages, low ones absent", false, 0x5234000,
		  [](u64(*t)[512], u64 image) {
			  t[PML4][0] = fake::pa(t[PDPT]) | 0x63;
			  t[PDPT][0] = fake::pa(t[PD]) | 0x63;
			  t[PD][0] = fake::pa(t[PT]) | 0x63;
			  t[PT][0x100] = 0x100000 | 0x63;
			  t[PD][41] = image;
		  } },
		{ "5-level, no first 512 GiB table", true, 0x8000034000ull,
		  [](u64(*t)[512], u64) {
			  t[PML5][0] = fake::pa(t[PML4]) | 0x63;
			  t[PML4][1] = fake::pa(t[PDPT]) | 0x63;
			  t[PDPT][0] = 0x8000000000ull | 0x83; // the image above 512 GiB
		  } },
		{ "5-level, no first 2 MiB entry", true, 0x5234000,
		  [](u64(*t)[512], u64 image) {
			  t[PML5][0] = fake::pa(t[PML4]) | 0x63;
			  t[PML4][0] = fake::pa(t[PDPT]) | 0x63;
			  t[PDPT][0] = fake::pa(t[PD]) | 0x63;
			  t[PD][41] = image;
		  } },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake::reset();
		memset(t, 0, sizeof(t));
		c.build(t, image);
		std::vector<u64> before(&t[0][0], &t[0][0] + 6 * 512);
		pg.bp.e820_entries = 0;
		pg.e820({ { 0, 0x9fc00, 1 } });
		bda(639, 0x9fc0);
		fill_pattern(0x9d000);
		fake_cpu.leaves[{ 7, 0 }].c = 1u << 16;
		if (c.from5) {
			pg.cmdline("no5lvl");
			fake_cpu.cr[4] = X86_CR4_LA57;
			fake_cpu.cr[3] = fake::pa(t[PML5]);
		} else {
			pg.cmdline("");
			fake_cpu.cr[3] = fake::pa(t[PML4]);
		}

		configure_paging_levels(&pg.bp, top);

		ASSERT_EQ(fake::s.trampoline_calls, 1);
		EXPECT_TRUE(fake::s.bda_mapped_at_call);
		EXPECT_TRUE(fake::s.area_mapped_at_call);
		EXPECT_EQ(std::vector<u64>(&t[0][0], &t[0][0] + 6 * 512), before);
		// The root in the image's last page maps no low memory any more,
		// and the image as before.
		EXPECT_EQ(fake_cpu.cr[3], fake::pa(top));
		int levels = c.from5 ? 4 : 5;
		EXPECT_FALSE(fake::identity_mapped(fake_cpu.cr[3], levels, 0));
		EXPECT_FALSE(fake::identity_mapped(fake_cpu.cr[3], levels, 0x9d000));
		EXPECT_TRUE(fake::identity_mapped(fake_cpu.cr[3], levels, c.probe));
		if (c.from5)
			EXPECT_EQ(memcmp(top, t[PML4], 4096), 0);
		for (u64 i = 0; i < TRAMPOLINE_AREA_SIZE; i++)
			ASSERT_EQ(fake::low(0x9d000)[i], (u8)(i * 13 + 1)) << i;
	}
}

TEST_F(Paging, FiveToFourUsesOnlyTheAddressBits)
{
	// A loader's 5-level root whose entry 0 carries no-execute and an
	// encryption bit beside the address of the first 4-level table.
	alignas(4096) static u64 root5[512], first4[512];
	for (int i = 0; i < 512; i++)
		first4[i] = 0x1000ull * i | 0x63;
	memory_encryption_mask = 1ull << 51;
	root5[0] = fake::pa(first4) | (1ull << 63) | memory_encryption_mask | 0x63;
	fake_cpu.cr[3] = fake::pa(root5) | memory_encryption_mask;
	fake_cpu.cr[4] = X86_CR4_LA57;
	fake_cpu.leaves[{ 7, 0 }].c = 1u << 16;
	pg.cmdline("no5lvl");
	pg.bp.efi_info.efi_loader_signature = EFI32_LOADER_SIGNATURE;

	configure_paging_levels(&pg.bp, top);

	EXPECT_EQ(paging_5level, 0u);
	EXPECT_EQ(top_level_shift, 39u);
	EXPECT_EQ(p4d_entries, 1u);
	ASSERT_EQ(fake::s.trampoline_calls, 1);
	EXPECT_EQ(memcmp(fake::s.low_at_call.data(), first4, 4096), 0);
	EXPECT_EQ(memcmp(top, first4, 4096), 0);
	EXPECT_EQ(fake_cpu.cr[3], fake::pa(top));
	EXPECT_EQ(fake_cpu.cr[4] & X86_CR4_LA57, 0u);
}

TEST_F(Paging, MatchingModeTouchesNoLowMemory)
{
	const struct {
		u64 cr4;
		u32 la57;
		const char *cmdline;
		u32 want5;
	} cases[] = {
		{ X86_CR4_LA57, 1u << 16, nullptr, 1 },
		{ 0, 0, nullptr, 0 },
		{ 0, 1u << 16, "no5lvl", 0 },
	};
	for (auto &c : cases) {
		fake::reset();
		pg = fake::page();
		pg.e820({ { 0, 0x9fc00, 1 } });
		if (c.cmdline)
			pg.cmdline(c.cmdline);
		fill_pattern(0x9d000);
		fake_cpu.cr[4] = c.cr4;
		fake_cpu.leaves[{ 7, 0 }].c = c.la57;
		configure_paging_levels(&pg.bp, top);
		EXPECT_EQ(paging_5level, c.want5);
		EXPECT_EQ(top_level_shift, c.want5 ? 48u : 39u);
		EXPECT_EQ(fake::s.trampoline_calls, 0);
		EXPECT_TRUE(fake_cpu.cr3_writes.empty());
		EXPECT_EQ(trampoline_placement, 0u);
		for (u64 i = 0; i < TRAMPOLINE_AREA_SIZE; i++)
			ASSERT_EQ(fake::low(0x9d000)[i], (u8)(i * 13 + 1));
	}
}

} // namespace

namespace {

// What copies of the blob (here and in the UEFI stub) rely on.
TEST(Trampoline, Layout)
{
	const u8 *t = la57_toggle_trampoline;
	u16 field, sel;
	u32 target;
	memcpy(&field, t + LA57_TRAMPOLINE_FIXUP_FIELD, 2);
	memcpy(&target, t + 0x60, 4);
	memcpy(&sel, t + 0x64, 2);
	EXPECT_EQ(field, 0x60);
	EXPECT_EQ(t[0x5f], 0xea); // far jump, ptr16:32
	EXPECT_EQ(target, 0x1du); // the 64-bit return path
	EXPECT_EQ(sel, CODE64_SELECTOR);
	EXPECT_EQ(t[0], 0x41); // push %r15
	EXPECT_EQ(t[1], 0x57);
	EXPECT_EQ(t[0x2e], 0xc3); // ret ends the 64-bit part
}

} // namespace
