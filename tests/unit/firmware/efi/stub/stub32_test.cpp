// Mixed mode: the 32-bit firmware layouts and the argument slots handed to
// the thunk (narrowing, 64-bit values in two slots, zeroed out-parameter
// halves, widened results), and a whole boot through the 32-bit tables.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fake_firmware32.h"

using namespace fake32;

namespace {

using Mixed = Mixed32Test;

// The table shows how a 32-bit status grows: bit 31, the error flag, moves to bit 63 and the low
// code stays. So 0x80000002 becomes 0x8000000000000002, while the value 4 without the flag passes
// through as 4.
TEST_F(Mixed, SlotsAndStatusWidening)
{
	struct Case {
		u32 answer;
		efi_status_t widened;
	} answers[] = { { 0x80000002, 0x8000000000000002ull }, { 4, 4 }, { 0, 0 }, { 0x8000000e, EFI_NOT_FOUND } };
	for (const Case &c : answers) {
		f.answer = c.answer;
		const efi_arg a[] = { efi_w((u64)1) };
		EXPECT_EQ(firmware_call(FN_PROBE, 1, a), c.widened);
	}

	// The pointer has to survive being cut to a 32-bit slot, so the out-parameter comes from the
	// arena and not from the test's stack.
	u64 *out = (u64 *)arena().alloc(8, 8);
	*out = 0xdeadbeefcafef00dull;
	f.calls.clear();
	// Five arguments fill six slots. efi_w drops what is above 32 bits (0x1122334455 becomes
	// 0x22334455), efi_u64 takes two slots with the low half first, and efi_st folds the error
	// flag down into bit 31. That pushes the final 7 from slot 4 to slot 5.
	const efi_arg a[] = { efi_w((u64)0x1122334455ull), efi_u64(0xaabbccdd11223344ull),
			      efi_st(0x8000000000000009ull), efi_out(out), efi_w((u64)7) };
	firmware_call(FN_PROBE, 5, a);
	ASSERT_EQ(f.calls.size(), 1u);
	const Call &c = f.calls[0];
	EXPECT_EQ(c.func, (u32)FN_PROBE);
	EXPECT_EQ(c.slots[0], 0x22334455u);
	EXPECT_EQ(c.slots[1], 0x11223344u);
	EXPECT_EQ(c.slots[2], 0xaabbccddu);
	EXPECT_EQ(c.slots[3], 0x80000009u);
	EXPECT_EQ(c.slots[4], (u32)(uintptr_t)out);
	EXPECT_EQ(c.slots[5], 7u);
	// The low half must survive: 0xdeadbeefcafef00d turns into 0xcafef00d, so just the half that
	// 32-bit firmware cannot write is cleared.
	EXPECT_EQ(*out, 0xcafef00dull) << "upper half of a 32-bit out-parameter left dirty";
}

TEST_F(Mixed, ServiceWrappersUseThe32BitLayout)
{
	struct Holder {
		u64 addr;
	};
	// Static because run_low gets a lambda without captures, which can still name static objects.
	static Holder h;
	run_low([](void *) {
		// 4097 bytes round up to 2 pages. FreePages takes the 64-bit address as slots 0 and 1,
		// which moves the count to slot 2.
		release_pages(4097, 0x12345000);
		allocate_pages_below(0x2000, &h.addr, ~0ull);
	},
		nullptr);
	ASSERT_EQ(f.calls.size(), 2u);
	EXPECT_EQ(f.calls[0].func, (u32)FN_BS + EFI_BS_FREE_PAGES);
	EXPECT_EQ(f.calls[0].slots[0], 0x12345000u);
	EXPECT_EQ(f.calls[0].slots[1], 0u);
	EXPECT_EQ(f.calls[0].slots[2], 2u);
	EXPECT_EQ(f.calls[1].func, (u32)FN_BS + EFI_BS_ALLOCATE_PAGES);
	EXPECT_EQ(f.calls[1].slots[0], (u32)AllocateMaxAddress);
	EXPECT_EQ(f.calls[1].slots[1], (u32)EfiLoaderData);
	EXPECT_EQ(f.calls[1].slots[2], 2u);
	EXPECT_EQ(f.max_address_seen, 0xffffffffull); // all-ones limit clamped to 4 GiB
	EXPECT_NE(h.addr, 0u);
}

TEST_F(Mixed, ExitNarrowsTheStatus)
{
	EXPECT_EQ(run_low([](void *) { exit_to_firmware(0x55, 0x8000000000000009ull); }, nullptr), fake::EXITED);
	EXPECT_EQ(f.exit_status32, 0x80000009u);
}

TEST_F(Mixed, MemoryMapRecordHasCleanUpperHalves)
{
	// The sizes follow from 48-byte descriptors: two of them make 96 bytes, and the buffer has
	// room for 8 more, 480 in total. The record's fields are compared whole, so garbage left in an
	// upper half would fail here.
	f.map = { { EfiConventionalMemory, 0, 0xa0 }, { EfiConventionalMemory, 0x100000, 0x1000 } };
	static stub_memory_map *m;
	ASSERT_EQ(run_low([](void *) { ASSERT_EQ(get_memory_map(&m, false), EFI_SUCCESS); }, nullptr), fake::RUNNING);
	EXPECT_EQ(m->desc_size, 48u);
	EXPECT_EQ(m->map_key, f.key);
	EXPECT_EQ(m->map_size, 96u);
	EXPECT_EQ(m->buff_size, 96u + 8 * 48);
}

TEST_F(Mixed, ConfigTableLookupUses20ByteEntries)
{
	const efi_guid_t a = DXE_SERVICES_TABLE_GUID, b = BOOT_MEMMAP_TABLE_GUID;
	struct {
		const efi_guid_t *g;
		u32 table;
	} entries[] = { { &a, 0x1000 }, { &b, 0x2000 }, { &b, 0x3000 } };
	for (unsigned i = 0; i < 3; i++) {
		// Each entry is a 16-byte GUID followed directly by a 4-byte table address, so the stride
		// is 20.
		memcpy(f.config + 20 * i, entries[i].g, 16);
		memcpy(f.config + 20 * i + 16, &entries[i].table, 4);
	}
	u32 n = 0;
	memcpy(f.systab + EFI_ST_NR_TABLES.off32, &n, 4);
	// The entries are already in place, so a count of 0 must stop the lookup before it reads them.
	EXPECT_EQ(find_config_table(b), 0u);
	n = 3;
	memcpy(f.systab + EFI_ST_NR_TABLES.off32, &n, 4);
	// The GUID b is listed twice, and the first match wins: 0x2000, not 0x3000.
	EXPECT_EQ(find_config_table(b), 0x2000u);
	EXPECT_EQ(find_config_table(a), 0x1000u);
	efi_guid_t c = a;
	// Flipping one bit in the last GUID byte shows that the comparison reaches the end of the
	// GUID.
	c.d4[7] ^= 1;
	EXPECT_EQ(find_config_table(c), 0u);
}

TEST_F(Mixed, WholeBootThroughThe32BitTables)
{
	f.load_options = u"nokaslr";
	f.map = { { EfiConventionalMemory, 0, 0xa0 },
		  { EfiConventionalMemory, 0x100000, 0x7f00 },
		  { EfiReservedMemoryType, 0x8000000, 0x10 },
		  { EfiConventionalMemory, 0x8010000, 0x10000 } };
	f.install();
	ASSERT_EQ(run_low([](void *p) {
			  Firmware32 *x = (Firmware32 *)p;
			  pe_entry_body(0x77, (u64)(uintptr_t)x->systab);
		  },
			  &f),
		  fake::JUMPED)
		<< f.console;
	boot_params *bp = rec.jump_bp;
	ASSERT_NE(bp, nullptr);
	EXPECT_EQ(bp->efi_info.efi_loader_signature, EFI32_LOADER_SIGNATURE);
	EXPECT_EQ(bp->efi_info.efi_systab, (u32)(uintptr_t)f.systab);
	EXPECT_EQ(bp->efi_info.efi_systab_hi, 0u);
	EXPECT_EQ(bp->efi_info.efi_memdesc_size, 48u);
	EXPECT_EQ(bp->efi_info.efi_memmap_size, 4 * 48u);
	EXPECT_STREQ((const char *)(uintptr_t)bp->hdr.cmd_line_ptr, "nokaslr");
	EXPECT_EQ(rec.jump_target, 0x1000000u + 0xc4a);
	// No two neighbours merge: the reserved range at 0x8000000 separates the two large RAM ranges,
	// and a hole separates the first two.
	EXPECT_EQ(bp->e820_entries, 4);
	EXPECT_TRUE(f.calls_after_exit.empty());
	EXPECT_TRUE(rec.interrupts_disabled);
	ASSERT_FALSE(f.installed_tables.empty());
	// The published table is the map record, whose descriptors begin 40 bytes in; efi_memmap
	// points at those and not at the record.
	EXPECT_EQ(f.installed_tables.back() + 40, bp->efi_info.efi_memmap);
}

TEST_F(Mixed, MessagesReachThe32BitConsole)
{
	f.load_options = u"mem=1G";
	f.map = { { EfiConventionalMemory, 0x100000, 0x7f00 }, { EfiConventionalMemory, 0x8010000, 0x10000 } };
	f.install();
	rec.random_long = 0x8000000000000000ull;
	ASSERT_EQ(run_low([](void *p) {
			  Firmware32 *x = (Firmware32 *)p;
			  pe_entry_body(0x77, (u64)(uintptr_t)x->systab);
		  },
			  &f),
		  fake::JUMPED);
	EXPECT_EQ(f.console, "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n");
	// mem= stops physical randomisation alone. The virtual address still follows random_long, here
	// about halfway through its range, and KASLR_FLAG stays set.
	EXPECT_EQ(rec.kernel_virt, 0x1ee00000u);
	EXPECT_EQ(rec.jump_bp->hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
	for (const Call &c : f.calls)
		if (c.func == FN_OUTPUT_STRING)
			EXPECT_EQ(c.slots[0], (u32)(uintptr_t)f.conout);
}

// What the firmware handed out, as the 32-bit slots name it: a failed start
// must give every page and pool block back and put every table back.
struct Held32 {
	std::map<u32, u32> pages; // start -> count
	std::set<u32> pools;
	std::map<std::string, u32> tables;
	std::vector<std::string> faults;
} held;

// Answers the calls that hand out or take back something and books them in held. Returning false
// leaves the call to the fake firmware's own handling.
bool holding_firmware(u32 func, const u32 *s, u32 *result)
{
	*result = 0;
	switch (func - FN_BS) {
	case EFI_BS_ALLOCATE_POOL: {
		u32 a = (u32)(uintptr_t)arena().alloc(s[1], 8);
		// Just four bytes are written, as 32-bit firmware would do, so the caller depends on the
		// upper half of its pointer having been zeroed.
		memcpy((void *)(uintptr_t)s[2], &a, 4);
		held.pools.insert(a);
		break;
	}
	case EFI_BS_FREE_POOL:
		if (!held.pools.erase(s[0]))
			held.faults.push_back("FreePool of a block not held");
		break;
	case EFI_BS_ALLOCATE_PAGES: {
		// The page address is a 64-bit in/out value even here. AllocateAddress keeps the address
		// the caller put in; the other kinds have it replaced by an arena block.
		u64 *addr = (u64 *)(uintptr_t)s[3];
		if (s[0] != AllocateAddress)
			*addr = (u32)(uintptr_t)arena().alloc((size_t)s[2] * 4096, 4096);
		held.pages[(u32)*addr] = s[2];
		break;
	}
	case EFI_BS_FREE_PAGES: // the address in two slots, then the count
		if (s[1] || !held.pages.count(s[0]) || held.pages[s[0]] != s[2])
			held.faults.push_back("FreePages of pages not held");
		held.pages.erase(s[0]);
		break;
	case EFI_BS_INSTALL_CONFIGURATION_TABLE:
		// The length of 16 is explicit because GUID bytes may be zero. A removal is stored as
		// address 0 rather than erased, which lets the test tell a table taken back from one not
		// installed.
		held.tables[std::string((const char *)(uintptr_t)s[0], 16)] = s[1];
		break;
	case EFI_BS_EXIT_BOOT_SERVICES:
		*result = 0x80000007; // EFI_DEVICE_ERROR
		return true;
	default:
		return false;
	}
	// Each tracked change makes a new map key, so a key read earlier no longer matches.
	fw->key++;
	return true;
}

TEST_F(Mixed, FailedStartGivesEverythingBack)
{
	// held is global and outlives a test, so it is emptied before the boot.
	held = Held32();
	f.load_options = u"nokaslr";
	f.map = { { EfiConventionalMemory, 0x100000, 0x7f00 }, { EfiConventionalMemory, 0x8010000, 0x10000 } };
	f.hook = holding_firmware;
	f.install();
	ASSERT_EQ(run_low([](void *p) {
			  Firmware32 *x = (Firmware32 *)p;
			  pe_entry_body(0x77, (u64)(uintptr_t)x->systab);
		  },
			  &f),
		  fake::EXITED)
		<< f.console;
	EXPECT_EQ(f.exit_status32, 0x80000007u);
	EXPECT_NE(f.console.find("exit_boot() failed!"), std::string::npos) << f.console;
	EXPECT_TRUE(held.pages.empty());
	EXPECT_TRUE(held.pools.empty());
	for (auto &t : held.tables)
		EXPECT_EQ(t.second, 0u);
	EXPECT_FALSE(held.tables.empty()); // the published memory map, taken back
	EXPECT_TRUE(held.faults.empty()) << held.faults[0];
}

} // namespace
