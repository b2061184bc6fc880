// The CPUID accessor and eflag_can_toggle on the host processor, against
// the compiler's own CPUID intrinsic.
#include <arch/x86/cpuid.h>
#include <boot/cpu.h>

#include <cpuid.h>
#include <gtest/gtest.h>

TEST(CpuInsn, CpuidMatchesTheCompilerIntrinsic)
{
	for (u32 leaf : { 0u, 1u, 7u, 0x80000000u, 0x80000001u }) {
		u32 a, b, c, d;
		unsigned ea, eb, ec, ed;
		cpuid_count(leaf, 0, &a, &b, &c, &d);
		__cpuid_count(leaf, 0, ea, eb, ec, ed);
		// Leaf 1 EBX carries the running processor's APIC id; mask it out.
		if (leaf == 1) {
			b &= 0x00ffffff;
			eb &= 0x00ffffff;
		}
		EXPECT_EQ(a, ea) << std::hex << leaf;
		EXPECT_EQ(b, eb) << std::hex << leaf;
		EXPECT_EQ(c, ec) << std::hex << leaf;
		EXPECT_EQ(d, ed) << std::hex << leaf;
	}
}

TEST(CpuInsn, EflagsToggling)
{
	// ID (CPUID present) and AC toggle on any 64-bit processor; the flags
	// register is restored afterwards.
	unsigned long before, after;
	asm volatile("pushfq; popq %0"
		     : "=r"(before));
	EXPECT_TRUE(eflag_can_toggle(0x200000));
	EXPECT_TRUE(eflag_can_toggle(0x40000));
	asm volatile("pushfq; popq %0"
		     : "=r"(after));
	EXPECT_EQ(before & 0x240000, after & 0x240000);
	// Bit 1 is fixed to 1.
	EXPECT_FALSE(eflag_can_toggle(0x2));
}
