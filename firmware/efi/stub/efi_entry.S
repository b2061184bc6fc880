/*
 * Firmware-facing entries of the stub: the 64-bit PE entry, the 32-bit PE
 * entry named by .compat, the 32-bit and 64-bit handover entries and the
 * mixed-mode path that takes 32-bit firmware into long mode and back to the
 * stub.  Everything is position independent: 32-bit code finds image
 * addresses from a call/pop of its own address.
 */

#include <boot/bootparam_offsets.h>

#define FW_GDT 0
#define FW_IDT 10
#define FW_CS 20
#define FW_DS 22
#define FW_ESP 24
#define FW_HANDLE 28
#define FW_SYSTAB 32
#define FW_BP 36

	.section .data.efi_fwstate, "aw"
	.balign 8
	.globl saved_firmware_state
	.hidden saved_firmware_state
saved_firmware_state:
	.fill 10, 1, 0		/* firmware GDT: 6-byte descriptor + 4 zero bytes */
	.fill 10, 1, 0		/* firmware IDT, same form */
	.word 0			/* code selector */
	.word 0			/* data selector */
	.long 0			/* stack pointer at the 32-bit entry */
	.long 0			/* image handle */
	.long 0			/* system table */
	.long 0			/* boot parameters (32-bit handover only) */

	.text

/* efi_status_t pe_entry(handle, system_table): Microsoft x64 convention. */
	.code64
	.globl pe_entry
	.hidden pe_entry
	.type pe_entry, @function
pe_entry:
	movq %rcx, %rdi
	movq %rdx, %rsi
	andq $~15, %rsp
	call pe_entry_body
1:	hlt
	jmp 1b
	.size pe_entry, . - pe_entry

/* Reached by the far return of protected_mode_entry under 32-bit firmware. */
	.globl mixed_mode_startup
	.hidden mixed_mode_startup
	.type mixed_mode_startup, @function
mixed_mode_startup:
	movl saved_firmware_state+FW_HANDLE(%rip), %edi
	movl saved_firmware_state+FW_SYSTAB(%rip), %esi
	movl saved_firmware_state+FW_BP(%rip), %edx
	movl saved_firmware_state+FW_ESP(%rip), %eax
	andl $~7, %eax
	movq %rax, %rsp
	testl %edx, %edx
	jz 1f
	jmp efi_stub_entry
1:	movq %rdi, %rcx
	movq %rsi, %rdx
	subq $40, %rsp
	jmp pe_entry
	.size mixed_mode_startup, . - mixed_mode_startup

/* Body of the 64-bit handover entry: System V (handle, systab, bp). */
	.type handover_entry64_body, @function
handover_entry64_body:
	pushq %rdi
	pushq %rsi
	pushq %rdx
	leaq bss_start(%rip), %rdi
	leaq bss_end(%rip), %rdx
	subq %rdi, %rdx
	xorl %esi, %esi
	call memset
	popq %rdx
	popq %rsi
	popq %rdi
	andq $~15, %rsp		/* firmware calls expect the x64 stack alignment */
	call efi_stub_entry
1:	hlt
	jmp 1b
	.size handover_entry64_body, . - handover_entry64_body

/* u32 pe_entry32(handle, system_table): 32-bit C convention. */
	.code32
	.globl pe_entry32
	.hidden pe_entry32
	.type pe_entry32, @function
pe_entry32:
	pushl %ebx
	pushl %edi
	call verify_cpu
	popl %edi
	popl %ebx
	testl %eax, %eax
	jz 1f
	movl $0x80000003, %eax
	ret
1:	movl 4(%esp), %ecx
	movl 8(%esp), %edx
	jmp mixed_mode_entry32
	.size pe_entry32, . - pe_entry32

/* Common 32-bit path: ECX = image handle, EDX = system table. */
	.type mixed_mode_entry32, @function
mixed_mode_entry32:
	call 1f
1:	popl %ebp
	sgdtl (saved_firmware_state + FW_GDT - 1b)(%ebp)
	movw %cs, (saved_firmware_state + FW_CS - 1b)(%ebp)
	movw %ds, (saved_firmware_state + FW_DS - 1b)(%ebp)
	sidtl (saved_firmware_state + FW_IDT - 1b)(%ebp)
	movl %esp, (saved_firmware_state + FW_ESP - 1b)(%ebp)
	movl %ecx, (saved_firmware_state + FW_HANDLE - 1b)(%ebp)
	movl %edx, (saved_firmware_state + FW_SYSTAB - 1b)(%ebp)
	movb $0, (firmware_is_64bit - 1b)(%ebp)
	/* Where protected_mode_entry continues under this firmware. */
	leal (mixed_mode_startup - 1b)(%ebp), %eax
	leal (_head - 1b)(%ebp), %ecx
	subl %ecx, %eax
	movl %eax, (mixed_mode_continuation - 1b)(%ebp)

	/* Scratch boot parameters: only what protected_mode_entry reads. */
	subl $4096, %esp
	movl $0x1000, BP_KERNEL_ALIGNMENT(%esp)
	leal (image_end - 1b)(%ebp), %eax
	leal (_head - 1b)(%ebp), %ecx
	subl %ecx, %eax
	movl %eax, BP_INIT_SIZE(%esp)

	movl %cr0, %eax
	btrl $31, %eax
	movl %eax, %cr0
	movl %esp, %esi
	jmp protected_mode_entry
	.size mixed_mode_entry32, . - mixed_mode_entry32

/*
 * handover_entry32(handle, system_table, boot_params) at hdr.handover_offset,
 * handover_entry64 exactly 512 bytes later.
 */
	.section .text.efi_handover, "ax"
	.code32
	.globl handover_entry32
	.hidden handover_entry32
	.type handover_entry32, @function
handover_entry32:
	cld
	call 1f
1:	popl %ebp
	leal (bss_start - 1b)(%ebp), %edi
	leal (bss_end - 1b)(%ebp), %ecx
	subl %edi, %ecx
	movl %ecx, %ebx
	shrl $2, %ecx
	xorl %eax, %eax
	rep stosl
	movl %ebx, %ecx
	andl $3, %ecx
	rep stosb
	addl $4, %esp		/* the return address */
	popl %ecx		/* handle */
	popl %edx		/* system table */
	popl %eax		/* boot parameters */
	movl %eax, (saved_firmware_state + FW_BP - 1b)(%ebp)
	jmp mixed_mode_entry32
	.size handover_entry32, . - handover_entry32

	.org 0x200
	.code64
	.globl handover_entry64
	.hidden handover_entry64
	.type handover_entry64, @function
handover_entry64:
	jmp handover_entry64_body
	.size handover_entry64, . - handover_entry64

	.section .note.GNU-stack, "", @progbits
