// Randomness under firmware: raw bytes from the random-number protocol, the
// kernel's physical home drawn uniformly from the free memory map, and the
// seed table handed to the kernel proper.
#include <boot/efi.h>
#include <boot/string.h>

#define EFI_RNG_GET_RNG 1
#define SEED_FROM_RNG 32u
#define PREVIOUS_SEED_MAX 512u

extern "C" {

static const efi_guid_t rng_protocol_guid = EFI_RNG_PROTOCOL_GUID;
static const efi_guid_t rng_algorithm_raw = EFI_RNG_ALGORITHM_RAW;
static const efi_guid_t random_seed_guid = RANDOM_SEED_TABLE_GUID;
static const char16_t random_seed_name[] = u"RandomSeed";

static efi_status_t get_rng(u64 rng, const efi_guid_t *algorithm, u64 length, void *buffer)
{
	const efi_arg a[] = { efi_w(algorithm), efi_w(length), efi_w(buffer) };
	return efi_protocol_call(rng, EFI_RNG_GET_RNG, 3, a);
}

efi_status_t get_rng_bytes(u64 length, void *buffer)
{
	u64 rng = 0;
	efi_status_t status = efi_locate_protocol(&rng_protocol_guid, 0, &rng);
	if (status != EFI_SUCCESS)
		return status;
	return get_rng(rng, nullptr, length, buffer);
}

efi_status_t install_random_seed_table(void)
{
	u64 rng = 0;
	efi_status_t locate = efi_locate_protocol(&rng_protocol_guid, 0, &rng);
	bool have_rng = locate == EFI_SUCCESS;

	u64 nv_size = 0;
	read_firmware_variable(random_seed_name, &random_seed_guid, nullptr, &nv_size, nullptr);
	if (!have_rng && !nv_size)
		return locate;

	ostri_efi_random_seed *prev =
		(ostri_efi_random_seed *)(uintptr_t)find_config_table(random_seed_guid);
	u32 prev_size = prev && prev->size <= PREVIOUS_SEED_MAX ? prev->size : 0;

	// The table's size field is 32 bits: a plan that does not fit is
	// refused like a failed allocation.
	u64 planned = (have_rng ? SEED_FROM_RNG : 0) + nv_size + prev_size;
	ostri_efi_random_seed *seed = nullptr;
	efi_status_t status = EFI_OUT_OF_RESOURCES;
	if (nv_size <= 0xffffffffull && planned <= 0xffffffffull - sizeof(*seed))
		status = efi_allocate_pool(EfiACPIReclaimMemory, sizeof(*seed) + planned, (void **)&seed);
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
		return status;
	}

	u64 offset = 0;
	if (have_rng) {
		status = get_rng(rng, &rng_algorithm_raw, SEED_FROM_RNG, seed->bits);
		if (status == EFI_UNSUPPORTED)
			status = get_rng(rng, nullptr, SEED_FROM_RNG, seed->bits);
		if (status == EFI_SUCCESS)
			offset = SEED_FROM_RNG;
	}

	if (nv_size) {
		u64 got = nv_size;
		status = read_firmware_variable(random_seed_name, &random_seed_guid, nullptr, &got,
						seed->bits + offset);
		if (status == EFI_SUCCESS)
			status = write_firmware_variable(random_seed_name, &random_seed_guid, 0, 0, nullptr);
		// A seed that could not be deleted might be used again: drop it.
		if (status == EFI_SUCCESS && got <= nv_size)
			offset += got;
		else
			memset(seed->bits + offset, 0, nv_size);
	}

	if (offset) {
		if (prev_size) {
			memcpy(seed->bits + offset, prev->bits, prev_size);
			offset += prev_size;
		}
		seed->size = (u32)offset;
		status = efi_install_configuration_table(&random_seed_guid, (u64)(uintptr_t)seed);
		if (status == EFI_SUCCESS) {
			stub_undo_pool(seed, sizeof(*seed) + planned);
			// A previous table carried over is gone; one too large to
			// carry stays the firmware's entry again.
			stub_undo_table(&random_seed_guid, prev_size ? 0 : (u64)(uintptr_t)prev);
			if (prev_size) {
				memset(prev->bits, 0, prev_size);
				efi_free_pool(prev);
			}
			return EFI_SUCCESS;
		}
	}

	memset(seed, 0, sizeof(*seed) + planned);
	efi_free_pool(seed);
	stub_printk(STUB_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
	if (prev)
		stub_printk(STUB_WARN "WARNING: Retaining bootloader-supplied seed only");
	return status;
}

/* Slots of size bytes at align inside one descriptor; *first is the lowest. */
static u64 count_slots(const efi_memory_desc_t *d, u64 total, u64 align, unsigned shift,
		       u64 min_addr, u64 max_addr, u64 *first)
{
	if (d->type != EfiConventionalMemory)
		return 0;
	if (soft_reserve_enabled() && (d->attribute & EFI_MEMORY_SP))
		return 0;
	if (!d->num_pages || d->num_pages > (~d->phys_addr >> 12))
		return 0; // empty, or runs past the top of the address space
	u64 end = d->phys_addr + d->num_pages * 4096 - 1;
	if (end > max_addr)
		end = max_addr;
	if (end < total)
		return 0;
	u64 lo = d->phys_addr > min_addr ? d->phys_addr : min_addr;
	u64 f = BOOT_ALIGN_UP(lo, align);
	u64 last = BOOT_ALIGN_DOWN(end - total + 1, align);
	if (f < lo || last < f)
		return 0;
	*first = f;
	return ((last - f) >> shift) + 1;
}

efi_status_t random_allocate_pages(u64 size, u64 align, u64 *addr, u32 random,
				   u32 memory_type, u64 min_addr, u64 max_addr)
{
	stub_memory_map *m;
	efi_status_t status = get_memory_map(&m, false);
	if (status != EFI_SUCCESS)
		return status;

	if (align < 4096)
		align = 4096;
	unsigned shift = __builtin_ctzll(align);
	u64 total = BOOT_ALIGN_UP(size, 4096ull);
	u64 nr = m->desc_size ? m->map_size / m->desc_size : 0;
	u64 total_slots = 0, mirrored_slots = 0;

	for (u64 i = 0; i < nr; i++) {
		efi_memory_desc_t *d = (efi_memory_desc_t *)(m->map + i * m->desc_size);
		u64 first;
		d->virt_addr = count_slots(d, total, align, shift, min_addr, max_addr, &first);
		total_slots += d->virt_addr;
		if (d->attribute & EFI_MEMORY_MORE_RELIABLE)
			mirrored_slots += d->virt_addr;
	}
	bool mirrored_only = mirrored_slots != 0;
	if (mirrored_only)
		total_slots = mirrored_slots;

	u64 target = (total_slots * random) >> 32;
	status = EFI_OUT_OF_RESOURCES;
	for (u64 i = 0; i < nr; i++) {
		efi_memory_desc_t *d = (efi_memory_desc_t *)(m->map + i * m->desc_size);
		if (mirrored_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE))
			continue;
		if (target >= d->virt_addr) {
			target -= d->virt_addr;
			continue;
		}
		u64 first = 0;
		count_slots(d, total, align, shift, min_addr, max_addr, &first);
		u64 a = first + target * align;
		status = efi_allocate_pages(AllocateAddress, memory_type, total / 4096, &a);
		if (status == EFI_SUCCESS)
			*addr = a;
		break;
	}
	efi_free_pool(m);
	return status;
}

} /* extern "C" */
