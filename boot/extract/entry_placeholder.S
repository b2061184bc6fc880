/*
 * Stand-ins for entry points that are not linked yet.  All are weak: the
 * real entry code replaces them, and the unreferenced stand-ins are then
 * dropped by the link's section garbage collection.
 */

	/* 32-bit entry at _head and 64-bit entry at _head + 0x200 */
	.section ".head.text.placeholder", "ax"
	.code32
	.weak	protected_mode_entry
protected_mode_entry:
	cli
1:	hlt
	jmp	1b
	.org	0x200
	.code64
	.weak	long_mode_entry
long_mode_entry:
	cli
1:	hlt
	jmp	1b

	/* UEFI entries: report "unsupported" to the firmware */
	.section ".text.placeholder_efi", "ax"
	.code64
	.weak	pe_entry
pe_entry:
	movabsq	$0x8000000000000003, %rax
	ret

	.code32
	.weak	pe_entry32
pe_entry32:
	movl	$0x80000003, %eax
	ret

	.balign	16
	.weak	handover_entry32
handover_entry32:
	cli
1:	hlt
	jmp	1b
	.org	handover_entry32 + 0x200
	.code64
	.weak	handover_entry64
handover_entry64:
	cli
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits

	/* CPU check until the real one is linked: reports a suitable CPU.
	 * The same bytes work in 32-bit and 64-bit mode. */
	.section ".text.placeholder_verify_cpu", "ax"
	.weak	verify_cpu
verify_cpu:
	xorl	%eax, %eax
	ret
	.section .note.GNU-stack, "", @progbits
