/*
 * verify_cpu: silent check that the processor can run the boot stage and
 * the kernel proper.  32-bit code for flat protected mode without paging.
 * Returns 0 (usable) or 1 in EAX with EFLAGS restored; clobbers EBX, ECX,
 * EDX and DI (DI bit 0: the AMD SSE fix-up may still be tried).
 */
#include <boot/cpu_features.h>

	.text
	.code32
	.globl verify_cpu
	.hidden verify_cpu
	.type verify_cpu, @function
verify_cpu:
	pushfl
	pushl	$0
	popfl
	xorw	%di, %di

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lfail

	cmpl	$0x68747541, %ebx	/* "Auth" */
	jne	.Lnot_amd
	cmpl	$0x69746e65, %edx	/* "enti" */
	jne	.Lnot_amd
	cmpl	$0x444d4163, %ecx	/* "cAMD" */
	jne	.Lnot_amd
	movw	$1, %di
	jmp	.Lfeatures

.Lnot_amd:
	cmpl	$0x756e6547, %ebx	/* "Genu" */
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx	/* "ineI" */
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx	/* "ntel" */
	jne	.Lfeatures
	/* Family (with extended family) above 6, or 6 with model >= 0xd:
	 * firmware may have disabled the XD bit; switch it back on. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	andl	$0x0ff00f00, %eax
	shrl	$8, %eax
	cmpl	$6, %eax
	ja	.Lxd
	jb	.Lfeatures
	movl	%ebx, %eax
	andl	$0x000f00f0, %eax
	shrl	$4, %eax
	cmpl	$0xd, %eax
	jb	.Lfeatures
.Lxd:
	movl	$MSR_IA32_MISC_ENABLE, %ecx
	rdmsr
	btrl	$2, %edx		/* bit 34: XD bit disable */
	jnc	.Lfeatures
	wrmsr

.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$(CPU_REQUIRED_1_EDX & ~CPU_SSE_BITS), %edx
	cmpl	$(CPU_REQUIRED_1_EDX & ~CPU_SSE_BITS), %edx
	jne	.Lfail

	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lfail
	movl	$0x80000001, %eax
	cpuid
	btl	$(X86_FEATURE_LM % 32), %edx
	jnc	.Lfail

.Lsse:
	movl	$1, %eax
	cpuid
	andl	$CPU_SSE_BITS, %edx
	cmpl	$CPU_SSE_BITS, %edx
	je	.Lok
	testw	$1, %di
	jz	.Lfail
	/* AMD: firmware may have disabled SSE through HWCR bit 15. */
	movl	$MSR_AMD_HWCR, %ecx
	rdmsr
	btrl	$15, %eax
	wrmsr
	xorw	%di, %di
	jmp	.Lsse

.Lok:
	xorl	%eax, %eax
	jmp	.Ldone
.Lfail:
	movl	$1, %eax
.Ldone:
	popfl
	ret
	.size verify_cpu, . - verify_cpu
	.code64
