/*
 * 32-bit glue of the stage-0 test: the MSR-protocol CPUID request in the
 * register convention the handler expects, answered by the test's C code,
 * and a way to enter the handler as the processor would.
 */
	.text
	.code32

/* %eax = register index, %edx = function -> %eax 0 / ~0, %edx value. */
	.globl sev_msr_cpuid_request
sev_msr_cpuid_request:
	pushl	%ecx
	subl	$4, %esp
	movl	%esp, %ecx
	pushl	%ecx
	pushl	%edx
	pushl	%eax
	call	fake_msr_cpuid
	addl	$12, %esp
	movl	(%esp), %edx
	addl	$4, %esp
	popl	%ecx
	ret

/*
 * void enter_vc32(struct vc32_frame *f): loads EAX..EDX, ESI, EDI from f,
 * pushes EFLAGS, CS, the address of a CPUID instruction and f->exit_code as
 * the processor does for #VC, and jumps to the handler.  Its IRET must land
 * two bytes further on, behind the CPUID, where the registers are stored
 * back into f.
 */
	.globl enter_vc32
	.type enter_vc32, @function
enter_vc32:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	20(%esp), %ebp
	movl	%ebp, vc32_frame_ptr
	pushfl
	pushl	%cs
	pushl	$cpuid_site
	pushl	24(%ebp)
	movl	0(%ebp), %eax
	movl	4(%ebp), %ebx
	movl	8(%ebp), %ecx
	movl	12(%ebp), %edx
	movl	16(%ebp), %esi
	movl	20(%ebp), %edi
	jmp	vc_handler_32bit
cpuid_site:
	cpuid			/* executed only if the handler did not step over it */
	pushl	%ebp
	movl	vc32_frame_ptr, %ebp
	movl	%eax, 0(%ebp)
	movl	%ebx, 4(%ebp)
	movl	%ecx, 8(%ebp)
	movl	%edx, 12(%ebp)
	movl	%esi, 16(%ebp)
	movl	%edi, 20(%ebp)
	popl	%eax
	movl	%eax, 28(%ebp)	/* %ebp as it came back */
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size enter_vc32, . - enter_vc32

	.globl cpuid_site_addr
cpuid_site_addr:
	.long	cpuid_site

	.data
vc32_frame_ptr:
	.long	0
	.section .note.GNU-stack, "", @progbits
