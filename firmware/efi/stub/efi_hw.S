/* Machine operations of the stub, kept apart so the logic is host-testable. */
	.text
	.code64

	.globl efi_halt_forever
	.hidden efi_halt_forever
	.type efi_halt_forever, @function
efi_halt_forever:
	cli
1:	hlt
	jmp 1b
	.size efi_halt_forever, . - efi_halt_forever

	.globl efi_disable_interrupts
	.hidden efi_disable_interrupts
	.type efi_disable_interrupts, @function
efi_disable_interrupts:
	cli
	ret
	.size efi_disable_interrupts, . - efi_disable_interrupts

/* efi_jump_to_kernel(entry, boot_params): no return address is left. */
	.globl efi_jump_to_kernel
	.hidden efi_jump_to_kernel
	.type efi_jump_to_kernel, @function
efi_jump_to_kernel:
	jmp *%rdi
	.size efi_jump_to_kernel, . - efi_jump_to_kernel

	.section .note.GNU-stack, "", @progbits
