/*
 * The TDCALL instruction (66 0F 01 CC) behind three calling shapes.
 * System V: leaf in %rdi, struct tdx_module_args pointer in %rsi.
 * Argument offsets: rcx 0, rdx 8, r8 16, r9 24, r10 32, r11 40, r12 48,
 * r13 56, r14 64, r15 72, rbx 80, rdi 88, rsi 96.
 */
#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc

/* The six argument registers every shape passes, from and to *%rsi. */
.macro LOAD_BASE_ARGS
	movq 0(%rsi), %rcx
	movq 8(%rsi), %rdx
	movq 16(%rsi), %r8
	movq 24(%rsi), %r9
	movq 32(%rsi), %r10
	movq 40(%rsi), %r11
.endm
.macro STORE_BASE_ARGS
	movq %rcx, 0(%rsi)
	movq %rdx, 8(%rsi)
	movq %r8, 16(%rsi)
	movq %r9, 24(%rsi)
	movq %r10, 32(%rsi)
	movq %r11, 40(%rsi)
.endm

	.text
	.code64

	.globl __tdcall
	.type __tdcall, @function
__tdcall:
	movq %rdi, %rax
	LOAD_BASE_ARGS
	TDCALL
	ret
	.size __tdcall, . - __tdcall

	.globl __tdcall_ret
	.type __tdcall_ret, @function
__tdcall_ret:
	pushq %rsi
	movq %rdi, %rax
	LOAD_BASE_ARGS
	TDCALL
	popq %rsi
	STORE_BASE_ARGS
	ret
	.size __tdcall_ret, . - __tdcall_ret

	.globl __tdcall_saved_ret
	.type __tdcall_saved_ret, @function
__tdcall_saved_ret:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi		/* the args pointer, for after the call */

	movq %rdi, %rax
	LOAD_BASE_ARGS
	movq 48(%rsi), %r12
	movq 56(%rsi), %r13
	movq 64(%rsi), %r14
	movq 72(%rsi), %r15
	movq 80(%rsi), %rbx
	movq 88(%rsi), %rdi
	movq 96(%rsi), %rsi

	TDCALL

	xchgq %rsi, (%rsp)	/* %rsi = args, the returned RSI on the stack */
	STORE_BASE_ARGS
	movq %r12, 48(%rsi)
	movq %r13, 56(%rsi)
	movq %r14, 64(%rsi)
	movq %r15, 72(%rsi)
	movq %rbx, 80(%rsi)
	movq %rdi, 88(%rsi)
	popq 96(%rsi)

	/* Leave no host-supplied values in scratch registers. */
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	xorl %r10d, %r10d
	xorl %r11d, %r11d
	xorl %edi, %edi

	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size __tdcall_saved_ret, . - __tdcall_saved_ret

	.section .note.GNU-stack, "", @progbits
