// Weak stand-ins for stub steps that are built elsewhere.  Each one does what
// the boot does when the feature is absent from the machine (no initrd, no
// graphics output, no TPM, no SEV, ...); a real definition replaces it.
#include <boot/efi.h>

#define FALLBACK extern "C" __attribute__((weak))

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
