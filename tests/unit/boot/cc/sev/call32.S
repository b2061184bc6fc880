/*
 * void call_guarded(struct call32 *c): calls c->fn with %eax = c->eax,
 * %edx = c->edx and marker values in %ecx, %ebx, %esi, %edi and %ebp, then
 * records %eax, %ecx, %edx and a mask of the markers the callee lost
 * (1 ebx, 2 esi, 4 edi, 8 ebp).  Layout: fn, eax, edx, ecx_out, lost,
 * eax_out, edx_out.
 */
	.text
	.globl call_guarded
	.type call_guarded, @function
call_guarded:
	movl	4(%esp), %eax
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	%eax
	movl	8(%eax), %edx
	pushl	0(%eax)
	movl	4(%eax), %eax
	movl	$0x55555555, %ecx
	movl	$0x11111111, %ebx
	movl	$0x22222222, %esi
	movl	$0x33333333, %edi
	movl	$0x44444444, %ebp
	call	*(%esp)
	addl	$4, %esp
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	xorl	%eax, %eax
	cmpl	$0x11111111, %ebx
	je	1f
	orl	$1, %eax
1:	cmpl	$0x22222222, %esi
	je	2f
	orl	$2, %eax
2:	cmpl	$0x33333333, %edi
	je	3f
	orl	$4, %eax
3:	cmpl	$0x44444444, %ebp
	je	4f
	orl	$8, %eax
4:	movl	12(%esp), %ebx
	movl	%eax, 16(%ebx)
	popl	%edx
	movl	%edx, 24(%ebx)
	popl	%ecx
	movl	%ecx, 12(%ebx)
	popl	%eax
	movl	%eax, 20(%ebx)
	addl	$4, %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size call_guarded, . - call_guarded
	.section .note.GNU-stack, "", @progbits
