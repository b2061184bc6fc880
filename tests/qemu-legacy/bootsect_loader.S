/*
 * A small real-mode boot loader for the setup's less common hand-overs,
 * booted by SeaBIOS from a raw disk: it loads the setup (LBA 1..40) at
 * 0x20000 and the protected-mode stand-in (LBA 41..48) at 0x100000, then
 * enters the setup the way an old loader may: SS != DS, no heap flag,
 * the command line by cl_magic/cl_offset inside the setup segment, a
 * realmode_swtch hook, and the A20 line switched off.
 */
	.code16
	.text
	.globl	_start
_start:
	cli
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$0x7c00, %sp
	sti
	cld
	movb	%dl, drive

	/* setup: 40 sectors to 0x2000:0 */
	movw	$40, dap_count
	movw	$0x2000, dap_seg
	movl	$1, dap_lba
	call	read
	/* stand-in: 8 sectors to 0x1000:0, then block-move to 0x100000 */
	movw	$8, dap_count
	movw	$0x1000, dap_seg
	movl	$41, dap_lba
	call	read
	movw	$move_gdt, %si
	movw	$2048, %cx		/* words */
	movb	$0x87, %ah
	int	$0x15
	jc	fail

	/* Loader fields in the setup header (segment 0x2000). */
	movw	$0x2000, %ax
	movw	%ax, %es
	movb	$0xff, %es:0x210	/* type_of_loader: undefined */
	andb	$0x7f, %es:0x211	/* no heap ... */
	movw	cfg_heap_end, %ax	/* ... unless the scenario patched one in */
	testw	%ax, %ax
	jz	1f
	orb	$0x80, %es:0x211
	movw	%ax, %es:0x224
1:
	movl	$0, %es:0x228		/* no cmd_line_ptr: old protocol */
	movw	$0xa33f, %es:0x20
	movw	$0x7800, %es:0x22	/* below setup_move_size: in DS */
	movw	$cmdline, %si
	movw	$0x7800, %di
	movw	$cmdline_end - cmdline, %cx
	rep; movsb
	movw	$hook, %es:0x208	/* realmode_swtch = 0000:hook */
	movw	$0, %es:0x20a
	movb	$0, 0x7e00		/* hook marker */

	/* Optionally put a BIOS in front of INT 15h that clobbers what real
	   BIOSes are known to clobber. */
	cmpb	$0, cfg_clobber
	je	2f
	movl	0x15 * 4, %eax
	movl	%eax, orig_int15
	movw	$clobber_int15, 0x15 * 4
	movw	$0, 0x15 * 4 + 2
2:
	/* A20 off through the fast gate. */
	inb	$0x92, %al
	andb	$0xfc, %al
	outb	%al, $0x92

	cli
	movw	$0x2000, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	$0x3000, %ax
	movw	%ax, %ss
	movw	$0xfff0, %sp
	sti
	ljmp	$0x2020, $0

read:
	movw	$dap, %si
	movb	drive, %dl
	movb	$0x42, %ah
	int	$0x13
	jc	fail
	ret

fail:
	hlt
	jmp	fail

/* realmode_swtch: mask interrupts and NMI as the setup would, leave a mark. */
hook:
	cli
	pushw	%ds
	xorw	%ax, %ax
	movw	%ax, %ds
	movb	$0x5a, 0x7e00
	popw	%ds
	movb	$0x80, %al
	outb	%al, $0x70
	lret

/* Chains to the real handler, then trashes EBP, ESI, EDI, ES, FS and GS,
   sets DF and returns with interrupts off. */
clobber_int15:
	pushf
	lcall	*%cs:orig_int15
	movl	$0xdeadbeef, %ebp
	movl	$0xdeadbeef, %esi
	movl	$0xdeadbeef, %edi
	pushw	$0x1234
	popw	%es
	pushw	$0x5678
	popw	%fs
	pushw	$0x9abc
	popw	%gs
	std
	lret	$2			/* keep the flags the BIOS returned, and DF */

	.balign	4
orig_int15:
	.long	0
dap:
	.byte	0x10, 0
dap_count:
	.word	0
	.word	0
dap_seg:
	.word	0
dap_lba:
	.long	0, 0

move_gdt:
	.quad	0, 0
	.word	0xffff			/* source: 0x10000 */
	.byte	0x00, 0x00, 0x01
	.byte	0x93
	.word	0
	.word	0xffff			/* destination: 0x100000 */
	.byte	0x00, 0x00, 0x10
	.byte	0x93
	.word	0
	.quad	0, 0

drive:
	.byte	0x80
cmdline:
	.asciz	"earlyprintk=serial,ttyS0,115200 debug"
cmdline_end:

	/* Patched by the scenario driver: heap_end_ptr to announce, 0 = none. */
	.org	0x1f0
cfg_heap_end:
	.word	0
cfg_clobber:
	.byte	0

	.org	510
	.word	0xaa55

	.section .note.GNU-stack,"",@progbits
