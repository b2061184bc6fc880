/* Code-generation entry points the modules call: the entry hook, the
 * return thunk, the indirect-call thunks and the static-call trampolines. */
	.text
	.globl __fentry__
	.type __fentry__, @function
__fentry__:
	ret
	.size __fentry__, .-__fentry__

	.globl __x86_return_thunk
	.type __x86_return_thunk, @function
__x86_return_thunk:
	ret
	int3
	.size __x86_return_thunk, .-__x86_return_thunk

	.macro THUNK reg
	.globl __x86_indirect_thunk_\reg
	.type __x86_indirect_thunk_\reg, @function
__x86_indirect_thunk_\reg:
	jmp *%\reg
	int3
	.size __x86_indirect_thunk_\reg, .-__x86_indirect_thunk_\reg
	.endm
	THUNK rax
	THUNK rbx
	THUNK rcx
	THUNK rdx
	THUNK rsi
	THUNK rdi
	THUNK rbp
	THUNK r8
	THUNK r9
	THUNK r10
	THUNK r11
	THUNK r12
	THUNK r13
	THUNK r14
	THUNK r15

	/* Static calls: callers assume every caller-saved register is lost,
	 * so plain jumps to the C implementations do. */
	.globl __SCT__cond_resched
	.type __SCT__cond_resched, @function
__SCT__cond_resched:
	jmp modhost_cond_resched
	.size __SCT__cond_resched, .-__SCT__cond_resched

	.globl __SCT__preempt_schedule
	.type __SCT__preempt_schedule, @function
__SCT__preempt_schedule:
	jmp modhost_preempt_schedule
	.size __SCT__preempt_schedule, .-__SCT__preempt_schedule


	/* Paravirtualised interrupt-flag operations: only %rax may change. */
	.text
	.macro PV_THUNK name, cfunc
	.globl \name
	.type \name, @function
\name:
	pushq %rcx
	pushq %rdx
	pushq %rsi
	pushq %rdi
	pushq %r8
	pushq %r9
	pushq %r10
	pushq %r11
	subq $8, %rsp
	call \cfunc
	addq $8, %rsp
	popq %r11
	popq %r10
	popq %r9
	popq %r8
	popq %rdi
	popq %rsi
	popq %rdx
	popq %rcx
	ret
	.size \name, .-\name
	.endm
	PV_THUNK pv_save_fl_thunk, modhost_pv_save_fl
	PV_THUNK pv_restore_fl_thunk, modhost_pv_restore_fl
	PV_THUNK pv_irq_disable_thunk, modhost_pv_irq_disable
	PV_THUNK pv_irq_enable_thunk, modhost_pv_irq_enable
	.section .note.GNU-stack,"",@progbits
