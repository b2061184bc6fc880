// Leaving boot services, efi_info and the e820 conversion of the final map.
#include <boot/efi.h>
#include <boot/string.h>
#include <boot/unaccepted.h>

#define E820_EXT_THRESHOLD 120

extern "C" {

u8 stub_boot_services_exited;

// Runs again if the first exit attempt fails with a stale map, so it must neither allocate nor
// print. The 64-bit addresses are split because efi_info keeps them as 32-bit halves.
efi_status_t fill_efi_info_from_memmap(stub_memory_map *map, void *context)
{
	efi_info *ei = ((efi_stub_exit_context *)context)->efi;
	u64 mm = (u64)(uintptr_t)map->map;

	ei->efi_loader_signature = firmware_is_64bit ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
	ei->efi_systab = (u32)stub_system_table;
	ei->efi_systab_hi = (u32)(stub_system_table >> 32);
	ei->efi_memdesc_size = (u32)map->desc_size;
	ei->efi_memdesc_version = map->desc_ver;
	ei->efi_memmap = (u32)mm;
	ei->efi_memmap_hi = (u32)(mm >> 32);
	ei->efi_memmap_size = (u32)map->map_size;
	return EFI_SUCCESS;
}

efi_status_t exit_boot_services_with_retry(u64 handle, void *context, efi_exit_boot_callback cb)
{
	stub_memory_map *m;
	efi_status_t status;

	if (stub_disable_pci_dma)
		disable_pci_bridge_busmaster();

	status = get_memory_map(&m, true);
	if (status != EFI_SUCCESS)
		return status;

	status = cb(m, context);
	if (status != EFI_SUCCESS) {
		discard_installed_memory_map(m);
		return status;
	}

	status = efi_exit_boot_services(handle, m->map_key);
	if (status == EFI_INVALID_PARAMETER) {
		// The map changed since it was read: nothing may allocate or
		// print before the second attempt.
		status = refresh_memory_map(m);
		if (status == EFI_SUCCESS)
			status = cb(m, context);
		if (status == EFI_SUCCESS)
			status = efi_exit_boot_services(handle, m->map_key);
	}
	if (status != EFI_SUCCESS) {
		// The start fails: the record is handed to nobody.
		discard_installed_memory_map(m);
		return status;
	}
	// The firmware's interrupt handlers are gone with its services.
	efi_disable_interrupts();
	stub_boot_services_exited = 1;
	return status;
}

// Boot services memory counts as RAM because its owner is gone once the map is converted. The
// attribute matters only for the first five types; unaccepted memory is reported as RAM and
// recorded separately by the caller.
u32 efi_memory_type_to_e820(u32 efi_type, u64 attribute)
{
	switch (efi_type) {
	case EfiLoaderCode:
	case EfiLoaderData:
	case EfiBootServicesCode:
	case EfiBootServicesData:
	case EfiConventionalMemory:
		if (soft_reserve_enabled() && (attribute & EFI_MEMORY_SP))
			return E820_TYPE_SOFT_RESERVED;
		return E820_TYPE_RAM;
	case EfiUnusableMemory:
		return E820_TYPE_UNUSABLE;
	case EfiACPIReclaimMemory:
		return E820_TYPE_ACPI;
	case EfiACPIMemoryNVS:
		return E820_TYPE_NVS;
	case EfiPersistentMemory:
		return E820_TYPE_PMEM;
	case EfiUnacceptedMemoryType:
		return E820_TYPE_RAM;
	default: /* reserved, runtime services, MMIO, PAL code */
		return E820_TYPE_RESERVED;
	}
}

efi_status_t efi_convert_memmap_to_e820(boot_params *bp, setup_data *ext, u32 ext_capacity)
{
	efi_info *ei = &bp->efi_info;
	u32 desc_size = ei->efi_memdesc_size;
	u32 nr = desc_size ? ei->efi_memmap_size / desc_size : 0;
	u64 map = (u64)ei->efi_memmap | (u64)ei->efi_memmap_hi << 32;

	boot_e820_entry *entry = bp->e820_table;
	boot_e820_entry *prev = nullptr;
	u32 count = 0;

	bp->alt_mem_k = 0x8000;

	for (u32 i = 0; i < nr; i++) {
		const efi_memory_desc_t *d = (const efi_memory_desc_t *)(uintptr_t)(map + (u64)i * desc_size);
		if (d->type > EfiUnacceptedMemoryType)
			continue;
		u64 start = d->phys_addr;
		u64 size = d->num_pages * 4096;
		if (d->type == EfiUnacceptedMemoryType)
			record_unaccepted_range(start, start + size);
		u32 type = efi_memory_type_to_e820(d->type, d->attribute);

		if (prev && prev->type == type && prev->addr + prev->size == start) {
			prev->size += size;
			continue;
		}
		if (count == E820_MAX_ENTRIES_ZEROPAGE) {
			if (!ext || ext_capacity < sizeof(setup_data) + BP_E820_ENTRY_SIZE * (u64)(nr - i))
				return EFI_BUFFER_TOO_SMALL;
			entry = (boot_e820_entry *)ext->data;
		}
		entry->addr = start;
		entry->size = size;
		entry->type = type;
		prev = entry;
		entry++;
		count++;
	}

	if (count > E820_MAX_ENTRIES_ZEROPAGE) {
		ext->type = SETUP_TYPE_E820_EXTENSION;
		ext->len = BP_E820_ENTRY_SIZE * (count - E820_MAX_ENTRIES_ZEROPAGE);
		setup_data_append(bp, ext);
		count = E820_MAX_ENTRIES_ZEROPAGE;
	}
	bp->e820_entries = (u8)count;
	return EFI_SUCCESS;
}

efi_status_t exit_boot(u64 handle, boot_params *bp)
{
	stub_memory_map *m;
	efi_status_t status = get_memory_map(&m, false);
	if (status != EFI_SUCCESS)
		return status;

	u32 nr = (u32)(m->map_size / m->desc_size);
	setup_data *ext = nullptr;
	u32 ext_capacity = 0;
	if (nr > E820_EXT_THRESHOLD) {
		u32 bytes = sizeof(setup_data) + BP_E820_ENTRY_SIZE * (nr - E820_EXT_THRESHOLD);
		void *p = nullptr;
		status = efi_allocate_pool(EfiLoaderData, bytes, &p);
		if (status != EFI_SUCCESS) {
			efi_free_pool(m);
			return status;
		}
		ext = (setup_data *)p;
		ext_capacity = bytes;
		stub_undo_pool(ext, 0);
	}

	status = create_unaccepted_table(nr, m);
	efi_free_pool(m);
	if (status != EFI_SUCCESS)
		return status;

	efi_stub_exit_context ctx = { bp, &bp->efi_info };
	status = exit_boot_services_with_retry(handle, &ctx, fill_efi_info_from_memmap);
	if (status != EFI_SUCCESS)
		return status;

	return efi_convert_memmap_to_e820(bp, ext, ext_capacity);
}

} /* extern "C" */
