// Halting the processor.
#pragma once

#include <arch/x86/seam.h>

#ifdef ARCH_X86_SEAM
// The fake CPU returns (a test cannot stop forever); callers that must not
// go on loop around halt() themselves.
ARCH_X86_EXTERN_C void x86_seam_halt(void);
static inline void halt(void) { x86_seam_halt(); }
#else
static inline void halt(void) { asm volatile("hlt" ::: "memory"); }
#endif

// Stops this processor for good: a wake-up (NMI, SMI) halts again.
static inline __attribute__((noreturn)) void halt_forever(void)
{
	for (;;)
		halt();
}
