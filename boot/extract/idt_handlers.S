/*
 * Exception entry stubs of the boot stage.  Each builds a pt_regs frame on
 * the interrupted stack (no IST), calls its handler with the frame and the
 * error code, restores the registers (a handler may change them, ip
 * included), drops the error code and returns with IRETQ.
 */
	.text
	.code64

.macro ENTRY_STUB name, handler, push_error
	.globl \name
	.hidden \name
	.type \name, @function
\name:
	.if \push_error
	pushq	$0
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsp, %rdi
	movq	15*8(%rsp), %rsi
	call	\handler
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size \name, . - \name
.endm

ENTRY_STUB page_fault_entry_stub, handle_boot_page_fault, 0
ENTRY_STUB nmi_entry_stub, count_spurious_nmi, 1
ENTRY_STUB vc_stage1_entry_stub, do_vc_no_ghcb, 0
ENTRY_STUB vc_stage2_entry_stub, vc_handler_with_ghcb, 0
