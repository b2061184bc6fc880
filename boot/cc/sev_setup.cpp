// Once-per-boot SEV detection and set-up: CC blob, CPUID table copy, SVSM,
// SEV status, GHCB protocol version and the encryption mask; the refusal of
// SNP features the boot stage does not implement; the CC blob's mapping.
#include <arch/x86/cpuid.h>
#include <boot/memory_ranges.h>
#include <boot/acpi.h>
#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/cpu.h>
#include <boot/ident_map.h>
#include <boot/sev.h>
#include <boot/sev_hw.h>
#include <boot/string.h>

extern "C" {

// 067b1f5f-cf26-44c5-8554-93d777912d42 in EFI byte order.
static const u8 cc_blob_table_guid[16] = { 0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
					   0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42 };

// Highest extended leaf >= 0x8000001f and SEV reported: EBX of 0x8000001f.
static bool sev_cpuid_capable(u32 *ebx_out)
{
	u32 eax, ebx, ecx, edx;
	cpuid_count(0x80000000, 0, &eax, &ebx, &ecx, &edx);
	if (eax < 0x8000001f)
		return false;
	cpuid_count(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
	if (!(eax & (1u << 1)))
		return false;
	*ebx_out = ebx;
	return true;
}

u64 read_sev_status(void)
{
	u32 ebx;
	if (!sev_cpuid_capable(&ebx))
		return 0;
	return sev_rdmsr(MSR_SEV_STATUS);
}

u64 snp_unsupported_feature_bits(u64 status)
{
	if (!(status & SEV_STATUS_SNP))
		return 0;
	return status & ~SNP_FEATURES_SUPPORTED;
}

static struct cc_blob_sev_info *find_cc_blob(struct boot_params *bp)
{
	u64 table;
	u32 count;
	if (!efi_config_table_location(bp, &table, &count)) {
		u64 blob = efi_lookup_vendor_table(bp, table, count, cc_blob_table_guid);
		if (blob)
			return (struct cc_blob_sev_info *)blob;
	}
	// The first CC-blob record decides, even when it names no blob.
	// Runs before the image has copied itself: only records that can be read.
	u32 i = 0;
	for (u64 pa = setup_data_first(bp); pa; pa = setup_data_following(bp, pa, ++i)) {
		const struct setup_data *sd = (const struct setup_data *)pa;
		if (sd->type == SETUP_TYPE_CC_BLOB)
			return (struct cc_blob_sev_info *)(u64)((const struct cc_setup_data *)sd)->cc_blob_address;
	}
	return nullptr;
}

static void setup_cpuid_table(const struct cc_blob_sev_info *blob)
{
	if (!blob->cpuid_phys || blob->cpuid_len < 4096)
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID);
	// The count is checked on the copy, the only version that is used later.
	memcpy(&cpuid_table_snapshot, (const void *)blob->cpuid_phys, sizeof(cpuid_table_snapshot));
	u32 count = cpuid_table_snapshot.count;
	if (!count || count > SNP_CPUID_COUNT_MAX)
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID);
	for (u32 i = 0; i < count; i++) {
		const struct snp_cpuid_fn *e = &cpuid_table_snapshot.fn[i];
		if (e->eax_in == 0)
			cpuid_max_std_leaf = e->eax;
		else if (e->eax_in == 0x40000000)
			cpuid_max_hyp_leaf = e->eax;
		else if (e->eax_in == 0x80000000)
			cpuid_max_ext_leaf = e->eax;
	}
}

// RMPADJUST of VMPL 1's permissions succeeds only at VMPL 0.
static bool running_at_vmpl0(void) { return sev_rmpadjust((u64)&boot_stage_ghcb, 0, 1) == 0; }

static void setup_svsm(const struct cc_blob_sev_info *blob)
{
	if (!blob->secrets_phys || blob->secrets_len != 4096)
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_SECRETS_PAGE);
	const u8 *secrets = (const u8 *)blob->secrets_phys;
	if (!*(const u64 *)(secrets + SECRETS_SVSM_SIZE))
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_NO_SVSM);
	u8 vmpl = secrets[SECRETS_SVSM_GUEST_VMPL];
	if (!vmpl)
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_SVSM_VMPL0);
	guest_vmpl = vmpl;
	u64 caa = *(const u64 *)(secrets + SECRETS_SVSM_CAA);
	if (caa & 0xfff)
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_SVSM_CAA);
	svsm_calling_area = (struct svsm_ca *)caa;
	svsm_calling_area_pa = caa;
	// CPUID then reports the SVSM to whoever asks.
	for (u32 i = 0; i < cpuid_table_snapshot.count; i++)
		if (cpuid_table_snapshot.fn[i].eax_in == 0x8000001f)
			cpuid_table_snapshot.fn[i].eax |= 1u << 28;
}

