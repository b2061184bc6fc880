// EFI system table and configuration-table lookup, 64- and 32-bit layouts.
#include "fakes.h"

#include <gtest/gtest.h>

namespace {

// The two GUIDs differ only in byte 0, so a comparison that missed that byte would confuse them.
const u8 guid_a[16] = { 0xaa, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
const u8 guid_b[16] = { 0xbb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

struct EfiTables : ::testing::Test {
	fake::page pg;
	void SetUp() override
	{
		fake::reset();
		pg.use();
	}
	// Stores the address as two 32-bit halves, the way the boot page holds it. Each call replaces
	// both the address and the signature.
	void systab(u64 a, u32 sig)
	{
		pg.bp.efi_info.efi_loader_signature = sig;
		pg.bp.efi_info.efi_systab = (u32)a;
		pg.bp.efi_info.efi_systab_hi = (u32)(a >> 32);
	}
};

TEST_F(EfiTables, LoaderSignatureIsExactlyFourCharacters)
{
	EXPECT_EQ(efi_loader_type(&pg.bp), EFI_LOADER_NONE);
	memcpy(&pg.bp.efi_info.efi_loader_signature, "EL64", 4);
	EXPECT_EQ(efi_loader_type(&pg.bp), EFI_LOADER_64);
	memcpy(&pg.bp.efi_info.efi_loader_signature, "EL32", 4);
	EXPECT_EQ(efi_loader_type(&pg.bp), EFI_LOADER_32);
	memcpy(&pg.bp.efi_info.efi_loader_signature, "EL6", 4); // NUL in byte 3
	EXPECT_EQ(efi_loader_type(&pg.bp), EFI_LOADER_NONE);
	// The two halves are joined whatever the signature says; here it is 0.
	systab(0x123456789abcull, 0);
	EXPECT_EQ(efi_system_table_address(&pg.bp), 0x123456789abcull);
}

TEST_F(EfiTables, SixtyFourBitLayoutAndTheOverrideRecord)
{
	// In the 64-bit system table the entry count is at offset 104 and the table address at 112.
	std::vector<u8> st(128);
	u32 n = 3;
	u64 own = 0x7f000000;
	memcpy(&st[104], &n, 4);
	memcpy(&st[112], &own, 8);
	systab(fake::pa(st.data()), EFI64_LOADER_SIGNATURE);

	u64 tables = 0;
	u32 count = 0;
	ASSERT_EQ(efi_config_table_location(&pg.bp, &tables, &count), 0);
	EXPECT_EQ(tables, own);
	EXPECT_EQ(count, 3u);

	// Records: an unrelated one, then type 4 with tables 0, then type 4
	// with tables set: only the first type-4 record counts.
	alignas(8) u8 r1[16 + 8] = {}, r2[16 + 96] = {}, r3[16 + 96] = {};
	// Writes the 16-byte header of next, type and length; the payload starts right after it. A
	// null next ends the chain.
	auto link = [](u8 *rec, u8 *next, u32 type, u32 len) {
		setup_data h = { fake::pa(next), type, len };
		memcpy(rec, &h, 16);
	};
	u64 over = 0x6e000000;
	link(r1, r2, SETUP_TYPE_PCI_ROM, 8);
	link(r2, r3, SETUP_TYPE_EFI_TABLES, 96);
	link(r3, nullptr, SETUP_TYPE_EFI_TABLES, 96);
	// Offset 16 of the payload holds the replacement table address. Only r3 has it so far, and r2
	// comes first with 0, so the system table's own address stands.
	memcpy(r3 + 16 + 16, &over, 8);
	pg.bp.hdr.setup_data = fake::pa(r1);
	ASSERT_EQ(efi_config_table_location(&pg.bp, &tables, &count), 0);
	EXPECT_EQ(tables, own);

	// Now the first type-4 record carries an address and wins. The count of 3 still comes from the
	// system table.
	memcpy(r2 + 16 + 16, &over, 8);
	ASSERT_EQ(efi_config_table_location(&pg.bp, &tables, &count), 0);
	EXPECT_EQ(tables, over);
	EXPECT_EQ(count, 3u);

	// The override is a 64-bit loader's feature only.
	std::vector<u8> st32(128);
	// The 32-bit layout has the count at 64 and the address at 68. The chain with its override is
	// still installed, so getting 0x9000 shows it was ignored.
	memcpy(fake::low(0x8000 + 68), "\x00\x90\x00\x00", 4);
	memcpy(fake::low(0x8000 + 64), "\x02\x00\x00\x00", 4);
	systab(0x8000, EFI32_LOADER_SIGNATURE);
	ASSERT_EQ(efi_config_table_location(&pg.bp, &tables, &count), 0);
	EXPECT_EQ(tables, 0x9000u);
	EXPECT_EQ(count, 2u);
}

TEST_F(EfiTables, LocationErrors)
{
	u64 tables;
	u32 count;
	// -22 is -EINVAL. The cases are a zero address, an unknown signature and a null output
	// pointer; the last two use a nonzero address so that it cannot be the cause.
	systab(0, EFI64_LOADER_SIGNATURE);
	EXPECT_EQ(efi_config_table_location(&pg.bp, &tables, &count), -22);
	systab(0x8000, 0x12345678);
	EXPECT_EQ(efi_config_table_location(&pg.bp, &tables, &count), -22);
	systab(0x8000, EFI64_LOADER_SIGNATURE);
	EXPECT_EQ(efi_config_table_location(&pg.bp, nullptr, &count), -22);
	EXPECT_EQ(efi_config_table_location(&pg.bp, &tables, nullptr), -22);
}

TEST_F(EfiTables, VendorTableLookup)
{
	// 64-bit: 24-byte entries; first match wins.
	std::vector<u8> t64(24 * 3);
	// The low 32 bits of the second value are all zero, so a lookup that read only half of the
	// field would return 0.
	u64 v[3] = { 0x1111, 0x222200000000ull, 0x3333 };
	const u8 *g[3] = { guid_b, guid_a, guid_a };
	for (int i = 0; i < 3; i++) {
		memcpy(&t64[24 * i], g[i], 16);
		memcpy(&t64[24 * i + 16], &v[i], 8);
	}
	pg.bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
	u64 a = fake::pa(t64.data());
	EXPECT_EQ(efi_lookup_vendor_table(&pg.bp, a, 3, guid_a), 0x222200000000ull);
	EXPECT_EQ(efi_lookup_vendor_table(&pg.bp, a, 3, guid_b), 0x1111u);
	// guid_a first appears at index 1, so a count of 1 must stop the search before it.
	EXPECT_EQ(efi_lookup_vendor_table(&pg.bp, a, 1, guid_a), 0u);
	EXPECT_EQ(efi_lookup_vendor_table(&pg.bp, a, 0, guid_b), 0u);

	// 32-bit: 20-byte entries with a u32 table field.
	std::vector<u8> t32(20 * 2);
	// The second entry starts at 20 and its table field at 36; reading it with the 64-bit stride
	// of 24 would miss the GUID.
	u32 w[2] = { 0x4444, 0x5555 };
	memcpy(&t32[0], guid_b, 16);
	memcpy(&t32[16], &w[0], 4);
	memcpy(&t32[20], guid_a, 16);
	memcpy(&t32[36], &w[1], 4);
	pg.bp.efi_info.efi_loader_signature = EFI32_LOADER_SIGNATURE;
	EXPECT_EQ(efi_lookup_vendor_table(&pg.bp, fake::pa(t32.data()), 2, guid_a), 0x5555u);

	// The entry size depends on the loader signature, so without one the lookup returns 0 even
	// though the GUID is present.
	pg.bp.efi_info.efi_loader_signature = 0;
	EXPECT_EQ(efi_lookup_vendor_table(&pg.bp, fake::pa(t32.data()), 2, guid_a), 0u);
}

} // namespace
