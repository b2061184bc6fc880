/*
 * The last steps into 32-bit protected mode, and the call of a loader's
 * real-mode switch hook.
 */
	.code16
	.text

/*
 * setup_enter_protected_mode(u32 entry (EAX), u32 boot_params linear (EDX))
 * The setup is linked at offset 0 of its segment, so the far jump's offset
 * becomes linear by adding CS * 16 to it at run time.
 */
	.globl	setup_enter_protected_mode
setup_enter_protected_mode:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, 2f
	jmp	1f			/* fetch the patched jump afresh */
1:
	movw	$0x18, %cx
	movw	$0x20, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0

	.byte	0x66, 0xea		/* ljmpl $0x10, $setup_in_pm32 */
2:	.long	setup_in_pm32
	.word	0x10

	.code32
setup_in_pm32:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp		/* the stack pointer becomes linear */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.code16
/*
 * setup_call_realmode_hook(u32 far pointer (EAX)): offset in the low half,
 * segment in the high half.  The hook may change anything, so every
 * register and segment is kept around it.
 */
	.globl	setup_call_realmode_hook
setup_call_realmode_hook:
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushl	%eax			/* the far pointer, on the stack */
	movw	%sp, %bp
	lcallw	*(%bp)
	addw	$4, %sp
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	cld
	retl

	.section .note.GNU-stack,"",@progbits
