// Id allocator.  A zeroed `idr` is empty; the host keeps the ids.
#pragma once
#include <ostri/types.h>

struct idr {
	void *host_priv;
	u32 idr_base;
	u32 idr_next;
};

extern "C" {
void idr_preload(gfp_t gfp_mask);
int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(idr *idr, unsigned long id);
}

#ifdef OSTRI_MODULE
// idr_preload() returns with preemption disabled; this re-enables it.
static inline void idr_preload_end(void)
{
	register unsigned long __sp asm("rsp");
	asm volatile("decl %%gs:pcpu_hot+8\n\t"
		     "jnz 1f\n"
		     "2:\tcall __SCT__preempt_schedule\n"
		     "\t.pushsection .static_call_sites,\"aw\"\n"
		     "\t.balign 4\n"
		     "\t.long 2b - .\n"
		     "\t.long __SCT__preempt_schedule - .\n"
		     "\t.popsection\n"
		     "1:"
		     : "+r"(__sp)
		     :
		     : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
}
#endif
