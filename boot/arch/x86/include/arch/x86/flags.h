// The flags register: whether software can change some of its bits, and
// saving and restoring the interrupt flag around a critical section.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C bool x86_host_eflags_bits_toggle(u32 mask);
ARCH_X86_EXTERN_C u64 x86_host_irq_save(void);
ARCH_X86_EXTERN_C void x86_host_irq_restore(u64 flags);
static inline bool eflags_bits_toggle(u32 mask) { return x86_host_eflags_bits_toggle(mask); }
static inline u64 irq_save(void) { return x86_host_irq_save(); }
static inline void irq_restore(u64 flags) { x86_host_irq_restore(flags); }
#elif defined(__x86_64__)
// Saves the flags, writes them back with mask inverted, reads them again and
// restores the saved value: true when a bit of mask changed.
static inline bool eflags_bits_toggle(u32 mask)
{
	u64 saved, first, second;
	asm volatile("pushfq\n\t"
		     "popq %0\n\t"
		     "movq %0, %1\n\t"
		     "xorq %3, %1\n\t"
		     "pushq %1\n\t"
		     "popfq\n\t"
		     "pushfq\n\t"
		     "popq %2\n\t"
		     "pushq %0\n\t"
		     "popfq"
		     : "=&r"(saved), "=&r"(first), "=&r"(second)
		     : "r"((u64)mask)
		     : "cc", "memory");
	// first = saved ^ mask is what was written; compare what was read before
	// the write with what was read after it.
	return ((saved ^ second) & mask) != 0;
}

// The flags before interrupts were masked.
static inline u64 irq_save(void)
{
	u64 flags;
	asm volatile("pushfq\n\tpopq %0\n\tcli"
		     : "=r"(flags)
		     :
		     : "memory");
	return flags;
}

static inline void irq_restore(u64 flags)
{
	if (flags & 0x200)
		asm volatile("sti" ::
				     : "memory");
}
#endif
