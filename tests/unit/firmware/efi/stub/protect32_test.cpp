// Mixed mode: the memory-attribute protocol's 64-bit arguments in two slots
// each, and the PCI I/O instance's ROM fields at their 32-bit offsets.
#include <gtest/gtest.h>

#include "fake_firmware32.h"
#include <boot/efi_protocols.h>

using namespace fake32;

namespace {

using Mixed32Protect = Mixed32Test;

TEST_F(Mixed32Protect, MemoryAttributeSlots)
{
	u8 *proto = arena().alloc(12, 8);
	u32 fns[3] = { 0x5000, 0x5001, 0x5002 };
	memcpy(proto, fns, sizeof(fns));
	stub_memory_attribute_protocol = (u64)(uintptr_t)proto;
	f.answer = 0;
	f.calls.clear();
	ASSERT_EQ(run_low([](void *) { ASSERT_EQ(protect_kernel_text_range(0x123456123ull, 0x1400000), EFI_SUCCESS); },
			  nullptr),
		  fake::RUNNING);
	ASSERT_EQ(f.calls.size(), 2u);
	const u32 p = (u32)(uintptr_t)proto;
	const u32 set[8] = { p, 0x23456000, 0x1, 0x1401000, 0, 0x20000, 0, 0 };
	const u32 clr[8] = { p, 0x23456000, 0x1, 0x1401000, 0, 0x4000, 0, 0 };
	EXPECT_EQ(f.calls[0].func, 0x5001u);
	EXPECT_EQ(memcmp(f.calls[0].slots, set, sizeof(set)), 0);
	EXPECT_EQ(f.calls[1].func, 0x5002u);
	EXPECT_EQ(memcmp(f.calls[1].slots, clr, sizeof(clr)), 0);

	// A 32-bit error status comes back widened and stops the protection.
	f.answer = 0x80000003;
	f.calls.clear();
	ASSERT_EQ(run_low([](void *) { ASSERT_EQ(protect_kernel_text_range(0x1000000, 0x1000), EFI_UNSUPPORTED); },
			  nullptr),
		  fake::RUNNING);
	EXPECT_NE(f.console.find("Failed to set EFI_MEMORY_RO attribute"), std::string::npos);
}

} // namespace
