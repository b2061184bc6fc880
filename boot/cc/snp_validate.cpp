// Single-page private/shared changes of an SNP guest, PVALIDATE, and calls
// into the SVSM when the guest does not run at VMPL 0.
#include <boot/console.h>
#include <boot/sev.h>
#include <boot/sev_hw.h>

extern "C" {

// Written by sev_setup before the image copies itself.
__section(".data.guest_vmpl") u8 guest_vmpl = 0;
__section(".data.svsm_calling_area") struct svsm_ca *svsm_calling_area = nullptr;
__section(".data.svsm_calling_area_pa") u64 svsm_calling_area_pa = 0;

bool snp_is_enabled(void) { return cached_sev_status & SEV_STATUS_SNP; }

static bool svsm_retry(u64 rax_out) { return rax_out == SVSM_ERR_INCOMPLETE || rax_out == SVSM_ERR_BUSY; }

static int svsm_call_ghcb(struct ghcb *ghcb, struct svsm_call *call)
{
	for (;;) {
		// Every attempt rebuilds the request, because the previous exit left its results in the
		// same page.
		ghcb_invalidate(ghcb);
		ghcb->protocol_version = negotiated_ghcb_version;
		ghcb->ghcb_usage = 0;
		ghcb_set(ghcb, sw_exit_code, SVM_VMGEXIT_SNP_RUN_VMPL);
		ghcb_set(ghcb, sw_exit_info_1, 0);
		ghcb_set(ghcb, sw_exit_info_2, 0);
		sev_wrmsr(MSR_SEV_GHCB, (u64)ghcb);

		if (sev_svsm_vmgexit(call))
			return -22; // the SVSM never took the call

		u32 result = (u32)ghcb->save.sw_exit_info_1;
		if (result == 1) {
			u64 info = ghcb->save.sw_exit_info_2;
			u64 vector = info & 0xff;
			if (info > 0x7fffffffull && (vector == 13 || vector == 6) && ((info >> 8) & 7) == 3)
				boot_fatal_errorf("SNP: Hypervisor requested exception\n");
			return -22;
		}
		if (result != 0)
			return -22;
		// Incomplete and busy are transient, so the same call is issued again, with no limit on
		// attempts. Any other nonzero code becomes -22.
		if (svsm_retry(call->rax_out))
			continue;
		return call->rax_out ? -22 : 0;
	}
}

static int svsm_call_msr(struct svsm_call *call)
{
	for (;;) {
		// The MSR may hold a value that is still needed, such as a GHCB address, so it is saved
		// and put back before the response is judged.
		u64 saved = sev_rdmsr(MSR_SEV_GHCB);
		sev_wrmsr(MSR_SEV_GHCB, GHCB_MSR_VMPL_REQ); // target VMPL 0 in bits 39:32
		u8 pending = sev_svsm_vmgexit(call);
		u64 resp = sev_rdmsr(MSR_SEV_GHCB);
		sev_wrmsr(MSR_SEV_GHCB, saved);
		// Fails if the call is still pending, the response code is wrong, or the upper half
		// reports an error.
		if (pending || (resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_VMPL_RESP || (resp >> 32))
			return -22;
		if (svsm_retry(call->rax_out))
			continue;
		return call->rax_out ? -22 : 0;
	}
}

int svsm_perform_call_protocol(struct svsm_call *call)
{
	if (active_ghcb)
		return svsm_call_ghcb(active_ghcb, call);
	return svsm_call_msr(call);
}

// The direct path works on vaddr and the SVSM path on paddr alone, so both must name the same
// page. Any failure ends the guest.
void pvalidate_4k_page(u64 vaddr, u64 paddr, bool validate)
{
	if (!guest_vmpl) {
		bool unchanged;
		int rc = sev_pvalidate(vaddr, 0, validate, &unchanged);
		// An unchanged result means the page already was in the requested state, which contradicts
		// what the guest believed, so it is treated like an error.
		if (rc || unchanged)
			sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PVALIDATE);
		return;
	}

	struct svsm_call call = {};
	// The calling area is a single shared buffer; an interrupt handler making its own SVSM call
	// midway would overwrite this request.
	u64 flags = sev_irq_save();
	struct svsm_pvalidate_call *pc = (struct svsm_pvalidate_call *)svsm_calling_area->svsm_buffer;
	pc->num_entries = 1;
	pc->cur_index = 0;
	// Clearing the size field selects a 4K page, and clearing the ignore-CF bit keeps an unchanged
	// page an error here as well.
	u64 e = pc->entry[0] & ~(SVSM_PVALIDATE_SIZE_MASK | SVSM_PVALIDATE_ACTION | SVSM_PVALIDATE_IGNORE_CF |
				 SVSM_PVALIDATE_PFN_MASK);
	e |= (paddr & SVSM_PVALIDATE_PFN_MASK) | (validate ? SVSM_PVALIDATE_ACTION : 0);
	pc->entry[0] = e;

	call.caa = svsm_calling_area;
	call.rax = SVSM_CORE_PVALIDATE;
	// RCX takes the physical address of the request, whose buffer starts 8 bytes into the calling
	// area.
	call.rcx = svsm_calling_area_pa + 8;
	if (svsm_perform_call_protocol(&call))
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PVALIDATE);
	sev_irq_restore(flags);
}

static void snp_page_state_change(u64 paddr, u64 op)
{
	// The page address stays in place in bits 51:12 and the operation goes above it: page 0x5000
	// with operation 1 adds 0x0010000000005000. This overwrites the MSR without restoring it, so
	// GHCB users must write their address again before each exit.
	sev_wrmsr(MSR_SEV_GHCB, GHCB_MSR_PSC_REQ | (paddr & 0x000ffffffffff000ull) | op << 52);
	sev_vmgexit();
	u64 resp = sev_rdmsr(MSR_SEV_GHCB);
	if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_PSC_RESP || (resp >> 32))
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_PSC);
}

// Validation follows the change to private; rescission precedes the change
// to shared.
void snp_make_page_private(u64 paddr)
{
	// Without SNP there is no page state to change, so callers need not check first.
	if (!snp_is_enabled())
		return;
	snp_page_state_change(paddr, PSC_OP_PRIVATE);
	pvalidate_4k_page(paddr, paddr, true);
}

void snp_make_page_shared(u64 paddr)
{
	if (!snp_is_enabled())
		return;
	pvalidate_4k_page(paddr, paddr, false);
	snp_page_state_change(paddr, PSC_OP_SHARED);
}
}
