// CPUID.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C void x86_host_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx,
				      u32 *edx);
static inline void cpuid_count(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	x86_host_cpuid(leaf, subleaf, eax, ebx, ecx, edx);
}
#else
// Volatile: under SEV-ES the instruction traps to the #VC handler, and under
// TDX to the TDX module; neither may be merged or moved.
static inline void cpuid_count(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	u32 a, b, c, d;
	asm volatile("cpuid"
		     : "=a"(a), "=b"(b), "=c"(c), "=d"(d)
		     : "a"(leaf), "c"(subleaf));
	*eax = a;
	*ebx = b;
	*ecx = c;
	*edx = d;
}
#endif

// Leaves without subleaves still get ECX = 0: some processors look at it.
static inline void cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	cpuid_count(leaf, 0, eax, ebx, ecx, edx);
}
