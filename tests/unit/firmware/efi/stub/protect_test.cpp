// Kernel text attributes through the memory-attribute protocol and through
// the DXE memory-space services.
#include <gtest/gtest.h>

#include "proto_world.h"

namespace {

constexpr efi_status_t EFI_ACCESS_DENIED_FOR_TEST = EFI_ERR(15);

struct Call {
	std::string what;
	u64 base, len, attr;
};
std::vector<Call> calls;

struct FakeMemAttr {
	u64 get, set, clear;
	efi_status_t set_status = EFI_SUCCESS, clear_status = EFI_SUCCESS;
	static efi_status_t EFIAPI set_fn(FakeMemAttr *m, u64 b, u64 l, u64 a)
	{
		calls.push_back({ "set", b, l, a });
		return m->set_status;
	}
	static efi_status_t EFIAPI clear_fn(FakeMemAttr *m, u64 b, u64 l, u64 a)
	{
		calls.push_back({ "clear", b, l, a });
		return m->clear_status;
	}
	FakeMemAttr() : get(0), set((u64)(uintptr_t)set_fn), clear((u64)(uintptr_t)clear_fn) {}
};

struct Gcd {
	u64 base, len, attr;
	u32 type;
};
std::vector<Gcd> gcd;
efi_status_t set_space_status;
int get_calls;

struct FakeDxe {
	u8 hdr[24] = {};
	u64 fns[6] = {};
	static efi_status_t EFIAPI get_fn(u64 addr, u64 *desc)
	{
		if (++get_calls > 100)
			return EFI_DEVICE_ERROR;
		for (const Gcd &g : gcd) {
			if (addr >= g.base && (addr - g.base < g.len || (!g.len && addr == g.base))) {
				memset(desc, 0xcc, 56);
				desc[0] = g.base;
				desc[1] = g.len;
				desc[2] = ~0ull;
				desc[3] = g.attr;
				memcpy(&desc[4], &g.type, 4);
				return EFI_SUCCESS;
			}
		}
		return EFI_NOT_FOUND;
	}
	static efi_status_t EFIAPI set_fn(u64 b, u64 l, u64 a)
	{
		calls.push_back({ "space", b, l, a });
		return set_space_status;
	}
	FakeDxe()
	{
		u64 sig = EFI_DXE_SERVICES_SIGNATURE;
		memcpy(hdr, &sig, 8);
		fns[EFI_DXE_GET_MEMORY_SPACE_DESCRIPTOR] = (u64)(uintptr_t)get_fn;
		fns[EFI_DXE_SET_MEMORY_SPACE_ATTRIBUTES] = (u64)(uintptr_t)set_fn;
	}
};

struct Protect : ::testing::Test {
	fake::Firmware f;
	world::World wd;
	FakeMemAttr attr;
	FakeDxe dxe;
	void SetUp() override
	{
		fake::reset_stub_state();
		world::install(f, wd);
		calls.clear();
		gcd.clear();
		set_space_status = EFI_SUCCESS;
		get_calls = 0;
	}
};

TEST_F(Protect, AttributeProtocol)
{
	stub_memory_attribute_protocol = (u64)(uintptr_t)&attr;
	stub_dxe_services = (u64)(uintptr_t)&dxe; // not used while the protocol is there
	ASSERT_EQ(protect_kernel_text_range(0x1000123, 0x1400000), EFI_SUCCESS);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].what, "set");
	EXPECT_EQ(calls[0].base, 0x1000000u);
	EXPECT_EQ(calls[0].len, 0x1401000u);
	EXPECT_EQ(calls[0].attr, EFI_MEMORY_RO);
	EXPECT_EQ(calls[1].what, "clear");
	EXPECT_EQ(calls[1].base, 0x1000000u);
	EXPECT_EQ(calls[1].len, 0x1401000u);
	EXPECT_EQ(calls[1].attr, EFI_MEMORY_XP);

	calls.clear();
	attr.set_status = EFI_UNSUPPORTED;
	EXPECT_EQ(protect_kernel_text_range(0x1000000, 0x1000), EFI_UNSUPPORTED);
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_EQ(f.console, "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

	f.console.clear();
	attr.set_status = EFI_SUCCESS;
	attr.clear_status = EFI_ACCESS_DENIED_FOR_TEST;
	EXPECT_EQ(protect_kernel_text_range(0x1000000, 0x1000), EFI_ACCESS_DENIED_FOR_TEST);
	EXPECT_EQ(f.console, "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}

TEST_F(Protect, DxeServices)
{
	stub_dxe_services = (u64)(uintptr_t)&dxe;
	gcd = { { 0x0, 0x1000800, EFI_MEMORY_XP, 1 },
		{ 0x1000800, 0x800000, EFI_MEMORY_XP | EFI_MEMORY_WB, 2 },
		{ 0x1800800, 0x8000000, EFI_MEMORY_RO, 3 } };
	ASSERT_EQ(protect_kernel_text_range(0x1000123, 0x1400000), EFI_SUCCESS);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].what, "space");
	EXPECT_EQ(calls[0].base, 0x1000800u);
	EXPECT_EQ(calls[0].len, 0x800000u);
	EXPECT_EQ(calls[0].attr, EFI_MEMORY_WB);

	// Clipped to the rounded range on both sides; plain memory untouched.
	calls.clear();
	gcd = { { 0x0, 0x1000000, 0, 2 }, { 0x1000000, 0x10000000, EFI_MEMORY_RO, 2 } };
	ASSERT_EQ(protect_kernel_text_range(0x1000123, 0x1400000), EFI_SUCCESS);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].base, 0x1000000u);
	EXPECT_EQ(calls[0].len, 0x1401000u);

	// A failing attribute change warns and ends the walk with success.
	calls.clear();
	set_space_status = EFI_UNSUPPORTED;
	gcd = { { 0x1000000, 0x1000, EFI_MEMORY_XP, 2 }, { 0x1001000, 0x10000000, EFI_MEMORY_XP, 2 } };
	ASSERT_EQ(protect_kernel_text_range(0x1000000, 0x2000), EFI_SUCCESS);
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_EQ(f.console,
		  "EFI stub: WARNING: Unable to unprotect memory range [01000000,01001000]: 8000000000000003\r\n");

	// A failing descriptor lookup ends the walk with success.
	calls.clear();
	gcd.clear();
	EXPECT_EQ(protect_kernel_text_range(0x1000000, 0x2000), EFI_SUCCESS);
	EXPECT_TRUE(calls.empty());

	// An empty descriptor must not make the walk repeat forever.
	gcd = { { 0x1000000, 0, EFI_MEMORY_XP, 7 } };
	get_calls = 0;
	EXPECT_EQ(protect_kernel_text_range(0x1000000, 0x2000), EFI_SUCCESS);
	EXPECT_LT(get_calls, 100);
}

TEST_F(Protect, NeitherIsANoOp)
{
	EXPECT_EQ(protect_kernel_text_range(0x1000000, 0x1400000), EFI_SUCCESS);
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(f.console, "");
}

} // namespace
