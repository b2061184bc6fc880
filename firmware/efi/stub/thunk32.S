/*
 * u32 firmware_call_thunk32(u32 func, u32 a1, ..., u32 a8)
 *
 * Calls a 32-bit firmware function from long mode: drop to the firmware's
 * flat 32-bit protected mode without paging for the duration of the call,
 * then come back through the stub's own descriptor tables.  The current
 * stack (the firmware stack in mixed mode) lies below 4 GiB.
 */

#define FW_GDT 0
#define FW_IDT 10
#define FW_CS 20
#define FW_DS 22
#define CODE64_SELECTOR 0x10
#define MSR_EFER 0xc0000080

	.text
	.code64
	.globl firmware_call_thunk32
	.hidden firmware_call_thunk32
	.type firmware_call_thunk32, @function
firmware_call_thunk32:
	pushq %rbp
	pushq %rbx
	movl %ds, %eax
	pushq %rax
	movl %es, %eax
	pushq %rax
	movl %ss, %eax
	pushq %rax

	/* 64-byte frame: eight argument slots, then the GDT and IDT save area. */
	subq $64, %rsp
	movl %esi, 0(%rsp)
	movl %edx, 4(%rsp)
	movl %ecx, 8(%rsp)
	movl %r8d, 12(%rsp)
	movl %r9d, 16(%rsp)
	movl 112(%rsp), %eax	/* a6..a8: above 5 saved words, the return address */
	movl %eax, 20(%rsp)
	movl 120(%rsp), %eax
	movl %eax, 24(%rsp)
	movl 128(%rsp), %eax
	movl %eax, 28(%rsp)
	leaq 32(%rsp), %rbx
	sgdt (%rbx)
	sidt 16(%rbx)

	leaq 2f(%rip), %rbp
	lidt saved_firmware_state+FW_IDT(%rip)
	lgdt saved_firmware_state+FW_GDT(%rip)
	movzwl saved_firmware_state+FW_DS(%rip), %edx
	movzwl saved_firmware_state+FW_CS(%rip), %eax
	pushq %rax
	leaq 1f(%rip), %rax
	pushq %rax
	lretq

	.code32
1:	movl %edx, %ds
	movl %edx, %es
	movl %edx, %fs
	movl %edx, %gs
	movl %edx, %ss
	movl %cr3, %eax
	movl %eax, %cr3
	movl %cr0, %eax
	btrl $31, %eax
	movl %eax, %cr0
	movl $MSR_EFER, %ecx
	rdmsr
	btrl $8, %eax
	wrmsr

	call *%edi
	movl %eax, %edi

	cli
	lidtl 16(%ebx)
	lgdtl (%ebx)
	movl %cr4, %eax
	btsl $5, %eax
	movl %eax, %cr4
	movl %cr3, %eax
	movl %eax, %cr3
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $8, %eax
	wrmsr
	xorl %eax, %eax
	lldt %ax
	pushl $CODE64_SELECTOR
	pushl %ebp
	movl %cr0, %eax
	btsl $31, %eax
	movl %eax, %cr0
	lret

	.code64
2:	addq $64, %rsp
	movl %edi, %eax
	popq %rcx
	movl %ecx, %ss
	popq %rcx
	movl %ecx, %es
	popq %rcx
	movl %ecx, %ds
	xorl %ecx, %ecx
	movl %ecx, %fs
	movl %ecx, %gs
	popq %rbx
	popq %rbp
	ret
	.size firmware_call_thunk32, . - firmware_call_thunk32

	.section .note.GNU-stack, "", @progbits
