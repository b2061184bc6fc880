/*
 * Enters a #VC entry stub as the processor would: interrupt frame (SS, RSP,
 * RFLAGS, CS, RIP) plus the exit code as error code, general registers
 * loaded from a vc64_frame.  The stub's IRETQ must land behind the
 * instruction at RIP, where the registers are stored back into the frame.
 *
 * void enter_vc64(struct vc64_frame *f, void (*stub)(void), int site)
 *   site 0: CPUID (0F A2), site 1: IN AL, DX (EC)
 * vc64_frame: rax rbx rcx rdx rsi rdi rbp r8..r15 (15 quadwords), exit code.
 */
	.text
	.globl enter_vc64
	.type enter_vc64, @function
enter_vc64:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rdi, frame_ptr(%rip)
	movq	%rsi, stub_ptr(%rip)
	leaq	site_cpuid(%rip), %rax
	leaq	site_in(%rip), %rcx
	testl	%edx, %edx
	cmovnzq	%rcx, %rax
	movq	%rsp, %rcx
	xorl	%edx, %edx
	movw	%ss, %dx
	pushq	%rdx
	pushq	%rcx
	pushfq
	movw	%cs, %dx
	pushq	%rdx
	pushq	%rax
	pushq	15*8(%rdi)
	movq	1*8(%rdi), %rbx
	movq	2*8(%rdi), %rcx
	movq	3*8(%rdi), %rdx
	movq	4*8(%rdi), %rsi
	movq	6*8(%rdi), %rbp
	movq	7*8(%rdi), %r8
	movq	8*8(%rdi), %r9
	movq	9*8(%rdi), %r10
	movq	10*8(%rdi), %r11
	movq	11*8(%rdi), %r12
	movq	12*8(%rdi), %r13
	movq	13*8(%rdi), %r14
	movq	14*8(%rdi), %r15
	movq	0*8(%rdi), %rax
	movq	5*8(%rdi), %rdi
	jmp	*stub_ptr(%rip)

site_cpuid:
	cpuid				/* runs only if the handler did not step over it */
	jmp	store
site_in:
	inb	%dx, %al
store:
	pushq	%rax
	movq	frame_ptr(%rip), %rax
	popq	0*8(%rax)
	movq	%rbx, 1*8(%rax)
	movq	%rcx, 2*8(%rax)
	movq	%rdx, 3*8(%rax)
	movq	%rsi, 4*8(%rax)
	movq	%rdi, 5*8(%rax)
	movq	%rbp, 6*8(%rax)
	movq	%r8, 7*8(%rax)
	movq	%r9, 8*8(%rax)
	movq	%r10, 9*8(%rax)
	movq	%r11, 10*8(%rax)
	movq	%r12, 11*8(%rax)
	movq	%r13, 12*8(%rax)
	movq	%r14, 13*8(%rax)
	movq	%r15, 14*8(%rax)
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size enter_vc64, . - enter_vc64

	.data
frame_ptr:
	.quad	0
stub_ptr:
	.quad	0
	.section .note.GNU-stack, "", @progbits
