/*
 * Multiboot entry of the 64-bit test loader: identity-maps 0..16 GiB with
 * 2 MiB pages, enters long mode and calls loader_main(multiboot info).
 * enter_image leaves long mode again for the image's 32-bit entry, or
 * re-enters it on the tables (4- or 5-level) that loader_main prepared.
 */
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x00010003
#define MAP_GIB 16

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
	movl	%ebx, mb_info
	movl	$stack_top, %esp

	/* pml4[0] -> pdpt, pdpt[i] -> pd + i pages, pd entries 2 MiB leaves */
	movl	$loader_pml4, %edi
	movl	$loader_pdpt, %eax
	orl	$3, %eax
	movl	%eax, (%edi)
	movl	$loader_pdpt, %edi
	movl	$loader_pd, %eax
	orl	$3, %eax
	movl	$MAP_GIB, %ecx
1:	movl	%eax, (%edi)
	addl	$8, %edi
	addl	$0x1000, %eax
	loop	1b
	movl	$loader_pd, %edi
	xorl	%eax, %eax		/* low half of the address */
	xorl	%edx, %edx		/* high half */
	movl	$(MAP_GIB * 512), %ecx
2:	movl	%eax, %ebx
	orl	$0x83, %ebx
	movl	%ebx, (%edi)
	movl	%edx, 4(%edi)
	addl	$8, %edi
	addl	$0x200000, %eax
	adcl	$0, %edx
	loop	2b

	movl	%cr4, %eax
	orl	$0x20, %eax
	movl	%eax, %cr4
	movl	$loader_pml4, %eax
	movl	%eax, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax
	wrmsr
	lgdt	loader_gdt_desc
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x10, $long64

	.code64
long64:
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movq	$stack_top, %rsp
	movl	mb_info(%rip), %edi
	call	loader_main
3:	hlt
	jmp	3b

/* enter_image: uses tramp_* set by loader_main; never returns. */
	.globl enter_image
enter_image:
	cli
	pushq	$0x08
	leaq	compat32(%rip), %rax
	pushq	%rax
	lretq

	.code32
compat32:
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%cr0, %eax
	andl	$0x7fffffff, %eax
	movl	%eax, %cr0		/* paging off: long mode inactive */
	cmpl	$32, tramp_mode
	jne	4f
	movl	$0xc0000080, %ecx
	rdmsr
	andl	$~0x100, %eax
	wrmsr
	xorl	%eax, %eax
	movl	%eax, %cr4
	movl	tramp_bp, %esi
	movl	tramp_entry, %eax
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%eax
4:	movl	tramp_cr4, %eax
	movl	%eax, %cr4
	movl	tramp_cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	orl	$0x80000000, %eax
	movl	%eax, %cr0
	ljmp	$0x10, $entry64

	.code64
entry64:
	movq	tramp_bp(%rip), %rsi
	movq	tramp_entry(%rip), %rax
	movq	$stack_top, %rsp
	jmp	*%rax

	.data
	.align 16
loader_gdt:
	.quad 0
	.quad 0x00cf9a000000ffff	/* 0x08 32-bit code */
	.quad 0x00af9a000000ffff	/* 0x10 64-bit code */
	.quad 0x00cf92000000ffff	/* 0x18 data */
loader_gdt_end:
loader_gdt_desc:
	.word loader_gdt_end - loader_gdt - 1
	.long loader_gdt
mb_info:
	.long 0

	.bss
	.align 4096
loader_pml4:	.skip 4096
loader_pdpt:	.skip 4096
loader_pd:	.skip 4096 * MAP_GIB
	.skip 16384
stack_top:

	.section .note.GNU-stack, "", @progbits
