/*
 * 32-bit confidential-guest hooks of the protected-mode entry as they
 * behave without SEV: no #VC table, no C-bit, nothing to check.  Weak: the
 * confidential-guest code replaces them.
 */
	.text
	.code32
	.weak install_vc_idt_32bit
	.type install_vc_idt_32bit, @function
install_vc_idt_32bit:
	ret

	.weak get_sev_cbit_position
	.type get_sev_cbit_position, @function
get_sev_cbit_position:
	xorl	%eax, %eax
	ret

	.weak check_cbit_32bit
	.type check_cbit_32bit, @function
check_cbit_32bit:
	ret
	.code64
