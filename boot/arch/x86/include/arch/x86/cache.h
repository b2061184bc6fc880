// Memory accesses with an effect beyond their value: writing a page's cache
// lines back before its encryption attribute changes, and a read that may
// fault on purpose.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C void x86_host_flush_page_cache(u64 page);
ARCH_X86_EXTERN_C u64 x86_host_probe_read(u64 address);
static inline void flush_page_cache(u64 page) { x86_host_flush_page_cache(page); }
static inline u64 probe_read(u64 address) { return x86_host_probe_read(address); }
#else
// Every 64-byte line of the 4 KiB page at page, after all earlier stores.
static inline void flush_page_cache(u64 page)
{
	asm volatile("mfence"
		     :
		     :
		     : "memory");
	for (u64 a = page; a < page + 4096; a += 64)
		asm volatile("clflush (%0)"
			     :
			     : "r"(a)
			     : "memory");
}

static inline u64 probe_read(u64 address)
{
	return *(volatile u64 *)(uintptr_t)address;
}
#endif
