// Per-processor data.  The host points the GS base at the current
// processor's area; `this_cpu_off` inside that area holds the area's base,
// and per-processor pointers are offsets into an area.
#pragma once
#include <ostri/types.h>

// Fixed offsets in every per-processor area (the stack canary is read by
// compiler-generated code at %gs:40).
#define PCPU_CANARY_OFFSET 40
#define PCPU_THIS_CPU_OFF_OFFSET 0x40
#define PCPU_HOT_OFFSET 0x80

// Hot per-processor data; the preemption count sits at offset 8.
struct pcpu_hot {
	void *current_task;
	int preempt_count;
	int cpu_number;
};
#define PCPU_HOT_PREEMPT_COUNT 8
static_assert(__builtin_offsetof(pcpu_hot, preempt_count) == PCPU_HOT_PREEMPT_COUNT, "pcpu_hot");

#ifdef OSTRI_MODULE
static inline unsigned long __this_cpu_off(void)
{
	unsigned long off;
	asm("movq %%gs:this_cpu_off, %0"
	    : "=r"(off));
	return off;
}
#define this_cpu_ptr(ptr) ((__typeof__(ptr))((unsigned long)(ptr) + __this_cpu_off()))
#endif
