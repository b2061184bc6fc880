// Attributes of the kernel proper's text: read-only and executable through
// the memory-attribute protocol, or at least executable through the DXE
// memory-space services.
#include <boot/efi_protocols.h>

extern "C" {

static efi_status_t dxe_call(unsigned k, unsigned nargs, const efi_arg *args)
{
	return firmware_call(efi_read_field(stub_dxe_services, efi_services_method(k)), nargs, args);
}

efi_status_t protect_kernel_text_range(u64 start, u64 size)
{
	u64 rstart = start & ~0xfffull;
	u64 rend = BOOT_ALIGN_UP(start + size, 4096ull);
	efi_status_t status;

	if (stub_memory_attribute_protocol) {
		const efi_arg set[] = { efi_u64(rstart), efi_u64(rend - rstart), efi_u64(EFI_MEMORY_RO) };
		status = efi_protocol_call(stub_memory_attribute_protocol, EFI_MEMATTR_SET, 3, set);
		if (status != EFI_SUCCESS) {
			stub_printk(STUB_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
			return status;
		}
		stub_undo_read_only(rstart, rend - rstart);
		const efi_arg clr[] = { efi_u64(rstart), efi_u64(rend - rstart), efi_u64(EFI_MEMORY_XP) };
		status = efi_protocol_call(stub_memory_attribute_protocol, EFI_MEMATTR_CLEAR, 3, clr);
		if (status != EFI_SUCCESS) {
			stub_printk(STUB_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
			return status;
		}
		return EFI_SUCCESS;
	}

	if (!stub_dxe_services)
		return EFI_SUCCESS;

	// GCD descriptor: base, length, capabilities, attributes, type at 32,
	// then two handles (56 bytes at most).
	u64 desc[7];
	for (u64 addr = start; addr < start + size;) {
		const efi_arg get[] = { efi_u64(addr), efi_w(desc) };
		if (dxe_call(EFI_DXE_GET_MEMORY_SPACE_DESCRIPTOR, 2, get) != EFI_SUCCESS)
			break;
		u64 base = desc[0], end = desc[0] + desc[1];
		u32 type = (u32)desc[4];
		if (type == EFI_GCD_MEMORY_TYPE_SYSTEM && (desc[3] & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
			u64 from = base > rstart ? base : rstart;
			u64 to = end < rend ? end : rend;
			const efi_arg attr[] = { efi_u64(from), efi_u64(to - from), efi_u64(EFI_MEMORY_WB) };
			status = dxe_call(EFI_DXE_SET_MEMORY_SPACE_ATTRIBUTES, 3, attr);
			if (status != EFI_SUCCESS) {
				stub_printk(STUB_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
					    (unsigned long)from, (unsigned long)to, (unsigned long)status);
				break;
			}
		}
		// A descriptor that does not end past the address would repeat forever.
		if (end <= addr)
			break;
		addr = end;
	}
	return EFI_SUCCESS;
}

} /* extern "C" */