static u64 ghcb_msr_exchange(u64 request)
{
	sev_wrmsr(MSR_SEV_GHCB, request);
	sev_vmgexit();
	return sev_rdmsr(MSR_SEV_GHCB);
}

void sev_setup(struct boot_params *bp)
{
	// A loader's value is never passed on, with or without SEV.
	if (bp)
		bp->cc_blob_address = 0;

	u32 ebx;
	if (!sev_cpuid_capable(&ebx))
		return;

	struct cc_blob_sev_info *blob = bp ? find_cc_blob(bp) : nullptr;
	bool have_cc_blob = false;
	if (!blob) {
		if (!sev_cpuid_capable(&ebx))
			return;
	} else {
		if (blob->magic != CC_BLOB_SEV_HDR_MAGIC)
			sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
		setup_cpuid_table(blob);
		if (!running_at_vmpl0())
			setup_svsm(blob);
		bp->cc_blob_address = (u32)(u64)blob;
		have_cc_blob = true;
		// Now answered from the copied table.
		if (!sev_cpuid_capable(&ebx))
			boot_fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
	}
	u32 cbit = ebx & 0x3f;

	cached_sev_status = sev_rdmsr(MSR_SEV_STATUS);
	if (!(cached_sev_status & SEV_STATUS_SEV))
		return;

	if (cached_sev_status & SEV_STATUS_ES) {
		u64 resp = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
		u64 max_version = resp >> 48, min_version = (resp >> 32) & 0xffff;
		if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_SEV_INFO_RESP || max_version < GHCB_PROTOCOL_MIN ||
		    min_version > GHCB_PROTOCOL_MAX)
			sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SEV_ES_PROT_UNSUPPORTED);
		negotiated_ghcb_version = max_version < GHCB_PROTOCOL_MAX ? max_version : GHCB_PROTOCOL_MAX;
	}

	if (cached_sev_status & SEV_STATUS_SNP) {
		if (negotiated_ghcb_version < 2)
			sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
		u64 resp = ghcb_msr_exchange(GHCB_MSR_HV_FT_REQ);
		if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_HV_FT_RESP)
			sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
		u64 features = resp >> 12;
		if (!(features & GHCB_HV_FT_SNP))
			sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);
		if (!running_at_vmpl0() && (!guest_vmpl || !(features & GHCB_HV_FT_SNP_MULTI_VMPL)))
			sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_NOT_VMPL0);
	} else if (have_cc_blob) {
		boot_fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
	}

	memory_encryption_mask = 1ull << cbit;
}

void snp_reject_unsupported_features(void)
{
	if (!(cached_sev_status & SEV_STATUS_SNP))
		return;
	u64 bits = cached_sev_status & ~SNP_FEATURES_SUPPORTED;
	if (!bits)
		return;
	// The bits can only be reported through a version-2 GHCB.
	if (negotiated_ghcb_version < 2 || (!active_ghcb && !ghcb_early_init()))
		sev_es_terminate(SEV_TERM_SET_GEN, GHCB_SNP_UNSUPPORTED);

	struct ghcb *ghcb = active_ghcb;
	ghcb_invalidate(ghcb);
	ghcb_set(ghcb, sw_exit_code, SVM_VMGEXIT_TERM_REQUEST);
	ghcb_set(ghcb, sw_exit_info_1, (u64)SEV_TERM_SET_GEN | (u64)GHCB_SNP_UNSUPPORTED << 4);
	ghcb_set(ghcb, sw_exit_info_2, bits);
	sev_wrmsr(MSR_SEV_GHCB, (u64)ghcb);
	sev_vmgexit();
	sev_halt_forever();
}

u64 sev_map_cc_blob(u64 top)
{
	if (snp_is_enabled()) {
		// An SNP guest started without a blob has nothing to map.
		u64 pa = current_boot_params ? current_boot_params->cc_blob_address : 0;
		if (pa) {
			const struct cc_blob_sev_info *blob = (const struct cc_blob_sev_info *)pa;
			identity_map_range(pa, pa + sizeof(*blob));
			identity_map_range(blob->cpuid_phys, blob->cpuid_phys + blob->cpuid_len);
		}
	}
	return sev_verify_cbit(top);
}

void sev_install_paging_hooks(void)
{
	ident_map_guest.map_cc_blob = sev_map_cc_blob;
	ident_map_guest.reject_unsupported_features = snp_reject_unsupported_features;
	ident_map_guest.make_page_shared = snp_make_page_shared;
	ident_map_guest.make_page_private = snp_make_page_private;
	ident_map_guest.addr_in_ghcb_page = addr_in_ghcb_page;
}
}
