// SEV-SNP acceptance of a physical range: the hypervisor makes the pages
// private in batches of page-state-change entries, then the guest validates
// them itself (PVALIDATE at VMPL 0) or through the SVSM.
#include <boot/sev.h>
#include <boot/sev_hw.h>
#include <boot/string.h>
#include <boot/unaccepted.h>

#define PMD_SIZE (1ull << 21)
#define PAGE_SIZE_4K (1ull << 12)
#define PVALIDATE_FAIL_SIZEMISMATCH 6

extern "C" {

// Both objects are static and reused by each batch, so snp_accept_memory must not be entered again
// while it is running.
static struct snp_psc_desc psc_desc;
static struct es_em_ctxt psc_ctxt;
// 2 MiB entries the SVSM refused at that size, redone at 4 KiB.
static u64 svsm_split_entries[PSC_ENTRIES_MAX];

// The result is a 4 KiB frame number even for a 2 MiB entry: address 0x200000 gives 0x200.
static u64 psc_gfn(u64 e) { return (e & PSC_ENTRY_GFN_MASK) >> PSC_ENTRY_GFN_SHIFT; }
static bool psc_is_2m(u64 e) { return e & PSC_ENTRY_PAGESIZE; }
static bool psc_validates(u64 e) { return ((e >> PSC_ENTRY_OP_SHIFT) & 0xf) == PSC_OP_PRIVATE; }

static __noreturn void psc_failed(void) { sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PSC); }
static __noreturn void pvalidate_failed(void)
{
	sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PVALIDATE);
}

static void page_state_change(struct ghcb *ghcb, const struct snp_psc_desc *desc)
{
	// The hypervisor works on a copy in the shared buffer. The caller's descriptor stays as built,
	// and the validation that follows reads its entries from there.
	struct snp_psc_desc *shared = (struct snp_psc_desc *)ghcb->shared_buffer;

	ghcb_invalidate(ghcb);
	memcpy(shared, desc, sizeof(*desc));
	// The bounds are saved before the first exit, because the hypervisor can write to the shared
	// header from then on.
	u16 cur = shared->hdr.cur_entry;
	u16 end = shared->hdr.end_entry;

	// One exit may handle only part of the batch, so the call repeats until cur_entry has passed
	// end_entry. With end_entry 2, the batch is done when cur_entry reaches 3.
	while (shared->hdr.cur_entry <= shared->hdr.end_entry) {
		ghcb_set(ghcb, sw_scratch, (u64)(uintptr_t)ghcb->shared_buffer);
		if (sev_es_ghcb_hv_call(ghcb, &psc_ctxt, SVM_VMGEXIT_PSC, 0, 0) != ES_OK)
			psc_failed();
		if (ghcb->save.sw_exit_info_2 || shared->hdr.reserved)
			psc_failed();
		// The hypervisor may only move forward within the batch.
		if (shared->hdr.end_entry > end || shared->hdr.cur_entry < cur)
			psc_failed();
	}
}

static void pvalidate_local(const struct snp_psc_desc *desc)
{
	// end_entry is the index of the last entry, not a count, hence the inclusive bound.
	for (u32 i = 0; i <= desc->hdr.end_entry; i++) {
		u64 e = desc->entries[i];
		u64 addr = psc_gfn(e) << 12;
		u32 validate = psc_validates(e);
		bool unchanged;
		int rc = sev_pvalidate(addr, psc_is_2m(e), validate, &unchanged);
		// An unchanged page was already in the requested state, which contradicts the page having
		// just been converted, so it is fatal even if rc is zero.
		if (unchanged)
			pvalidate_failed();
		if (rc == 0)
			continue;
		// Only a size mismatch on a 2 MiB entry can be recovered from, by redoing it as 512 small
		// pages below.
		if (rc != PVALIDATE_FAIL_SIZEMISMATCH || !psc_is_2m(e))
			pvalidate_failed();
		// The RMP holds this range at 4 KiB.
		for (u64 a = addr; a < addr + PMD_SIZE; a += PAGE_SIZE_4K) {
			rc = sev_pvalidate(a, 0, validate, &unchanged);
			if (rc || unchanged)
				pvalidate_failed();
		}
	}
}

static u64 svsm_entry(u64 old, u64 pfn, bool size_2m, bool validate)
{
	// Bits 11:4 of the calling area's entry stay as they are.
	u64 e = old & ~(SVSM_PVALIDATE_SIZE_MASK | SVSM_PVALIDATE_ACTION | SVSM_PVALIDATE_IGNORE_CF |
			SVSM_PVALIDATE_PFN_MASK);
	return e | (size_2m ? 1 : 0) | (validate ? SVSM_PVALIDATE_ACTION : 0) | (pfn << 12);
}

