// Sanitising of the boot parameters page and setup_data appending.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <boot/bootparam.h>

namespace {

// Checks the boot_params helpers against facts written out by hand: page offsets, little-endian
// bytes and expected links, so a change in the structure definitions cannot alter both sides of a
// comparison. The sanitising tests fill a page with nonzero bytes, so any cleared byte shows, and
// compare the result with a mask built from kPreserved. The setup_data tests use ordinary host
// objects as records, their addresses standing for physical ones, and follow the next links after
// setup_data_append and setup_data_tail.
struct range {
	uint32_t start, len;
};

// The preserved ranges, written out by page offset independently of the
// structure definitions, in the order they are applied.
// clang-format off
const range kPreserved[] = {
	{ 0x000, 64 }, { 0x040, 20 }, { 0x058, 8 }, { 0x060, 16 }, { 0x080, 16 },
	{ 0x090, 16 }, { 0x0a0, 16 }, { 0x0b0, 16 }, { 0x1c0, 32 }, { 0x1e0, 4 },
	{ 0x1e4, 4 }, { 0x1e8, 1 }, { 0x1e9, 1 }, { 0x1ea, 1 }, { 0x290, 64 },
	{ 0x1ec, 1 }, { 0x1f1, 123 }, { 0x2d0, 2560 }, { 0xd00, 492 }, { 0x13c, 4 },
};
// clang-format on

std::vector<bool> preserved_mask()
{
	// One flag for each byte of the page, all false at first, so a byte in no range is expected to
	// be cleared.
	std::vector<bool> keep(4096, false);
	for (const auto &r : kPreserved)
		for (uint32_t i = 0; i < r.len; i++)
			keep[r.start + i] = true;
	return keep;
}

void fill_pattern(uint8_t *p)
{
	// The final OR is needed: at i = 73 the sum is 512, which truncates to 0 and becomes 1. A zero
	// byte after sanitising therefore means it was cleared.
	for (int i = 0; i < 4096; i++)
		p[i] = (uint8_t)(i * 7 + 1) | 1; /* never 0 */
}

TEST(BootParams, PreserveListMatchesLayout)
{
	// A fatal assertion, because the loop below indexes both tables by this count.
	ASSERT_EQ(sizeof(kPreserved) / sizeof(kPreserved[0]), (size_t)BOOT_PARAMS_PRESERVE_COUNT);
	for (int i = 0; i < BOOT_PARAMS_PRESERVE_COUNT; i++) {
		EXPECT_EQ(boot_params_preserve_list[i].start, kPreserved[i].start) << i;
		EXPECT_EQ(boot_params_preserve_list[i].len, kPreserved[i].len) << i;
	}
}

TEST(BootParams, SanitiseKeepsOnlyPreservedRanges)
{
	alignas(16) uint8_t page[4096], orig[4096], scratch[4096];
	fill_pattern(page);
	std::memcpy(orig, page, sizeof(page));
	// Should scratch bytes outside the preserved ranges reach the page, they would show up as 0xcc
	// where zero is expected.
	std::memset(scratch, 0xcc, sizeof(scratch));
	auto *bp = reinterpret_cast<boot_params *>(page);
	// A nonzero sentinel is what triggers the cleaning; with zero the call returns 0 and leaves
	// the page as it is, as the next test shows.
	ASSERT_NE(bp->sentinel, 0);

	EXPECT_EQ(sanitize_boot_params(bp, scratch), 1);

	auto keep = preserved_mask();
	for (int i = 0; i < 4096; i++)
		EXPECT_EQ(page[i], keep[i] ? orig[i] : 0) << "offset 0x" << std::hex << i;
	// These fields lie outside the preserved ranges, so even plausible values from a loader are
	// dropped.
	EXPECT_EQ(bp->acpi_rsdp_addr, 0u);
	EXPECT_EQ(bp->ext_ramdisk_image, 0u);
	EXPECT_EQ(bp->ext_ramdisk_size, 0u);
	EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
	EXPECT_EQ(bp->kbd_status, 0u);
	EXPECT_EQ(bp->sentinel, 0u);
	for (uint8_t b : bp->edid_info)
		EXPECT_EQ(b, 0);
}

TEST(BootParams, ZeroSentinelLeavesPageAlone)
{
	alignas(16) uint8_t page[4096], orig[4096], scratch[4096];
	fill_pattern(page);
	reinterpret_cast<boot_params *>(page)->sentinel = 0;
	std::memcpy(orig, page, sizeof(page));

	EXPECT_EQ(sanitize_boot_params(reinterpret_cast<boot_params *>(page), scratch), 0);
	EXPECT_EQ(std::memcmp(page, orig, sizeof(page)), 0);
}

TEST(BootParams, SplitAddressesComposeLowHigh)
{
	struct {
		uint32_t lo, hi;
		uint64_t want;
	} cases[] = {
		{ 0, 0, 0 },              /* no command line */
		{ 0, 1, 0x100000000ull }, /* valid above 4 GiB */
		{ 0x12345678, 0x9abcdef0, 0x9abcdef012345678ull },
		{ 0xffffffff, 0, 0xffffffffull },
	};
	// The same pair goes into all five split fields, so a helper that swaps the halves or reads a
	// neighbouring field fails on the unequal pairs.
	for (const auto &c : cases) {
		boot_params bp{};
		bp.hdr.cmd_line_ptr = c.lo;
		bp.ext_cmd_line_ptr = c.hi;
		bp.hdr.ramdisk_image = c.lo;
		bp.ext_ramdisk_image = c.hi;
		bp.hdr.ramdisk_size = c.lo;
		bp.ext_ramdisk_size = c.hi;
		bp.efi_info.efi_systab = c.lo;
		bp.efi_info.efi_systab_hi = c.hi;
		bp.efi_info.efi_memmap = c.lo;
		bp.efi_info.efi_memmap_hi = c.hi;
		EXPECT_EQ(boot_params_cmd_line_addr(&bp), c.want);
		EXPECT_EQ(boot_params_ramdisk_addr(&bp), c.want);
		EXPECT_EQ(boot_params_ramdisk_size(&bp), c.want);
		EXPECT_EQ(boot_params_efi_systab(&bp), c.want);
		EXPECT_EQ(boot_params_efi_memmap(&bp), c.want);
	}
}

TEST(BootParams, FieldsLandAtTheirPageOffsets)
{
	// Byte-level view of a few fields a loader writes, including the
	// unaligned ones inside hdr.
	alignas(16) uint8_t page[4096] = {};
	auto *bp = reinterpret_cast<boot_params *>(page);
	bp->hdr.header = SETUP_HEADER_MAGIC;
	bp->hdr.setup_data = 0x1122334455667788ull;
	bp->screen_info.capabilities = 0xa1b2c3d4;
	bp->e820_table[127].type = E820_TYPE_SOFT_RESERVED;
	EXPECT_EQ(std::memcmp(page + 0x202, "HdrS", 4), 0);
	uint64_t sd;
	std::memcpy(&sd, page + 0x250, 8);
	EXPECT_EQ(sd, 0x1122334455667788ull);
	// Little-endian order puts the lowest byte of 0xa1b2c3d4 at the field's offset 0x36 and the
	// highest at 0x39.
	EXPECT_EQ(page[0x36], 0xd4);
	EXPECT_EQ(page[0x39], 0xa1);
	uint32_t t;
	// An e820 entry takes 20 bytes, address and size being 8 each, so the type sits at +16. For
	// the last of the 128 entries that is 0x2d0 + 2540 + 16 = 0xccc.
	std::memcpy(&t, page + 0x2d0 + 127 * 20 + 16, 4);
	EXPECT_EQ(t, 0xefffffffu);
}

TEST(SetupData, AppendWalksToTheTail)
{
	struct rec {
		setup_data hdr;
		uint8_t payload[8];
	} nodes[4] = {};
	boot_params bp{};

	for (int i = 0; i < 4; i++) {
		// A stale link must not survive, or the list would run on into that address.
		nodes[i].hdr.next = 0xdeadbeef; /* cleared by append */
		nodes[i].hdr.type = SETUP_TYPE_PCI_ROM;
		setup_data_append(&bp, &nodes[i].hdr);
	}
	EXPECT_EQ(bp.hdr.setup_data, (uint64_t)(uintptr_t)&nodes[0]);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(nodes[i].hdr.next, (uint64_t)(uintptr_t)&nodes[i + 1]) << i;
	EXPECT_EQ(nodes[3].hdr.next, 0u);
}

TEST(SetupData, AppendAfterLoaderChain)
{
	setup_data loader_a{}, loader_b{}, mine{};
	loader_a.next = (uint64_t)(uintptr_t)&loader_b;
	boot_params bp{};
	bp.hdr.setup_data = (uint64_t)(uintptr_t)&loader_a;

	setup_data_append(&bp, &mine);
	// The head and the loader's first link stay as they were; only the zero link of the last
	// record changes.
	EXPECT_EQ(bp.hdr.setup_data, (uint64_t)(uintptr_t)&loader_a);
	EXPECT_EQ(loader_a.next, (uint64_t)(uintptr_t)&loader_b);
	EXPECT_EQ(loader_b.next, (uint64_t)(uintptr_t)&mine);
	EXPECT_EQ(mine.next, 0u);
}

TEST(SetupData, TailIsTheLinkThatEndsTheList)
{
	boot_params bp{};
	// With an empty list the link to fill is the head field in boot_params itself, so an appender
	// needs no special case for the first record.
	EXPECT_EQ((uintptr_t)setup_data_tail(&bp), (uintptr_t)&bp + __builtin_offsetof(boot_params, hdr.setup_data));

	setup_data loader_a{}, loader_b{};
	loader_a.next = (uint64_t)(uintptr_t)&loader_b;
	bp.hdr.setup_data = (uint64_t)(uintptr_t)&loader_a;
	EXPECT_EQ((uintptr_t)setup_data_tail(&bp), (uintptr_t)&loader_b + __builtin_offsetof(setup_data, next));
	EXPECT_EQ(bp.hdr.setup_data, (uint64_t)(uintptr_t)&loader_a); // walked, not changed
	EXPECT_EQ(loader_a.next, (uint64_t)(uintptr_t)&loader_b);
	EXPECT_EQ(loader_b.next, 0u);
}

} // namespace
