/*
 * Protected-mode stand-in for the legacy scenarios: it records the machine
 * state that the real-mode setup handed over, then reports it on COM1
 * (pmstub.cpp) and leaves QEMU through isa-debug-exit.
 */
	.code32
	.section ".text.entry", "ax"
	.globl	pmstub_entry
pmstub_entry:
	movl	%eax, entry_regs + 0
	movl	%ebx, entry_regs + 4
	movl	%ecx, entry_regs + 8
	movl	%edx, entry_regs + 12
	movl	%esi, entry_regs + 16
	movl	%edi, entry_regs + 20
	movl	%ebp, entry_regs + 24
	movl	%esp, entry_regs + 28
	pushfl
	popl	entry_regs + 32
	movw	%cs, entry_regs + 36
	movw	%ds, entry_regs + 38
	movw	%es, entry_regs + 40
	movw	%fs, entry_regs + 42
	movw	%gs, entry_regs + 44
	movw	%ss, entry_regs + 46
	sgdt	entry_regs + 48
	sidt	entry_regs + 56
	str	entry_regs + 64
	sldt	entry_regs + 66
	movl	%cr0, %eax
	movl	%eax, entry_regs + 68
	movl	$pmstub_stack_top, %esp
	call	pmstub_main
1:	hlt
	jmp	1b

	.bss
	.balign	16
	.globl	entry_regs
entry_regs:
	.space	80
	.balign	16
	.space	8192
pmstub_stack_top:

	.section .note.GNU-stack,"",@progbits
