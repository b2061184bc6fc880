// The string instructions: forward moves and byte stores at the memory's
// speed, with general registers only.  The ABI keeps the direction flag
// clear; each returns the advanced pointers through its arguments.
#pragma once

#include <arch/x86/host_replaceable.h>

static inline void rep_movsq(u8 **dest, const u8 **src, size_t words)
{
	asm volatile("rep movsq"
		     : "+D"(*dest), "+S"(*src), "+c"(words)
		     :
		     : "memory");
}

static inline void rep_movsb(u8 **dest, const u8 **src, size_t bytes)
{
	asm volatile("rep movsb"
		     : "+D"(*dest), "+S"(*src), "+c"(bytes)
		     :
		     : "memory");
}

static inline void rep_stosb(void *dest, int c, size_t n)
{
	asm volatile("rep stosb"
		     : "+D"(dest), "+c"(n)
		     : "a"(c)
		     : "memory");
}
