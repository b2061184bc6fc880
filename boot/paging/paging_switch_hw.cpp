// The paging switch's jump into its trampoline, kept apart so that host
// tests can supply their own version.
#include <boot/pgtable_switch.h>

extern "C" {

void pgswitch_call_trampoline(u64 code, u64 new_cr3)
{
	// The trampoline preserves the callee-saved registers like a function.
	((void (*)(u64))code)(new_cr3);
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
}
}
