/*
 * Boot-protocol entries of the protected-mode part.
 *
 * protected_mode_entry (32-bit, at _head) builds a 4 GiB identity map and
 * enters long mode; long_mode_entry (64-bit, at _head + 0x200) copies the
 * image to the end of its init_size buffer and continues in the copy at
 * relocated_entry, which calls boot_stage_main and jumps to the kernel
 * proper.  The part is linked at 0, so a symbol's link value is its offset
 * from _head: 32-bit code adds the run-time _head in %ebp, 64-bit code is
 * RIP-relative or adds the target address.
 */
#include <boot/bootparam_offsets.h>
#include <boot/image_contract.h>

#define CODE32_SELECTOR		0x08
#define CODE64_SELECTOR		0x10
#define DATA_SELECTOR		0x18
#define TSS_SELECTOR		0x20
#define MSR_EFER		0xc0000080
#define EFER_LME_BIT		8
#define CR4_PAE			0x20
#define CR4_KEEP		0x1060	/* PAE, MCE, LA57 */
#define CR0_LONG_MODE		0x80050033
#define PTE_TABLE_USER		0x7
#define PTE_LARGE_GLOBAL	0x183

/*
 * RAM_CONTAINS64 addr, fail: jumps to fail unless addr lies in an e820 RAM
 * entry of boot_params (%r13).  No table: nothing to check against.  No
 * stack needed; clobbers rax, rcx, rdx, r9.
 */
.macro RAM_CONTAINS64 addr, fail
	movzbl	BP_E820_ENTRIES(%r13), %ecx
	testl	%ecx, %ecx
	jz	.Lram_ok\@
	movl	$E820_MAX_ENTRIES_ZEROPAGE, %eax
	cmpl	%eax, %ecx
	cmova	%eax, %ecx
	leaq	BP_E820_TABLE(%r13), %rdx
.Lram_loop\@:
	cmpl	$BP_E820_TYPE_RAM, BP_E820_ENTRY_TYPE(%rdx)
	jne	.Lram_next\@
	movq	(%rdx), %r9
	cmpq	%r9, \addr
	jb	.Lram_next\@
	addq	8(%rdx), %r9
	jc	.Lram_ok\@			/* runs to the top of the space */
	cmpq	%r9, \addr
	jb	.Lram_ok\@
.Lram_next\@:
	addq	$BP_E820_ENTRY_SIZE, %rdx
	decl	%ecx
	jnz	.Lram_loop\@
	jmp	\fail
.Lram_ok\@:
.endm

	.section .head.text, "ax"
	.code32
	.globl protected_mode_entry
	.type protected_mode_entry, @function
protected_mode_entry:
	cld
	cli
	/* boot_params.scratch serves as a one-slot stack to learn our address */
	leal	BP_SCRATCH_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$1b, %ebp			/* %ebp = run-time _head */

	leal	boot_gdt(%ebp), %eax
	movl	%eax, 2(%eax)			/* slot 0 doubles as the operand */
	lgdt	(%eax)
	movl	$DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	boot_stack_end(%ebp), %esp	/* stack of the unmoved image */
	pushl	$CODE32_SELECTOR
	leal	2f(%ebp), %eax
	pushl	%eax
	lretl
2:
	call	install_vc_idt_32bit
	call	verify_cpu
	testl	%eax, %eax
	jnz	halt_no_longmode

	/* start = _head rounded up to kernel_alignment, at least 16 MiB */
	movl	%ebp, %ebx
	movl	BP_KERNEL_ALIGNMENT(%esi), %eax
	decl	%eax
	addl	%eax, %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$KERNEL_LINK_ADDRESS, %ebx
	jae	3f
	movl	$KERNEL_LINK_ADDRESS, %ebx
3:	/* target = start + init_size - (image_end - _head) */
	movl	BP_INIT_SIZE(%esi), %edi
	addl	%ebx, %edi
	subl	$image_end, %edi
	/*
	 * Under 32-bit firmware the scratch boot_params do not describe a
	 * buffer we own: build the tables in the image's own page_table_area
	 * (the firmware loaded the whole memory image and zero-filled it).
	 * So do header values that place no copy: the 64-bit entry then runs
	 * the image where it is and the fault is reported from there.
	 */
	call	check_placement32
	jc	9f
	cmpb	$1, firmware_is_64bit(%ebp)
	je	4f
9:	movl	%ebp, %edi
4:
	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	call	get_sev_cbit_position
	xorl	%edx, %edx			/* C-bit in the high double word */
	testl	%eax, %eax
	jz	5f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$0, memory_encryption_mask(%ebp)
	movl	%edx, memory_encryption_mask+4(%ebp)
	movl	$1, cached_sev_status(%ebp)
