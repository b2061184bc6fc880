// The flag-probing and FPU instructions behind the CPU record.
#include <arch/x86/cr.h>
#include <arch/x86/flags.h>
#include <arch/x86/fpu.h>
#include <boot/cpu.h>

extern "C" {

bool eflag_can_toggle(u32 mask)
{
	return eflags_bits_toggle(mask);
}

void cpu_fpu_init_words(u16 *status, u16 *control)
{
	x86_reg cr0 = read_cr0();
	if (cr0 & (4 | 8)) // EM, TS
		write_cr0(cr0 & ~(x86_reg)(4 | 8));
	fpu_init_words(status, control);
}
}
