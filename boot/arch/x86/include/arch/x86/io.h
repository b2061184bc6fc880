// Port I/O.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
// Reads and writes single I/O ports, through the fakes' functions on host test builds and through
// one inlined instruction otherwise; writes take the value first, then the port.
ARCH_X86_EXTERN_C u8 x86_host_inb(u16 port);
ARCH_X86_EXTERN_C void x86_host_outb(u8 value, u16 port);
ARCH_X86_EXTERN_C void x86_host_outw(u16 value, u16 port);
static inline u8 inb(u16 port) { return x86_host_inb(port); }
static inline void outb(u8 value, u16 port) { x86_host_outb(value, port); }
static inline void outw(u16 value, u16 port) { x86_host_outw(value, port); }
#else
static inline u8 inb(u16 port)
{
	u8 v;
	// A constant port up to 0xff can be encoded in the instruction; others go through DX.
	asm volatile("inb %w1, %b0"
		     : "=a"(v)
		     : "Nd"(port));
	return v;
}
// clang-format off
static inline void outb(u8 value, u16 port) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
static inline void outw(u16 value, u16 port) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }
// clang-format on
#endif