5:
	/* Six pages at the target's page_table_area: top, level 3, 4 x level 2 */
	leal	page_table_area(%edi), %ebx
	movl	%edx, %esp			/* %esp is free: no calls below */
	movl	%ebx, %edi
	xorl	%eax, %eax
	movl	$(6 * 4096 / 4), %ecx
	rep stosl
	movl	%esp, %edx

	leal	0x1000 + PTE_TABLE_USER(%ebx), %eax
	movl	%eax, 0(%ebx)
	movl	%edx, 4(%ebx)

	leal	0x1000(%ebx), %edi
	leal	0x2000 + PTE_TABLE_USER(%ebx), %eax
	movl	$4, %ecx
6:	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$0x1000, %eax
	addl	$8, %edi
	loop	6b

	leal	0x2000(%ebx), %edi
	movl	$PTE_LARGE_GLOBAL, %eax
	movl	$2048, %ecx
7:	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$0x200000, %eax
	addl	$8, %edi
	loop	7b

	leal	boot_stack_end(%ebp), %esp
	movl	%ebx, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME_BIT, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$TSS_SELECTOR, %eax
	ltr	%ax

	call	check_cbit_32bit

	leal	long_mode_entry(%ebp), %eax
	cmpb	$1, firmware_is_64bit(%ebp)
	je	8f
	movl	mixed_mode_continuation(%ebp), %eax
	addl	%ebp, %eax
8:	pushl	$CODE64_SELECTOR
	pushl	%eax
	movl	$CR0_LONG_MODE, %eax
	movl	%eax, %cr0
	lretl
	.size protected_mode_entry, . - protected_mode_entry

	.globl halt_no_longmode
	.type halt_no_longmode, @function
halt_no_longmode:
	hlt
	jmp	halt_no_longmode
	.size halt_no_longmode, . - halt_no_longmode

	.org 0x200
	.code64
	.globl long_mode_entry
	.type long_mode_entry, @function
long_mode_entry:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* Kept across every call: %rbp _head, %rbx start, %r12 target,
	 * %r13 boot_params. */
	leaq	_head(%rip), %rbp
	movq	%rsi, %r13
	movl	BP_KERNEL_ALIGNMENT(%rsi), %eax
	leal	-1(%rax), %ecx
	testl	%eax, %ecx			/* 0 or not a power of two */
	setnz	%dl
	testl	%eax, %eax
	setz	%dh
	orb	%dh, %dl
	decl	%eax
	leaq	(%rbp, %rax), %rbx
	notq	%rax
	andq	%rax, %rbx
	movl	$KERNEL_LINK_ADDRESS, %eax
	cmpq	%rax, %rbx
	cmovbq	%rax, %rbx
	testb	%dl, %dl
	jnz	.Lbad_header
	movl	BP_INIT_SIZE(%rsi), %eax
	testl	$0xfff, %eax
	jnz	.Lbad_header
	cmpl	$image_end, %eax
	jb	.Lbad_header
	leaq	-1(%rbx, %rax), %r8
	leaq	(%rbx, %rax), %r12
	subq	$image_end, %r12
	/* The copy's first and last bytes must be RAM the e820 table names. */
	RAM_CONTAINS64 %r12, .Lbad_header
	RAM_CONTAINS64 %r8, .Lbad_header
	jmp	.Lheader_ok
.Lbad_header:
	/* Unusable placement values: stay where we were loaded, so that
	 * boot_stage_main can say which value was wrong. */
	movb	$1, boot_header_fault(%rip)
	movq	%rbp, %r12
