/*
 * The stage-0 #VC hook of the protected-mode entry as it behaves without
 * SEV-ES: no #VC table.  Weak: the confidential-guest code replaces it.
 */
	.text
	.code32
	.weak install_vc_idt_32bit
	.type install_vc_idt_32bit, @function
install_vc_idt_32bit:
	ret
	.code64
