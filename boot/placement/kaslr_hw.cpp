// Randomness and time sources of the placement code, kept apart so that host
// tests can supply their own versions.
#include <boot/kaslr.h>

extern "C" {

bool kaslr_hw_rdrand(u64 *value)
{
	bool ok;
	u64 v;
	asm volatile("rdrand %0"
		     : "=r"(v), "=@ccc"(ok));
	*value = v;
	return ok;
}

u64 kaslr_hw_rdtsc(void)
{
	u32 lo, hi;
	asm volatile("rdtsc"
		     : "=a"(lo), "=d"(hi));
	return (u64)hi << 32 | lo;
}
}
