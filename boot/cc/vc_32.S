/*
 * Stage-0 #VC handling of the 32-bit protected-mode entry: only CPUID can
 * raise #VC there (the entry looks for the C-bit), and it is answered
 * through the GHCB MSR protocol.  The part is linked at 0; each function
 * adds the run-time base it computes itself to its absolute references,
 * which is why the code sits in the entry's section.
 */
#define MSR_SEV_GHCB		0xc0010130
#define GHCB_MSR_TERM_GEN	0x100		/* reason set 0, reason 0 */
#define SVM_EXIT_CPUID		0x72
#define CODE32_SELECTOR		0x08
#define GATE32_INTERRUPT	0x8e00		/* present, DPL 0, 32-bit interrupt gate */
#define X86_TRAP_VC		29

	.section .head.text.vc32, "ax"
	.code32

/*
 * void install_vc_idt_32bit(void): gate 29 -> vc_handler_32bit, table
 * address into the descriptor, LIDT.  Keeps every register but %eax.
 */
	.globl install_vc_idt_32bit
	.type install_vc_idt_32bit, @function
install_vc_idt_32bit:
	pushl	%ecx
	pushl	%edx
	call	1f
1:	popl	%edx
	subl	$1b, %edx			/* %edx = run-time _head */
	leal	vc_handler_32bit(%edx), %eax
	movl	%eax, %ecx
	andl	$0xffff, %ecx
	orl	$(CODE32_SELECTOR << 16), %ecx
	movl	%ecx, boot_stage_idt32 + X86_TRAP_VC * 8(%edx)
	andl	$0xffff0000, %eax
	orl	$GATE32_INTERRUPT, %eax
	movl	%eax, boot_stage_idt32 + X86_TRAP_VC * 8 + 4(%edx)
	leal	boot_stage_idt32(%edx), %eax
	movl	%eax, boot_stage_idt32_desc + 2(%edx)
	lidt	boot_stage_idt32_desc(%edx)
	popl	%edx
	popl	%ecx
	ret
	.size install_vc_idt_32bit, . - install_vc_idt_32bit

/*
 * Entered through the interrupt gate with EFLAGS, CS, EIP and the exit code
 * on the stack.  CPUID's four results come one register at a time from the
 * hypervisor for the function in EAX (the MSR protocol carries no
 * subfunction, so ECX is not used); the instruction is stepped over.
 */
	.globl vc_handler_32bit
	.type vc_handler_32bit, @function
vc_handler_32bit:
	pushl	%eax
	pushl	%ebx
	pushl	%ecx
	pushl	%edx
	/* 0 edx, 4 ecx, 8 ebx, 12 eax, 16 exit code, 20 eip, 24 cs, 28 eflags */
	cmpl	$SVM_EXIT_CPUID, 16(%esp)
	jne	.Lvc32_terminate
	movl	12(%esp), %ebx			/* the CPUID function */

	xorl	%eax, %eax
	movl	%ebx, %edx
	call	sev_msr_cpuid_request
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 12(%esp)

	movl	$1, %eax
	movl	%ebx, %edx
	call	sev_msr_cpuid_request
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 8(%esp)

	movl	$2, %eax
	movl	%ebx, %edx
	call	sev_msr_cpuid_request
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 4(%esp)

	movl	$3, %eax
	movl	%ebx, %edx
	call	sev_msr_cpuid_request
	testl	%eax, %eax
	jnz	.Lvc32_terminate
	movl	%edx, 0(%esp)

	/* The answers the C-bit search relies on must say SEV is there. */
	cmpl	$0x80000000, %ebx
	jne	2f
	cmpl	$0x8000001f, 12(%esp)
	jb	.Lvc32_terminate
2:	cmpl	$0x8000001f, %ebx
	jne	3f
	testl	$2, 12(%esp)
	jz	.Lvc32_terminate
3:
	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the exit code */
	addl	$2, (%esp)			/* CPUID is 0F A2 */
	iret

.Lvc32_terminate:
	movl	$MSR_SEV_GHCB, %ecx
	movl	$GHCB_MSR_TERM_GEN, %eax
	xorl	%edx, %edx
4:	wrmsr
	.byte	0xf3, 0x0f, 0x01, 0xd9		/* VMGEXIT */
	hlt
	jmp	4b
	.size vc_handler_32bit, . - vc_handler_32bit

	/* Written in the unmoved image before the move; only gate 29 is used. */
	.section .data.boot_stage_idt32, "aw"
	.balign 8
	.globl boot_stage_idt32
boot_stage_idt32:
	.fill	32 * 8, 1, 0
	.balign 8
	.globl boot_stage_idt32_desc
boot_stage_idt32_desc:
	.word	32 * 8 - 1
	.long	0

	.code64
