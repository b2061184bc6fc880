/*
 * Multiboot entry of the 32-bit test loader, for processors without long
 * mode: loader_main runs in flat protected mode without paging and only
 * the image's 32-bit entry is offered.
 */
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00010003

	.section .multiboot, "a"
	.align 4
mb_header:
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)
	.long mb_header, __load_start, __load_end, __bss_end, mb_entry

	.section .text.entry, "ax"
	.code32
	.globl mb_entry
mb_entry:
	cli
	cld
	movl	$stack_top, %esp
	lgdt	loader_gdt_desc
	ljmp	$0x08, $1f
1:	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	pushl	%ebx
	call	loader_main
2:	hlt
	jmp	2b

	.globl enter_image
enter_image:
	cli
	movl	tramp_bp, %esi
	movl	tramp_entry, %eax
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%eax

	.data
	.align 16
loader_gdt:
	.quad 0
	.quad 0x00cf9a000000ffff	/* 0x08 32-bit code */
	.quad 0x00af9a000000ffff	/* 0x10 64-bit code (unused) */
	.quad 0x00cf92000000ffff	/* 0x18 data */
loader_gdt_end:
loader_gdt_desc:
	.word loader_gdt_end - loader_gdt - 1
	.long loader_gdt

	.bss
	.align 16
	.skip 16384
stack_top:

	.section .note.GNU-stack, "", @progbits
