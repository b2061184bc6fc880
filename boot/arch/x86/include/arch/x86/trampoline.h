// Entering the 32-bit trampoline copied below 1 MiB, which switches the
// paging mode and returns like a function (it preserves the callee-saved
// registers).  Host tests must not run it: a fake records the call.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C void x86_host_call_trampoline(u64 code, u64 arg);
static inline void call_trampoline(u64 code, u64 arg) { x86_host_call_trampoline(code, arg); }
#else
static inline void call_trampoline(u64 code, u64 arg)
{
	((void (*)(u64))code)(arg);
	// What the trampoline wrote (the new tables' use, its stack) is memory
	// the compiler cannot see.
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
}
#endif
