// The x87 unit's state after FNINIT: its status and control words.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C void x86_host_fpu_init_words(u16 *status, u16 *control);
static inline void fpu_init_words(u16 *status, u16 *control) { x86_host_fpu_init_words(status, control); }
#else
// The words are only stored when a unit answers: callers preset them.
static inline void fpu_init_words(u16 *status, u16 *control)
{
	asm volatile("fninit\n\t"
		     "fnstsw %0\n\t"
		     "fnstcw %1"
		     : "+m"(*status), "+m"(*control)
		     :
		     : "memory");
}
#endif
