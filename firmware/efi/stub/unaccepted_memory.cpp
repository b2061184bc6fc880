// The unaccepted-memory bitmap: one bit per unit (2 MiB in tables made here)
// that firmware handed over unaccepted.  The stub creates and installs it
// and fills it from the final memory map; the bitmap itself and the
// acceptance of what the boot stage is about to use are the boot stage's
// (boot/cc/unaccepted_table.cpp).  Whatever stays set is left to the kernel
// proper.
#include <boot/efi.h>
#include <boot/string.h>
#include <boot/unaccepted.h>

extern "C" {

static const efi_guid_t unaccepted_guid =
	EFI_GUID(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);

efi_status_t create_unaccepted_table(u32 nr_desc, stub_memory_map *map)
{
	unaccepted_memory_table =
		(struct efi_unaccepted_memory *)(uintptr_t)find_config_table(unaccepted_guid);
	if (unaccepted_memory_table) {
		if (unaccepted_memory_table->version == UNACCEPTED_TABLE_VERSION)
			return EFI_SUCCESS;
		stub_printk(STUB_ERR "ERROR: Unknown version of unaccepted memory table\n");
		return EFI_UNSUPPORTED;
	}

	u64 lowest = ~0ull, highest = 0;
	for (u32 i = 0; i < nr_desc; i++) {
		const efi_memory_desc_t *d =
			(const efi_memory_desc_t *)(map->map + (u64)i * map->desc_size);
		if (d->type != EfiUnacceptedMemoryType)
			continue;
		u64 start = d->phys_addr, end = start + d->num_pages * 4096;
		if (start < lowest)
			lowest = start;
		if (end > highest)
			highest = end;
	}
	if (lowest == ~0ull)
		return EFI_SUCCESS;

	u64 unit = UNACCEPTED_UNIT_SIZE;
	u64 phys_base = lowest & ~(unit - 1);
	u64 span = ((highest + unit - 1) & ~(unit - 1)) - phys_base;
	u64 bitmap_size = (span / unit + 7) / 8;

	void *p = nullptr;
	efi_status_t status = efi_allocate_pool(EfiACPIReclaimMemory,
						sizeof(struct efi_unaccepted_memory) + bitmap_size, &p);
	unaccepted_memory_table = (struct efi_unaccepted_memory *)p;
	if (status != EFI_SUCCESS) {
		unaccepted_memory_table = nullptr;
		stub_printk(STUB_ERR "ERROR: Failed to allocate unaccepted memory config table\n");
		return status;
	}

	unaccepted_memory_table->version = UNACCEPTED_TABLE_VERSION;
	unaccepted_memory_table->unit_size = UNACCEPTED_UNIT_SIZE;
	unaccepted_memory_table->phys_base = phys_base;
	unaccepted_memory_table->size = bitmap_size;
	memset(unaccepted_memory_table->bitmap, 0, bitmap_size);

	// No entry is there (it would have been used above): a failed start
	// removes it again.
	status = install_noted_config_table(&unaccepted_guid, p);
	if (status != EFI_SUCCESS) {
		efi_free_pool(p);
		unaccepted_memory_table = nullptr;
		stub_printk(STUB_ERR "ERROR: Failed to install unaccepted memory config table!\n");
		return status;
	}
	return EFI_SUCCESS;
}

// Runs after the exit from boot services: no firmware calls, no printing.
void record_unaccepted_range(u64 start, u64 end)
{
	struct efi_unaccepted_memory *t = unaccepted_memory_table;
	if (!t || start >= end)
		return;
	u64 unit = t->unit_size;

	if (end - start < 2 * unit) {
		platform_accept_memory(start, end);
		return;
	}
	if (start & (unit - 1)) {
		u64 up = (start + unit - 1) & ~(unit - 1);
		platform_accept_memory(start, up);
		start = up;
	}
	if (end & (unit - 1)) {
		u64 down = end & ~(unit - 1);
		platform_accept_memory(down, end);
		end = down;
	}
	if (start < t->phys_base) {
		u64 stop = end < t->phys_base ? end : t->phys_base;
		platform_accept_memory(start, stop);
		start = t->phys_base;
	}
	if (end < t->phys_base)
		return;
	u64 coverage = unaccepted_table_coverage(t);
	if (end - t->phys_base > coverage) {
		u64 limit = t->phys_base + coverage;
		// A start beyond the coverage: accept only what is left of the
		// range, never memory outside it.
		platform_accept_memory(start > limit ? start : limit, end);
		end = limit;
	}
	if (start >= end)
		return;
	bitmap_set_bits(t->bitmap, (u32)((start - t->phys_base) / unit),
			(u32)((end - start) / unit));
}
}
