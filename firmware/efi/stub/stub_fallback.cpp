// Weak stand-ins for stub steps that are built elsewhere.  Each one does what
// the boot does when the feature is absent from the machine (no initrd, no
// graphics output, no TPM, no SEV, ...); a real definition replaces it.
#include <boot/efi.h>

#define FALLBACK extern "C" __attribute__((weak))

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

/* Exceptions after the exit from boot services stay with the firmware. */
FALLBACK void stub_catch_exceptions(void) {}
FALLBACK void stub_release_exceptions(void) {}
