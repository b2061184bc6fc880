// Exceptions: the vectors, and the register frame the entry stubs build
// (idt_handlers.S) that the handlers of every component read and change.
#pragma once

#include <boot/types.h>

// The exception vectors (the boot IDT has a gate for each) and the ones
// handled by name.
#define BOOT_IDT_ENTRIES 32
#define X86_TRAP_NMI 2
#define X86_TRAP_PF 14
#define X86_TRAP_VE 20
#define X86_TRAP_VC 29
#define PF_ERROR_UNRESOLVABLE 0xdull // present, user, reserved bit

struct pt_regs {
	u64 r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di;
	u64 orig_ax;
	u64 ip, cs, flags, sp, ss;
};

static_assert(sizeof(struct pt_regs) == 21 * 8);
