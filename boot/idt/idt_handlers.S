/*
 * Exception entry stubs of the boot stage.  Each builds a pt_regs frame on
 * the interrupted stack (no IST), calls its handler with the frame and the
 * error code, restores the registers (a handler may change them, ip
 * included), drops the error code and returns with IRETQ.
 */
	.text
	.code64

/* The pt_regs frame below the saved rdi: the rest of the general registers. */
.macro PUSH_REGS_AFTER_RDI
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
.endm

.macro ENTRY_STUB name, handler, push_error
	.globl \name
	.hidden \name
	.type \name, @function
\name:
	.if \push_error
	pushq	$0
	.endif
	pushq	%rdi
	PUSH_REGS_AFTER_RDI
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

/*
 * Every other vector: one 16-byte stub each (the gate address is computed
 * from the vector, so no table of pointers is needed).  Vectors without a
 * processor error code push 0 in its place; the frame is then the same
 * pt_regs as above.  The report never returns.
 */
#define HAS_ERROR_CODE(v) ((v) == 8 || ((v) >= 10 && (v) <= 14) || (v) == 17 || (v) == 21 || (v) == 29 || (v) == 30)

	.balign 16
	.globl unexpected_exception_stubs
	.hidden unexpected_exception_stubs
unexpected_exception_stubs:
	vector = 0
	.rept 32
	.balign 16
	.if !HAS_ERROR_CODE(vector)
	pushq	$0
	.endif
	pushq	%rdi
	movl	$vector, %edi
	jmp	unexpected_exception_common
	vector = vector + 1
	.endr

unexpected_exception_common:
	PUSH_REGS_AFTER_RDI
	movl	%edi, %esi
	movq	%rsp, %rdi
	call	handle_unexpected_exception
1:	cli
	hlt
	jmp	1b

/*
 * Before the image has copied itself the consoles are not set up (their
 * state is in the zero-initialised area, not cleared yet): a fixed message
 * goes to the first serial port, then the processor stops rather than
 * resetting.  An NMI is dismissed.
 */
	.globl precopy_exception_stop
	.hidden precopy_exception_stop
precopy_exception_stop:
	cli
	call	precopy_exception_report
1:	cli
	hlt
	jmp	1b

	.globl precopy_nmi_return
	.hidden precopy_nmi_return
precopy_nmi_return:
	iretq
