// The firmware-call layer: every firmware service of the stub goes through
// firmware_call, which calls 64-bit firmware directly and 32-bit firmware
// through the mode-switching thunk.
#include <boot/efi.h>
#include <boot/string.h>

extern "C" {

// Base of every table lookup here, so it must be set before any service is called. A wrapper tags
// each argument with its width, efi_bs_call, efi_rt_call or efi_protocol_call finds the function
// pointer in the matching table, and firmware_call passes the arguments in the firmware's own word
// size. Results come back as efi_status_t in both cases, so callers need not know which firmware
// they run on.
u64 stub_system_table;

// Reads a full firmware word, 8 or 4 bytes, and zero-extends the short one. A field that is 32
// bits wide in both layouts needs its own read, or its neighbour ends up in the upper half.
u64 efi_read_field(u64 table, efi_field f)
{
	if (firmware_is_64bit)
		return *(const u64 *)(uintptr_t)(table + f.off64);
	return *(const u32 *)(uintptr_t)(table + f.off32);
}

u64 efi_systab_field(efi_field f)
{
	return efi_read_field(stub_system_table, f);
}

typedef efi_status_t(EFIAPI *efi_fn10_t)(u64, u64, u64, u64, u64, u64, u64, u64, u64, u64);

efi_status_t firmware_call(u64 func, unsigned nargs, const efi_arg *args)
{
	if (firmware_is_64bit) {
		u64 a[10] = {};
		for (unsigned i = 0; i < nargs && i < 10; i++)
			a[i] = args[i].v;
		efi_fn10_t fn = (efi_fn10_t)(uintptr_t)func;
		// Ten arguments are passed whatever the function takes; in the EFIAPI convention the
		// caller owns the argument stack, so surplus zeros are ignored.
		return fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
	}

	// Counts 32-bit stack slots, not arguments, since one argument may take two. Whatever does not
	// fit in eight slots is dropped.
	u32 s[8] = {};
	unsigned n = 0;
	for (unsigned i = 0; i < nargs && n < 8; i++) {
		u64 v = args[i].v;
		switch (args[i].kind) {
		case EFI_ARG_U64:
			// A 64-bit value goes low half first: 0x123456000 becomes 0x23456000, then 0x1.
			s[n++] = (u32)v;
			if (n < 8)
				s[n++] = (u32)(v >> 32);
			break;
		case EFI_ARG_STATUS:
			// Folds the error bit from bit 63 into bit 31 and keeps the code: 0x8000000000000005
			// becomes 0x80000005.
			s[n++] = (u32)v | (u32)(v >> 32);
			break;
		case EFI_ARG_OUTW:
			// The firmware writes 4 bytes where the stub reads 8.
			if (v)
				((u32 *)(uintptr_t)v)[1] = 0;
			s[n++] = (u32)v;
			break;
		default:
			// Pointers and word-sized values lose their upper half here, so buffers given to
			// 32-bit firmware must lie below 4 GiB.
			s[n++] = (u32)v;
			break;
		}
	}
	u32 r = firmware_call_thunk32((u32)func, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
	return efi_widen_status32(r);
}

efi_status_t efi_bs_call(unsigned k, unsigned nargs, const efi_arg *args)
{
	u64 bs = efi_systab_field(EFI_ST_BOOT);
	return firmware_call(efi_read_field(bs, efi_services_method(k)), nargs, args);
}

efi_status_t efi_rt_call(unsigned k, unsigned nargs, const efi_arg *args)
{
	u64 rt = efi_systab_field(EFI_ST_RUNTIME);
	return firmware_call(efi_read_field(rt, efi_services_method(k)), nargs, args);
}

// Puts the protocol pointer in front as the first argument, which leaves room for nine more.
efi_status_t efi_protocol_call(u64 proto, unsigned k, unsigned nargs, const efi_arg *args)
{
	efi_arg a[10];
	a[0] = efi_w(proto);
	for (unsigned i = 0; i < nargs && i < 9; i++)
		a[i + 1] = args[i];
	return firmware_call(efi_read_field(proto, efi_protocol_member(k)), nargs + 1, a);
}

efi_status_t efi_allocate_pool(u32 type, u64 size, void **buf)
{
	const efi_arg a[] = { efi_w(type), efi_w(size), efi_out(buf) };
	return efi_bs_call(EFI_BS_ALLOCATE_POOL, 3, a);
}

efi_status_t efi_free_pool(void *buf)
{
	const efi_arg a[] = { efi_w(buf) };
	return efi_bs_call(EFI_BS_FREE_POOL, 1, a);
}

efi_status_t efi_allocate_pages(u32 alloc_type, u32 mem_type, u64 pages, u64 *addr)
{
	// *addr is an EFI_PHYSICAL_ADDRESS: written whole by the firmware.
	const efi_arg a[] = { efi_w(alloc_type), efi_w(mem_type), efi_w(pages), efi_w(addr) };
	return efi_bs_call(EFI_BS_ALLOCATE_PAGES, 4, a);
}

efi_status_t efi_free_pages(u64 addr, u64 pages)
{
	// The address is 64 bits wide by value even on 32-bit firmware, so it takes two slots there,
	// while the page count takes one.
	const efi_arg a[] = { efi_u64(addr), efi_w(pages) };
	return efi_bs_call(EFI_BS_FREE_PAGES, 2, a);
}

efi_status_t efi_handle_protocol(u64 handle, const efi_guid_t *guid, u64 *iface)
{
	const efi_arg a[] = { efi_w(handle), efi_w(guid), efi_out(iface) };
	return efi_bs_call(EFI_BS_HANDLE_PROTOCOL, 3, a);
}

efi_status_t efi_locate_protocol(const efi_guid_t *guid, u64 registration, u64 *iface)
{
	const efi_arg a[] = { efi_w(guid), efi_w(registration), efi_out(iface) };
	return efi_bs_call(EFI_BS_LOCATE_PROTOCOL, 3, a);
}

efi_status_t efi_locate_handle(u32 search, const efi_guid_t *guid, u64 key, u64 *size, void *buf)
{
	// size is both input and output. On 32-bit firmware efi_out clears only its upper half before
	// the call, so an input below 4 GiB survives.
	const efi_arg a[] = { efi_w(search), efi_w(guid), efi_w(key), efi_out(size), efi_w(buf) };
	return efi_bs_call(EFI_BS_LOCATE_HANDLE, 5, a);
}

efi_status_t efi_install_configuration_table(const efi_guid_t *guid, u64 table)
{
	const efi_arg a[] = { efi_w(guid), efi_w(table) };
	return efi_bs_call(EFI_BS_INSTALL_CONFIGURATION_TABLE, 2, a);
}

efi_status_t efi_exit_boot_services(u64 handle, u64 map_key)
{
	const efi_arg a[] = { efi_w(handle), efi_w(map_key) };
	return efi_bs_call(EFI_BS_EXIT_BOOT_SERVICES, 2, a);
}

u64 find_config_table(efi_guid_t guid)
{
	s32 count = (s32)efi_systab_field(EFI_ST_NR_TABLES);
	u64 tables = efi_systab_field(EFI_ST_TABLES);
	// An entry is a 16-byte GUID followed by a pointer of 8 or 4 bytes.
	u64 entry_size = firmware_is_64bit ? 24 : 20;

	for (s32 i = 0; i < count; i++) {
		u64 e = tables + (u64)i * entry_size;
		efi_guid_t g;
		memcpy(&g, (const void *)(uintptr_t)e, sizeof(g));
		if (memcmp(&g, &guid, sizeof(g)) == 0) {
			if (firmware_is_64bit)
				return *(const u64 *)(uintptr_t)(e + 16);
			return *(const u32 *)(uintptr_t)(e + 16);
		}
	}
	// Zero means that no entry carries the GUID.
	return 0;
}

efi_status_t install_noted_config_table(const efi_guid_t *guid, void *table)
{
	u64 previous = find_config_table(*guid);
	efi_status_t status = efi_install_configuration_table(guid, (u64)(uintptr_t)table);
	if (status != EFI_SUCCESS)
		return status;
	stub_undo_pool(table, 0);
	stub_undo_table(guid, previous);
	return EFI_SUCCESS;
}

} /* extern "C" */
