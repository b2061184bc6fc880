// Model-specific registers.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C u64 x86_host_rdmsr(u32 msr);
ARCH_X86_EXTERN_C void x86_host_wrmsr(u32 msr, u64 value);
static inline u64 rdmsr(u32 msr) { return x86_host_rdmsr(msr); }
static inline void wrmsr(u32 msr, u64 value) { x86_host_wrmsr(msr, value); }
#else
// Both order memory: the GHCB protocol hands data over through memory around
// an MSR write or read.
static inline u64 rdmsr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr"
		     : "=a"(lo), "=d"(hi)
		     : "c"(msr)
		     : "memory");
	return (u64)hi << 32 | lo;
}
static inline void wrmsr(u32 msr, u64 value)
{
	asm volatile("wrmsr"
		     :
		     : "c"(msr), "a"((u32)value), "d"((u32)(value >> 32))
		     : "memory");
}
#endif
