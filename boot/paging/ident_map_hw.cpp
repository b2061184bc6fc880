// Cache flush and probe read behind the identity-map code.
#include <boot/ident_map.h>

extern "C" {

void ident_flush_page_cache(u64 page)
{
	asm volatile("mfence"
		     :
		     :
		     : "memory");
	for (u64 a = page; a < page + PAGE_SIZE_4K; a += 64)
		asm volatile("clflush (%0)"
			     :
			     : "r"(a)
			     : "memory");
}

u64 ident_probe_read(u64 address)
{
	return *(volatile u64 *)(uintptr_t)address;
}
}
