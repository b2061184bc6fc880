// Physical memory as the boot stage sees it: identity mapped, so an address
// is a pointer.  Host tests back the first megabyte (BIOS data area, EBDA,
// F-segment, trampoline pages) with a buffer of their own; every other
// address is a host pointer the test handed in.
#pragma once

#include <arch/x86/processor.h>
#include <boot/string.h>
#include <boot/types.h>

#define PHYS_LOW_MEMORY_SIZE 0x110000ull

#ifdef BOOT_HOST
extern "C" u8 *host_low_memory;
#endif

static inline u8 *phys_ptr(u64 addr)
{
#ifdef BOOT_HOST
	if (host_low_memory && addr < PHYS_LOW_MEMORY_SIZE)
		return host_low_memory + addr;
#endif
	u8 *p = (u8 *)(uintptr_t)addr;
	// Hide the constant so the compiler does not reason about small
	// addresses as out-of-bounds objects.
	hide_from_compiler(p);
	return p;
}

static inline u8 phys_read8(u64 addr) { return *(volatile u8 *)phys_ptr(addr); }

static inline u16 phys_read16(u64 addr)
{
	u16 v;
	__builtin_memcpy(&v, phys_ptr(addr), sizeof(v));
	return v;
}

static inline u32 phys_read32(u64 addr)
{
	u32 v;
	__builtin_memcpy(&v, phys_ptr(addr), sizeof(v));
	return v;
}

static inline u64 phys_read64(u64 addr)
{
	u64 v;
	__builtin_memcpy(&v, phys_ptr(addr), sizeof(v));
	return v;
}
