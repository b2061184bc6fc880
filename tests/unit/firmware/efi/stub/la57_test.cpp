// The 4/5-level switch under firmware: the trampoline copy below 4 GiB, the
// new root for either direction, and the address bits taken from CR3 and
// from the 5-level root entry.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <boot/pgtable_switch.h>

#include "services_fake.h"

using namespace fake;

extern "C" u64 memory_encryption_mask;

namespace {

struct La57 : svc::ServicesTest {
	void SetUp() override
	{
		svc::hw = {};
		fake_cpu_reset();
		memory_encryption_mask = 0;
		ServicesTest::SetUp();
	}
	void TearDown() override { memory_encryption_mask = 0; }
	void la57_cpu()
	{
		fake_cpu.set_leaf(0, 0, { 7, 0, 0, 0 });
		fake_cpu.set_leaf(7, 0, { 0, 0, 1u << 16, 0 });
	}
};

TEST_F(La57, NothingWithoutTheFeature)
{
	struct Case {
		u32 max_leaf, ecx;
	} cases[] = { { 6, 1u << 16 }, { 7, 0 }, { 0x20, ~(1u << 16) } };
	for (auto c : cases) {
		fake_cpu.set_leaf(0, 0, { c.max_leaf, 0, 0, 0 });
		fake_cpu.set_leaf(7, 0, { 0, 0, c.ecx, 0 });
		EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
		EXPECT_EQ(la57_trampoline_copy, 0u);
	}
	EXPECT_EQ(f.calls["AllocatePages"], 0);

	// 32-bit firmware: no copy either.
	la57_cpu();
	firmware_is_64bit = 0;
	EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
	firmware_is_64bit = 1;
	EXPECT_EQ(la57_trampoline_copy, 0u);

	fake_cpu.cr[4] = 0;
	switch_paging_levels();
	EXPECT_EQ(svc::hw.trampoline_calls, 0);
}

TEST_F(La57, CopyBelow4GiBWithPaddingAndFixedJump)
{
	la57_cpu();
	ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
	u64 area = la57_trampoline_copy;
	ASSERT_NE(area, 0u);
	EXPECT_EQ(area & 0xfff, 0u);
	EXPECT_LE(area + 0x1fff, 0xffffffffull);
	const u8 *code = (const u8 *)(uintptr_t)area;
	EXPECT_EQ(memcmp(code, la57_toggle_trampoline, 0x60), 0);
	u32 target;
	memcpy(&target, code + 0x60, 4);
	u32 original;
	memcpy(&original, la57_toggle_trampoline + 0x60, 4);
	EXPECT_EQ(target, (u32)area + original);
	EXPECT_EQ(memcmp(code + 0x64, la57_toggle_trampoline + 0x64, 2), 0);
	for (unsigned i = 0x66; i < 0x1000; i++)
		ASSERT_EQ(code[i], 0x90) << i;
}

TEST_F(La57, AllocationFailureIsReported)
{
	la57_cpu();
	f.inject["AllocatePages"] = { 1, EFI_OUT_OF_RESOURCES };
	EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(la57_trampoline_copy, 0u);
}

TEST_F(La57, FourToFiveLevelRootTakesOnlyTheAddressOfCr3)
{
	la57_cpu();
	ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
	u64 *page2 = (u64 *)(uintptr_t)(la57_trampoline_copy + 0x1000);
	memset(page2, 0xcc, 0x1000);

	// Write-through/cache-disable bits and a PCID around the table address.
	fake_cpu.cr[3] = 0x7ffe000ull | 0x018 | 0x005;
	switch_paging_levels();
	ASSERT_EQ(svc::hw.trampoline_calls, 1);
	EXPECT_EQ(svc::hw.trampoline_code, la57_trampoline_copy);
	EXPECT_EQ(svc::hw.trampoline_root, la57_trampoline_copy + 0x1000);
	EXPECT_EQ(page2[0], 0x7ffe000ull | 0x67);
	for (int i = 1; i < 512; i++)
		ASSERT_EQ(page2[i], 0u);

	// The switch's own descriptor table: null, 32-bit code, 64-bit code.
	EXPECT_EQ(fake_cpu.gdt.size, 0x17);
	const u64 *gdt = (const u64 *)(uintptr_t)fake_cpu.gdt.address;
	EXPECT_EQ(gdt[0], 0u);
	EXPECT_EQ(gdt[1], 0x00cf9b000000ffffull);
	EXPECT_EQ(gdt[2], 0x00af9b000000ffffull);
}

TEST_F(La57, NoSwitchWhenLevelsAgree)
{
	la57_cpu();
	ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
	stub_no5lvl = 1; // wanted 4, running 4
	switch_paging_levels();
	stub_no5lvl = 0; // wanted 5, running 5
	fake_cpu.cr[4] = X86_CR4_LA57;
	switch_paging_levels();
	EXPECT_EQ(svc::hw.trampoline_calls, 0);
}

TEST_F(La57, FiveToFourLevelRootIsTheFirstTableMaskedAndBelow4GiB)
{
	la57_cpu();
	ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
	stub_no5lvl = 1;
	fake_cpu.cr[4] = X86_CR4_LA57;

	// Below 4 GiB: used in place.  The entry carries no-execute and
	// software bits above the address.
	static u64 top[512] __attribute__((aligned(4096)));
	top[0] = (1ull << 63) | (0x5ull << 52) | 0x3c000000ull | 0x67;
	fake_cpu.cr[3] = (u64)(uintptr_t)top | 0x8;
	switch_paging_levels();
	ASSERT_EQ(svc::hw.trampoline_calls, 1);
	EXPECT_EQ(svc::hw.trampoline_root, 0x3c000000ull);

	// Above 4 GiB: copied into page 2.
	void *hi = mmap((void *)0x500000000000ull, 0x1000, PROT_READ | PROT_WRITE,
			MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	ASSERT_NE(hi, MAP_FAILED);
	for (int i = 0; i < 512; i++)
		((u64 *)hi)[i] = 0x1000ull * i + 0x63;
	top[0] = (1ull << 63) | (u64)(uintptr_t)hi | 0x67;
	switch_paging_levels();
	ASSERT_EQ(svc::hw.trampoline_calls, 2);
	EXPECT_EQ(svc::hw.trampoline_root, la57_trampoline_copy + 0x1000);
	EXPECT_EQ(memcmp((void *)(uintptr_t)(la57_trampoline_copy + 0x1000), hi, 0x1000), 0);

	// With an encryption bit in the addresses the tables are still read at
	// their physical addresses.
	memory_encryption_mask = 1ull << 47;
	top[0] = memory_encryption_mask | (u64)(uintptr_t)hi | 0x67;
	((u64 *)hi)[5] = 0x1234;
	fake_cpu.cr[3] = memory_encryption_mask | (u64)(uintptr_t)top;
	switch_paging_levels();
	ASSERT_EQ(svc::hw.trampoline_calls, 3);
	EXPECT_EQ(((u64 *)(uintptr_t)(la57_trampoline_copy + 0x1000))[5], 0x1234u);
	munmap(hi, 0x1000);
}

TEST_F(La57, WholeBootSwitchesAfterExitBootServices)
{
	la57_cpu();
	f.map = { { EfiConventionalMemory, 0x100000, 0x700 }, { EfiConventionalMemory, 0x1000000, 0x10000 } };
	f.load_options = u"nokaslr";
	fake_cpu.cr[3] = 0x2000000;
	reinstall();
	ASSERT_EQ(run_pe_body(f), JUMPED)
		<< f.console;
	EXPECT_EQ(svc::hw.trampoline_calls, 1);
	EXPECT_TRUE(f.boot_services_gone);
	EXPECT_EQ(((u64 *)(uintptr_t)(la57_trampoline_copy + 0x1000))[0], 0x2000067u);
}

} // namespace
