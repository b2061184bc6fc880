// Host stand-ins for the steps the stub calls in other areas (SEV set-up and
// the exception catcher around the paging switch), which need the processor.
// Unless a test sets a SEV status they do what the image does on a machine
// without SEV.
#include "stub_seams_fake.h"

#include <boot/bootparam.h>
#include <boot/idt.h>
#include <boot/sev.h>

extern "C" {

u64 fake_sev_status;
int fake_sev_status_reads;

u64 read_sev_status(void)
{
	fake_sev_status_reads++;
	return fake_sev_status;
}

// The image's rule, on the same feature mask.
u64 snp_unsupported_feature_bits(u64 status)
{
	return (status & SEV_STATUS_SNP) ? status & ~SNP_FEATURES_SUPPORTED : 0;
}

void sev_setup(struct boot_params *bp)
{
	if (bp)
		bp->cc_blob_address = 0;
}

void stub_catch_exceptions(void) {}
void stub_release_exceptions(void) {}

} // extern "C"