static struct svsm_pvalidate_call *svsm_request(void)
{
	// The request is built inside the calling area itself, so a new request overwrites the
	// previous one.
	return (struct svsm_pvalidate_call *)svsm_calling_area->svsm_buffer;
}

// The SVSM request for the 512 4 KiB pages of each refused 2 MiB entry.
static void svsm_validate_split(struct svsm_call *call, u32 count)
{
	struct svsm_pvalidate_call *pc = svsm_request();
	for (u32 k = 0; k < count; k++) {
		u64 e = svsm_split_entries[k];
		u64 pfn = psc_gfn(e);
		bool validate = psc_validates(e);
		// done counts pages across requests: when a request is full it is sent, and the next one
		// continues at pfn + done.
		for (u32 done = 0; done < 512;) {
			pc->num_entries = 0;
			pc->cur_index = 0;
			while (done < 512 && pc->num_entries < SVSM_PVALIDATE_MAX_ENTRIES) {
				u32 n = pc->num_entries++;
				pc->entry[n] = svsm_entry(pc->entry[n], pfn + done, false, validate);
				done++;
			}
			// These entries are already at the smallest size, so a refusal can't be answered by
			// splitting again.
			if (svsm_perform_call_protocol(call))
				pvalidate_failed();
		}
	}
}

static void svsm_validate(const struct snp_psc_desc *desc)
{
	// Interrupts stay off while a request sits in the calling area, since a handler making its own
	// SVSM call would overwrite it.
	u64 flags = sev_irq_save();
	struct svsm_call call = {};
	call.caa = svsm_calling_area;
	call.rax = SVSM_CORE_PVALIDATE;
	// rcx takes the physical address of the request, which begins 8 bytes into the calling area.
	call.rcx = svsm_calling_area_pa + 8;

	struct svsm_pvalidate_call *pc = svsm_request();
	u32 total = (u32)desc->hdr.end_entry + 1;
	u32 next = 0, split = 0;

	while (next < total) {
		pc->num_entries = 0;
		pc->cur_index = 0;
		// base turns an index within this request back into a descriptor index: with base 100, a
		// refusal at 3 concerns entry 103.
		u32 base = next;
		while (next < total && pc->num_entries < SVSM_PVALIDATE_MAX_ENTRIES) {
			u64 e = desc->entries[next++];
			u32 n = pc->num_entries++;
			pc->entry[n] = svsm_entry(pc->entry[n], psc_gfn(e), psc_is_2m(e), psc_validates(e));
		}
		for (;;) {
			if (!svsm_perform_call_protocol(&call))
				break;
			// On failure cur_index names the entry that stopped the SVSM. It is checked against
			// the request before being used as an index.
			u32 at = pc->cur_index;
			if (call.rax_out != SVSM_PVALIDATE_FAIL_SIZEMISMATCH || at >= pc->num_entries ||
			    (pc->entry[at] & SVSM_PVALIDATE_SIZE_MASK) != 1)
				pvalidate_failed();
			svsm_split_entries[split++] = desc->entries[base + at];
			// The refused entry is queued for later and the same request resumes after it. If it
			// was the last one, nothing is left to send.
			pc->cur_index = (u16)(at + 1);
			if (pc->cur_index >= pc->num_entries)
				break;
		}
	}

	// The split pages wait until the batches are finished because they use the same buffer and
	// would overwrite entries still pending.
	svsm_validate_split(&call, split);
	sev_irq_restore(flags);
}

void snp_accept_memory(u64 start, u64 end)
{
	memset(&psc_desc, 0, sizeof(psc_desc));
	if (!active_ghcb && !ghcb_early_init())
		psc_failed();

	while (start < end) {
		memset(&psc_desc.hdr, 0, sizeof(psc_desc.hdr));
		for (u32 i = 0; start < end && i < PSC_ENTRIES_MAX; i++) {
			u64 e = (start & PSC_ENTRY_GFN_MASK) | PSC_OP_PRIVATE << PSC_ENTRY_OP_SHIFT;
			psc_desc.hdr.end_entry = (u16)i;
			// From 0x3ff000 to 0x600000 the batch gets a 4 KiB entry and then a 2 MiB entry at
			// 0x400000. A tail shorter than a page is accepted as a whole page.
			if (!(start & (PMD_SIZE - 1)) && end - start >= PMD_SIZE) {
				e |= PSC_ENTRY_PAGESIZE;
				start += PMD_SIZE;
			} else {
				start += PAGE_SIZE_4K;
			}
			psc_desc.entries[i] = e;
		}

		// The pages must be private before they can be validated, so the hypervisor's step comes
		// first for each batch.
		page_state_change(active_ghcb, &psc_desc);
		if (!guest_vmpl)
			pvalidate_local(&psc_desc);
		else
			svsm_validate(&psc_desc);
	}
}
}
