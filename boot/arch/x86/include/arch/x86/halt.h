// Halting the processor, and masking interrupts before a halt for good.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
// halt() returns on the fake CPU as after a wake-up; halt_forever() must not
// return, so the fake ends the test's path there (fake_cpu.h).
ARCH_X86_EXTERN_C void x86_host_halt(void);
ARCH_X86_EXTERN_C __attribute__((noreturn)) void x86_host_halt_forever(void);
ARCH_X86_EXTERN_C void x86_host_irq_disable(void);
static inline void irq_disable(void) { x86_host_irq_disable(); }
static inline void halt(void) { x86_host_halt(); }
static inline __attribute__((noreturn)) void halt_forever(void) { x86_host_halt_forever(); }
#else
// clang-format off
static inline void halt(void) { asm volatile("hlt" ::: "memory"); }
static inline void irq_disable(void) { asm volatile("cli" ::: "memory"); }
// clang-format on

// Stops this processor for good: a wake-up (NMI, SMI) halts again.
static inline __attribute__((noreturn)) void halt_forever(void)
{
	for (;;)
		halt();
}
#endif
