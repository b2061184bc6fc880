// Entropy sources: RDRAND and the time-stamp counter.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C bool x86_host_rdrand(u64 *value);
ARCH_X86_EXTERN_C u64 x86_host_rdtsc(void);
static inline bool rdrand_u64(u64 *value) { return x86_host_rdrand(value); }
static inline u64 rdtsc(void) { return x86_host_rdtsc(); }
#else
// False (and *value 0) when the generator had no number ready.
static inline bool rdrand_u64(u64 *value)
{
	bool ok;
	u64 v;
	asm volatile("rdrand %0"
		     : "=r"(v), "=@ccc"(ok));
	*value = v;
	return ok;
}

static inline u64 rdtsc(void)
{
	u32 lo, hi;
	asm volatile("rdtsc"
		     : "=a"(lo), "=d"(hi));
	return (u64)hi << 32 | lo;
}
#endif
