/* Entry of the test kernel proper: 64-bit mode, rsi = boot_params. */
	.section .text.tk_start, "ax"
	.globl	tk_start
tk_start:
	cli
	cld
	leaq	tk_stack_top(%rip), %rsp
	movq	%rsi, %rdi
	leaq	tk_start(%rip), %rsi
	call	tk_main
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits
