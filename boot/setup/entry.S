/*
 * Real-mode entry of the setup and the one routine that executes software
 * interrupts.  Both live in .entrytext, right behind the setup header, so
 * that a setup loaded with too few sectors can still report that through
 * the BIOS: nothing else of the setup may be present in memory then.
 */
	.code16
	.section ".entrytext", "ax"

	.globl	start_of_setup
	.globl	setup_start
start_of_setup:
setup_start:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* Stack: keep the loader's when SS == DS, else 1 KiB above the heap. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$_end, %dx
	testb	$0x80, 0x211		/* hdr.loadflags: heap end valid */
	jz	1f
	movw	0x224, %dx		/* hdr.heap_end_ptr */
1:	addw	$0x400, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS := DS */
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$0x5a5aaa55, setup_trailer_signature
	jne	setup_no_signature

	/* Zero the zero-initialised data, (len + 3) / 4 dwords. */
	movw	$__bss_start, %di
	movw	$_end+3, %cx
	xorl	%eax, %eax
	subw	%di, %cx
	shrw	$2, %cx
	rep; stosl

	calll	setup_main

setup_no_signature:
	/* The serial console and the port table are not set up (and perhaps
	   not even loaded): the BIOS screen is the only output. */
	movw	$setup_no_signature_msg, %si
5:	lodsb
	testb	%al, %al
	jz	7f
	cmpb	$10, %al
	jne	6f
	pushw	%ax
	movb	$13, %al
	calll	setup_bios_putc
	popw	%ax
6:	calll	setup_bios_putc
	jmp	5b
7:
	.globl	setup_halt_forever
setup_halt_forever:
	hlt
	jmp	setup_halt_forever

/* setup_bios_putc: AL = character, teletype page 0 attribute 7. */
setup_bios_putc:
	pushl	%esi
	pushl	%edi
	movzbl	%al, %edx
	subw	$44, %sp
	movw	%sp, %di
	xorl	%eax, %eax
	movw	$11, %cx
	rep; stosl
	movw	%sp, %di
	orw	$0x0e00, %dx
	movl	%edx, 28(%di)		/* eax */
	movl	$7, 16(%di)		/* ebx */
	movl	$1, 24(%di)		/* ecx */
	movw	%gs, 32(%di)
	movw	%fs, 34(%di)
	movw	%es, 36(%di)
	movw	%ds, 38(%di)
	movl	$1, 40(%di)		/* eflags: CF */
	movb	$0x10, %al
	movw	%di, %dx
	xorl	%ecx, %ecx
	calll	bios_intcall
	addw	$44, %sp
	popl	%edi
	popl	%esi
	retl

/*
 * bios_intcall(u8 int_no (AL), const bios_register_block *in (DX),
 *              bios_register_block *out (CX))
 * BIOSes are known to clobber EBP, ESI, EDI, the upper register halves,
 * segment registers, DF and IF, so the caller's state is saved here and
 * every other piece of code stays free of INT instructions.
 */
	.globl	bios_intcall
bios_intcall:
	cmpb	%al, 3f
	je	1f
	movb	%al, 3f
	jmp	1f			/* fetch the patched byte afresh */
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* Copy the input block onto the stack and load it. */
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep; movsl

	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd			/* int imm8 */
3:	.byte	0

	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal

	/* Back to the setup's own environment. */
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	movw	68(%esp), %di		/* the caller's ECX: out */
	andw	%di, %di
	jz	4f
	movw	%sp, %si
	movw	$11, %cx
	rep; movsl
4:	addw	$44, %sp

	popal
	popw	%gs
	popw	%fs
	popfl
	retl

	.section ".entrytext", "ax"
setup_no_signature_msg:
	.ascii	"\007No setup signature found...\n"
	.byte	0

	/* The last item of the initialised data: a loader that did not load
	   the whole setup leaves it out. */
	.section ".signature", "a"
	.globl	setup_trailer_signature
setup_trailer_signature:
	.long	0x5a5aaa55

	.section .note.GNU-stack,"",@progbits
