// Weak stand-ins for stub steps that are built elsewhere.  Each one does what
// the boot does when the feature is absent from the machine (no initrd, no
// graphics output, no TPM, no SEV, ...); a real definition replaces it.
#include <boot/efi.h>

#define FALLBACK extern "C" __attribute__((weak))

/* Five-level paging: behave as on a processor without LA57. */
FALLBACK efi_status_t efi_setup_5level_paging(void) { return EFI_SUCCESS; }
FALLBACK void switch_paging_levels(void) {}

/* No TPM: nothing is measured and there is no event log to copy. */
FALLBACK efi_status_t measure_tagged_event(u64, u64, u32) { return EFI_UNSUPPORTED; }
FALLBACK void install_tpm_event_log_table(void) {}

/* No seed table: neither the RNG protocol nor a seed variable is used. */
FALLBACK efi_status_t install_random_seed_table(void) { return EFI_NOT_FOUND; }

/* Secure Boot state not determined: the field stays 0 for the kernel. */
FALLBACK u8 get_secure_boot_mode(void) { return 0; }
FALLBACK void request_memory_overwrite_on_reset(void) {}

/* No initrd: success, record untouched. */
FALLBACK efi_status_t load_initrd(u64, u64, u64, ostri_efi_initrd **) { return EFI_SUCCESS; }

/* No graphics output: screen_info stays zero. */
FALLBACK efi_status_t setup_gop(screen_info *, const efi_guid_t *, u64) { return EFI_NOT_FOUND; }
FALLBACK void setup_uga(screen_info *) {}
FALLBACK void parse_graphics_options(char *) {}

/* No PCI option ROMs handed on, no bridge touched, no Apple firmware. */
FALLBACK void collect_pci_option_roms(boot_params *) {}
FALLBACK void disable_pci_bridge_busmaster(void) {}
FALLBACK void apple_firmware_quirks(boot_params *) {}

/*
 * Unaccepted memory is not handled: a map without it needs no table; a map
 * with it cannot be handed on correctly, so the boot stops.
 */
FALLBACK efi_status_t create_unaccepted_table(u32 nr_desc, stub_memory_map *map)
{
	for (u32 i = 0; i < nr_desc; i++) {
		const efi_memory_desc_t *d = (const efi_memory_desc_t *)(map->map + (u64)i * map->desc_size);
		if (d->type == EfiUnacceptedMemoryType)
			return EFI_UNSUPPORTED;
	}
	return EFI_SUCCESS;
}
FALLBACK void record_unaccepted_range(u64, u64) {}

/* No memory-attribute protocol and no DXE services in use: nothing changes. */
FALLBACK efi_status_t protect_kernel_text_range(u64, u64) { return EFI_SUCCESS; }

/* No SEV. */
FALLBACK u64 read_sev_status(void) { return 0; }
FALLBACK u64 snp_unsupported_feature_bits(u64 status)
{
	return (status & 4) ? status & ~0x24387ull : 0;
}
FALLBACK void sev_setup(boot_params *bp)
{
	if (bp)
		bp->cc_blob_address = 0;
}

/* The firmware's random-number protocol, default algorithm. */
FALLBACK efi_status_t get_rng_bytes(u64 length, void *buffer)
{
	static const efi_guid_t rng_guid = EFI_RNG_PROTOCOL_GUID;
	u64 rng = 0;
	efi_status_t status = efi_locate_protocol(&rng_guid, 0, &rng);
	if (status != EFI_SUCCESS)
		return status;
	const efi_arg a[] = { efi_w((u64)0), efi_w(length), efi_w(buffer) };
	return efi_protocol_call(rng, 1, 3, a);
}

/* Placement over the free memory of the map; random 0 takes the first slot. */
FALLBACK efi_status_t random_allocate_pages(u64 size, u64 align, u64 *addr, u32 random,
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
	u64 nr = m->map_size / m->desc_size;
	u64 total_slots = 0, mirrored_slots = 0;

	auto desc = [&](u64 i) { return (efi_memory_desc_t *)(m->map + i * m->desc_size); };
	auto slots = [&](const efi_memory_desc_t *d, u64 *first) -> u64 {
		if (d->type != EfiConventionalMemory)
			return 0;
		if (soft_reserve_enabled() && (d->attribute & EFI_MEMORY_SP))
			return 0;
		u64 end = d->phys_addr + d->num_pages * 4096 - 1;
		if (end > max_addr)
			end = max_addr;
		if (end < total)
			return 0;
		u64 lo = d->phys_addr > min_addr ? d->phys_addr : min_addr;
		*first = BOOT_ALIGN_UP(lo, align);
		u64 last = BOOT_ALIGN_DOWN(end - total + 1, align);
		if (last < *first)
			return 0;
		return ((last - *first) >> shift) + 1;
	};

	for (u64 i = 0; i < nr; i++) {
		u64 first;
		u64 n = slots(desc(i), &first);
		total_slots += n;
		if (desc(i)->attribute & EFI_MEMORY_MORE_RELIABLE)
			mirrored_slots += n;
	}
	bool mirrored_only = mirrored_slots != 0;
	if (mirrored_only)
		total_slots = mirrored_slots;

	u64 target = (total_slots * random) >> 32;
	status = EFI_OUT_OF_RESOURCES;
	for (u64 i = 0; i < nr; i++) {
		efi_memory_desc_t *d = desc(i);
		if (mirrored_only && !(d->attribute & EFI_MEMORY_MORE_RELIABLE))
			continue;
		u64 first = 0;
		u64 n = slots(d, &first);
		if (target >= n) {
			target -= n;
			continue;
		}
		u64 a = first + target * align;
		status = efi_allocate_pages(AllocateAddress, memory_type, total / 4096, &a);
		if (status == EFI_SUCCESS)
			*addr = a;
		break;
	}
	efi_free_pool(m);
	return status;
}
