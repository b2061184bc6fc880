/*
 * SEV code of the 32-bit protected-mode entry: the C-bit position, the
 * C-bit check of the new page tables and the MSR-protocol CPUID request of
 * the stage-0 #VC handler.  Flat 32-bit mode, paging off.  These keep
 * %ebx, %esi, %edi and %ebp.  The part is linked at 0 and these absolute
 * references add the run-time base that each function computes itself,
 * which is why the code sits in the entry's section.
 */
#define MSR_SEV_GHCB	0xc0010130
#define MSR_SEV_STATUS	0xc0010131

	.section .head.text.sev32, "ax"
	.code32

/* u32 get_sev_cbit_position(void): 0 without SEV. */
	.globl get_sev_cbit_position
	.type get_sev_cbit_position, @function
get_sev_cbit_position:
	pushl	%ebx
	/* The CPUID leaves first: the status MSR exists only with SEV. */
	movl	$0x80000000, %eax
	xorl	%ecx, %ecx
	cpuid
	cmpl	$0x8000001f, %eax
	jb	1f
	movl	$0x8000001f, %eax
	xorl	%ecx, %ecx
	cpuid
	btl	$1, %eax
	jnc	1f
	movl	$MSR_SEV_STATUS, %ecx
	rdmsr
	btl	$0, %eax
	jnc	1f
	movl	$0x8000001f, %eax
	xorl	%ecx, %ecx
	cpuid
	movl	%ebx, %eax
	andl	$0x3f, %eax
	popl	%ebx
	ret
1:	xorl	%eax, %eax
	popl	%ebx
	ret
	.size get_sev_cbit_position, . - get_sev_cbit_position

/*
 * void check_cbit_32bit(void): CR3 holds the new tables (with the C-bit),
 * EFER.LME is set, paging is off.  A random word written now must read back
 * unchanged through the new tables, else the hypervisor lied about the
 * C-bit: halt.
 */
	.globl check_cbit_32bit
	.type check_cbit_32bit, @function
check_cbit_32bit:
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	1f
1:	popl	%edi
	subl	$1b, %edi			/* %edi = run-time _head */
	cmpl	$0, cached_sev_status(%edi)
	je	4f
2:	rdrand	%eax
	jnc	2b
3:	rdrand	%ebx
	jnc	3b
	movl	%eax, cbit_probe_word(%edi)
	movl	%ebx, cbit_probe_word+4(%edi)
	movl	%cr0, %esi
	movl	$0x80000001, %ecx		/* PG | PE */
	movl	%ecx, %cr0
	cmpl	%eax, cbit_probe_word(%edi)
	jne	5f
	cmpl	%ebx, cbit_probe_word+4(%edi)
	jne	5f
	movl	%esi, %cr0
4:	popl	%edi
	popl	%esi
	popl	%ebx
	ret
5:	hlt
	jmp	5b
	.size check_cbit_32bit, . - check_cbit_32bit

/*
 * sev_msr_cpuid_request: %eax = register index (0 EAX .. 3 EDX), %edx =
 * CPUID function.  Returns %eax = 0 with the value in %edx, or %eax = ~0 on
 * a bad response.  Keeps every other register.
 */
	.globl sev_msr_cpuid_request
	.type sev_msr_cpuid_request, @function
sev_msr_cpuid_request:
	pushl	%ecx
	shll	$30, %eax
	orl	$0x004, %eax
	movl	$MSR_SEV_GHCB, %ecx
	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9		/* VMGEXIT */
	rdmsr
	testl	$0x3ffff000, %eax
	jnz	1f
	andl	$0xfff, %eax
	cmpl	$0x005, %eax
	jne	1f
	xorl	%eax, %eax
	popl	%ecx
	ret
1:	movl	$-1, %eax
	popl	%ecx
	ret
	.size sev_msr_cpuid_request, . - sev_msr_cpuid_request

#ifdef __x86_64__
	.code64
#endif
