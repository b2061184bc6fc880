/*
 * void enter_unexpected_stub(void (*stub)(void), u64 error, int push_error, u64 rdi)
 * Builds the frame the processor would (SS, RSP, RFLAGS, CS, RIP and, when
 * push_error is set, an error code) and jumps into the stub with %rdi
 * holding the given value.  The handler never returns here.
 */
	.text
	.globl enter_unexpected_stub
	.type enter_unexpected_stub, @function
enter_unexpected_stub:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rax
	xorl	%r8d, %r8d
	movw	%ss, %r8w
	pushq	%r8
	pushq	%rax
	pushfq
	movw	%cs, %r8w
	pushq	%r8
	leaq	unexpected_stub_resume(%rip), %r8
	pushq	%r8
	testl	%edx, %edx
	jz	1f
	pushq	%rsi
1:	movq	%rdi, %r11
	movq	%rcx, %rdi
	jmp	*%r11
	.globl unexpected_stub_resume
unexpected_stub_resume:
	ud2
	.size enter_unexpected_stub, . - enter_unexpected_stub
	.section .note.GNU-stack, "", @progbits
