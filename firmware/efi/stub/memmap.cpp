// Firmware memory map into a self-describing record, and page allocation.
#include <boot/efi.h>

extern "C" {

// Sizes the firmware map, allocates a record with spare room and reads the map into it, optionally
// publishing the record as a configuration table. The record keeps its buffer capacity, so
// refresh_memory_map can read again without allocating. The page helpers turn byte sizes into 4
// KiB pages and must round alike, as callers release by size.
static const efi_guid_t boot_memmap_guid = BOOT_MEMMAP_TABLE_GUID;

static efi_status_t call_get_memory_map(u64 *size, void *map, u64 *key, u64 *desc_size, u32 *ver)
{
	const efi_arg a[] = { efi_out(size), efi_w(map), efi_out(key), efi_out(desc_size), efi_w(ver) };
	return efi_bs_call(EFI_BS_GET_MEMORY_MAP, 5, a);
}

efi_status_t get_memory_map(stub_memory_map **map, bool install)
{
	u64 size = 0, key = 0, desc_size = 0;
	u32 desc_ver = 0;

	efi_status_t status = call_get_memory_map(&size, nullptr, &key, &desc_size, &desc_ver);
	if (status != EFI_BUFFER_TOO_SMALL)
		return EFI_LOAD_ERROR;

	// The pool allocation can itself split map entries, hence eight spare descriptors: 40 of 48
	// bytes give 1920 + 384 = 2304.
	u64 capacity = size + 8 * desc_size;
	void *buf = nullptr;
	status = efi_allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData,
				   sizeof(stub_memory_map) + capacity, &buf);
	if (status != EFI_SUCCESS)
		return status;
	stub_memory_map *m = (stub_memory_map *)buf;

	// Published before the real read, because installing a table may change the map and make its
	// key stale.
	if (install) {
		status = efi_install_configuration_table(&boot_memmap_guid, (u64)(uintptr_t)m);
		if (status != EFI_SUCCESS) {
			efi_free_pool(m);
			return status;
		}
	}

	m->map_size = capacity;
	m->buff_size = capacity;
	status = call_get_memory_map(&m->map_size, m->map, &m->map_key, &m->desc_size, &m->desc_ver);
	if (status != EFI_SUCCESS) {
		// Unpublish before freeing, or the table would point to freed memory.
		if (install)
			efi_install_configuration_table(&boot_memmap_guid, 0);
		efi_free_pool(m);
		return status;
	}
	*map = m;
	return EFI_SUCCESS;
}

/* Re-reads the map into an existing record (the exit path's retry). */
efi_status_t refresh_memory_map(stub_memory_map *m)
{
	// The last read left the used size here, so the full capacity is restored first.
	m->map_size = m->buff_size;
	return call_get_memory_map(&m->map_size, m->map, &m->map_key, &m->desc_size, &m->desc_ver);
}

/* Removes the published record again and frees it. */
void discard_installed_memory_map(stub_memory_map *m)
{
	efi_install_configuration_table(&boot_memmap_guid, 0);
	efi_free_pool(m);
}

efi_status_t allocate_pages_below(u64 size, u64 *address, u64 limit)
{
	u64 pages = (size + 4095) / 4096;
	if (!firmware_is_64bit && limit > 0xffffffffull)
		limit = 0xffffffffull;
	// limit is inclusive and is lowered to the end of a whole page: 0x12345678 becomes 0x12344fff.
	// An all-ones limit wraps to zero and back, and so stays unbounded.
	u64 a = ((limit + 1) & ~0xfffull) - 1;

	efi_status_t status = efi_allocate_pages(AllocateMaxAddress, EfiLoaderData, pages, &a);
	if (status == EFI_SUCCESS)
		*address = a;
	return status;
}

void release_pages(u64 size, u64 address)
{
	if (!size)
		return;
	// 4097 bytes give 2 pages, as in the allocation.
	efi_free_pages(address, (((size - 1) | 4095) + 1) / 4096);
}

} /* extern "C" */
