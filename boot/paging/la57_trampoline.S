/*
 * la57_toggle_trampoline: flips CR4.LA57, which is only possible with paging
 * off.  Copied below 4 GiB and called there as  void fn(u64 new_cr3).
 * Position independent except for the far jump back to 64-bit mode, whose
 * 32-bit target each copy adjusts by its own address (the trailing u16 says
 * where that target lives).  No stack is touched in 32-bit mode, where SS
 * may be a null selector.
 */
	.section .rodata.la57_trampoline, "a"
	.balign 16
	.globl la57_toggle_trampoline
	.type la57_toggle_trampoline, @object
la57_toggle_trampoline:
	.code64
	push	%r15
	push	%r14
	push	%r13
	push	%r12
	push	%rbp
	push	%rbx
	/* The 32-bit leg loses bits 63..32 of every register. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	pushq	$0x08				/* CODE32_SELECTOR */
	leaq	.Lcompat32(%rip), %rax
	pushq	%rax
	lretq

.Lback64:
	.if (.Lback64 - la57_toggle_trampoline) != 0x1d
	.error "64-bit return path must start at 0x1d"
	.endif
	shlq	$32, %rbx
	orq	%rbx, %rsp
	pop	%rbx
	pop	%rbp
	pop	%r12
	pop	%r13
	pop	%r14
	pop	%r15
	ret

	.code32
.Lcompat32:
	.if (.Lcompat32 - la57_toggle_trampoline) != 0x2f
	.error "32-bit code must start at 0x2f"
	.endif
	/* Paging off: long mode becomes inactive. */
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax			/* LME */
	.byte	0x72, 0x02			/* jc over the 2-byte wrmsr */
	wrmsr
	movl	%cr4, %eax
	btcl	$12, %eax			/* LA57 */
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0
.Lfarjmp:
	.if (.Lfarjmp - la57_toggle_trampoline) != 0x5f
	.error "far jump must sit at 0x5f"
	.endif
	/* ljmp $CODE64_SELECTOR, $(copy + .Lback64); the copy patches the offset. */
	.byte	0xea
.Ljmp_target:
	.long	.Lback64 - la57_toggle_trampoline
	.word	0x10				/* CODE64_SELECTOR */
.Lcode_end:
	.if (.Lcode_end - la57_toggle_trampoline) != 0x66
	.error "trampoline code must be 0x66 bytes"
	.endif
	.word	.Ljmp_target - la57_toggle_trampoline
	.size la57_toggle_trampoline, . - la57_toggle_trampoline

	.section .note.GNU-stack, "", @progbits