.Lheader_ok:

	leaq	boot_stack_end(%r12), %rsp	/* the copy's stack, not copied */

	leaq	boot_gdt64(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$CODE64_SELECTOR
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	install_early_vc_idt
	movq	%r13, %rdi
	call	sev_setup

	movq	%cr4, %rax
	andl	$CR4_KEEP, %eax
	movq	%rax, %cr4

	movq	%r13, %rdi
	leaq	top_pgtable_page(%r12), %rsi
	call	configure_paging_levels

	pushq	$0
	popfq

	/* Copy [_head, bss_start) to target, top down: the areas may overlap
	 * and the target lies above.  This loop runs in the unmoved image,
	 * below the target, which the copy never overwrites. */
	movl	$bss_start, %ecx
	leaq	-8(%rbp, %rcx), %rsi
	leaq	-8(%r12, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	leaq	boot_gdt64(%r12), %rax
	leaq	boot_gdt(%r12), %rdx
	movq	%rdx, 2(%rax)
	lgdt	(%rax)

	leaq	relocated_entry(%r12), %rax
	jmp	*%rax
	.size long_mode_entry, . - long_mode_entry

	.section .text.relocated_entry, "ax"
	.code64
	.globl relocated_entry
	.type relocated_entry, @function
relocated_entry:
	/* Clears the stack in use too: nothing on it is live. */
	leaq	bss_start(%rip), %rdi
	leaq	bss_end(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	install_boot_idt
	call	sev_install_paging_hooks
	movq	%r13, %rdi
	call	init_identity_maps
	movq	%r13, %rdi
	movq	%rbx, %rsi
	call	boot_stage_main
	movq	%r13, %rsi
	jmp	*%rax
	.size relocated_entry, . - relocated_entry

/*
 * check_placement32: CF set when kernel_alignment or init_size cannot place
 * the copy (%ebx start, %edi target, %esi boot_params), or when its first
 * or last byte is not RAM.  Keeps all registers but eax, ecx and edx.
 */
	.section .head.text.placement32, "ax"
	.code32
	.type check_placement32, @function
check_placement32:
	movl	BP_KERNEL_ALIGNMENT(%esi), %eax
	testl	%eax, %eax
	jz	1f
	leal	-1(%eax), %ecx
	testl	%eax, %ecx
	jnz	1f
	movl	BP_INIT_SIZE(%esi), %eax
	testl	$0xfff, %eax
	jnz	1f
	cmpl	$image_end, %eax
	jb	1f
	addl	%ebx, %eax
	jc	1f
	movl	%edi, %eax
	call	ram_contains32
	jc	1f
	movl	BP_INIT_SIZE(%esi), %eax
	leal	-1(%ebx, %eax), %eax
	jmp	ram_contains32
1:	stc
	ret
	.size check_placement32, . - check_placement32

/* CF clear when %eax lies in an e820 RAM entry, or there is no table. */
	.type ram_contains32, @function
ram_contains32:
	pushl	%ebx
	pushl	%edi
	movzbl	BP_E820_ENTRIES(%esi), %ecx
	testl	%ecx, %ecx
	jz	3f
	cmpl	$E820_MAX_ENTRIES_ZEROPAGE, %ecx
	jbe	1f
	movl	$E820_MAX_ENTRIES_ZEROPAGE, %ecx
1:	leal	BP_E820_TABLE(%esi), %edx
2:	cmpl	$BP_E820_TYPE_RAM, BP_E820_ENTRY_TYPE(%edx)
	jne	4f
	cmpl	$0, 4(%edx)			/* starts above 4 GiB */
	jne	4f
	movl	(%edx), %ebx
	cmpl	%ebx, %eax
	jb	4f
	addl	8(%edx), %ebx			/* end, 64 bits in edi:ebx */
	movl	12(%edx), %edi
	adcl	$0, %edi
	jnz	5f
	cmpl	%ebx, %eax
	jb	5f
4:	addl	$BP_E820_ENTRY_SIZE, %edx
	decl	%ecx
	jnz	2b
	stc
	jmp	3f
5:	clc
3:	popl	%edi
	popl	%ebx
	ret
	.size ram_contains32, . - ram_contains32

	/* Initialised data: the copy carries what the entries wrote here. */
	.section .data.boot_gdt, "aw"
	.balign 16
	.globl boot_gdt64
boot_gdt64:
	.word	boot_gdt_end - boot_gdt - 1
	.quad	boot_gdt - boot_gdt64		/* plus its own address at run time */
	.fill	6, 1, 0
	.globl boot_gdt
boot_gdt:
	.word	boot_gdt_end - boot_gdt - 1	/* slot 0: operand of the 32-bit load */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff		/* 0x08 32-bit code */
	.quad	0x00af9a000000ffff		/* 0x10 64-bit code */
	.quad	0x00cf92000000ffff		/* 0x18 data */
	.quad	0x0080890000000000		/* 0x20 task-state segment */
	.quad	0				/* 0x28 its upper half */
boot_gdt_end:

	/*
	 * 1 unless the UEFI stub's 32-bit entry ran (and cleared it); that entry
	 * also leaves here, as an offset from _head, where its mixed-mode path
	 * continues in long mode.
	 */
	.section .data.firmware_mode, "aw"
	.balign 4
	.globl mixed_mode_continuation
	.hidden mixed_mode_continuation
mixed_mode_continuation:
	.long	0
	.globl firmware_is_64bit
	.hidden firmware_is_64bit
firmware_is_64bit:
	.byte	1

	.section .note.GNU-stack, "", @progbits
