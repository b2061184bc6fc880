/*
 * Memory copies of the setup.  The compiler assumes DS = ES = SS, so the
 * copies that reach another segment are done here, where DS or ES can be
 * switched for the length of one rep movs.  Arguments in EAX, EDX, ECX.
 */
	.code16
	.text

/* void *memcpy(void *dst, const void *src, size_t n): forward, dwords first. */
	.globl	memcpy
memcpy:
	pushw	%si
	pushw	%di
	movw	%ax, %di
	movw	%dx, %si
	pushw	%cx
	shrw	$2, %cx
	rep; movsl
	popw	%cx
	andw	$3, %cx
	rep; movsb
	popw	%di
	popw	%si
	retl

/* void *memset(void *dst, int c, size_t n) */
	.globl	memset
memset:
	pushl	%eax
	pushw	%di
	movw	%ax, %di
	movzbl	%dl, %eax
	imull	$0x01010101, %eax
	pushw	%cx
	shrw	$2, %cx
	rep; stosl
	popw	%cx
	andw	$3, %cx
	rep; stosb
	popw	%di
	popl	%eax
	retl

/* void far_copy_in(void *dst, u32 src_off, size_t n): dst <- FS:src_off */
	.globl	far_copy_in
far_copy_in:
	pushw	%ds
	pushw	%fs
	popw	%ds
	calll	memcpy
	popw	%ds
	retl

/* void far_copy_out(u32 dst_off, const void *src, size_t n): FS:dst_off <- src */
	.globl	far_copy_out
far_copy_out:
	pushw	%es
	pushw	%fs
	popw	%es
	calll	memcpy
	popw	%es
	retl

	.section .note.GNU-stack,"",@progbits
