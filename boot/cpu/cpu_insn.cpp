// The flag-probing and FPU instructions behind the CPU record.
#include <arch/x86/cr.h>
#include <boot/cpu.h>

extern "C" {

bool eflag_can_toggle(u32 mask)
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

void cpu_fpu_init_words(u16 *status, u16 *control)
{
	x86_reg cr0 = read_cr0();
	if (cr0 & (4 | 8)) // EM, TS
		write_cr0(cr0 & ~(x86_reg)(4 | 8));
	asm volatile("fninit\n\t"
		     "fnstsw %0\n\t"
		     "fnstcw %1"
		     : "+m"(*status), "+m"(*control)
		     :
		     : "memory");
}
}
