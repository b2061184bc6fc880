// SEV core: termination, the GHCB MSR protocol, full GHCB calls, CPUID from
// the hypervisor, the 64-bit C-bit check and the boot stage's GHCB page.
#include <arch/x86/cr.h>
#include <boot/console.h>
#include <boot/cpu.h>
#include <boot/ident_map.h>
#include <boot/insn.h>
#include <boot/sev.h>
#include <boot/sev_hw.h>
#include <boot/string.h>

// Carries the guest's requests to the hypervisor in two ways: packed into the GHCB MSR, which
// needs no shared page, or as fields of a GHCB page whose address goes into that same MSR. Both
// write the MSR, execute VMGEXIT and then read the answer. ghcb_early_init shares the page and
// publishes it in active_ghcb, and ghcb_teardown withdraws it again. hv_cpuid takes the MSR path
// when it is given no GHCB, and ends the guest if either path fails.
#define CR4_OSXSAVE (1ull << 18)

extern "C" {

// Written before the image copies itself (by the 32-bit entry and by
// sev_setup in the unmoved image), so they live in initialised data that the
// copy carries, never in the zero-initialised area.
__section(".data.cached_sev_status") u64 cached_sev_status = 0;
__section(".data.negotiated_ghcb_version") u16 negotiated_ghcb_version = 0;
__section(".data.cbit_probe_word") u64 cbit_probe_word = 0;

__aligned(4096) struct ghcb boot_stage_ghcb;
struct ghcb *active_ghcb;

void sev_es_terminate(u32 set, u32 reason)
{
	// The set goes into bits 15:12 and the reason into bits 23:16, so set 1 with reason 3 adds
	// 0x31000 to the request code.
	u64 value = GHCB_MSR_TERM_REQ | (u64)(set & 0xf) << 12 | (u64)(reason & 0xff) << 16;
	sev_wrmsr(MSR_SEV_GHCB, value);
	sev_vmgexit();
	// Callers rely on this never returning, even if the hypervisor resumes the guest.
	sev_halt_forever();
}

static u64 ghcb_msr_exchange(u64 request)
{
	sev_wrmsr(MSR_SEV_GHCB, request);
	sev_vmgexit();
	return sev_rdmsr(MSR_SEV_GHCB);
}

enum es_result sev_es_ghcb_hv_call(struct ghcb *ghcb, struct es_em_ctxt *ctxt, u64 exit_code,
				   u64 exit_info_1, u64 exit_info_2)
{
	ghcb->ghcb_usage = 0;
	ghcb->protocol_version = negotiated_ghcb_version;
	ghcb_set(ghcb, sw_exit_code, exit_code);
	ghcb_set(ghcb, sw_exit_info_1, exit_info_1);
	ghcb_set(ghcb, sw_exit_info_2, exit_info_2);

	sev_wrmsr(MSR_SEV_GHCB, (u64)ghcb);
	sev_vmgexit();

	u32 result = (u32)ghcb->save.sw_exit_info_1;
	if (result == 0)
		return ES_OK;
	if (result == 1) {
		u64 info = ghcb->save.sw_exit_info_2;
		u64 vector = info & 0xff;
		u64 type = (info >> 8) & 7;
		// Only #GP and #UD may be forwarded into the guest.
		if (info > 0x7fffffffull && (vector == 13 || vector == 6) && type == 3) {
			ctxt->fi.vector = vector;
			// Bit 11 tells whether the upper half holds an error code; when it is clear,
			// fi.error_code keeps its old value.
			if (info & (1ull << 11))
				ctxt->fi.error_code = info >> 32;
			return ES_EXCEPTION;
		}
	}
	return ES_VMM_ERROR;
}

// Functions whose values depend on the subfunction.
static bool cpuid_function_is_indexed(u32 fn)
{
	// Bit fn of the mask marks an indexed function: bit 0xd is set, bit 5 is not.
	if (fn >= 4 && fn <= 31)
		return (0xe195a890u >> fn) & 1;
	return fn == 0x8000001d;
}

int __sev_cpuid_hv_msr(struct cpuid_leaf *leaf)
{
	// The MSR request has no field for a subfunction, so a nonzero one is refused rather than
	// answered with the wrong values.
	if (cpuid_function_is_indexed(leaf->fn) && leaf->subfn)
		return -22;
	u32 *regs[4] = { &leaf->eax, &leaf->ebx, &leaf->ecx, &leaf->edx };
	for (u64 reg = 0; reg < 4; reg++) {
		// Each exchange fetches one register: its number sits in bits 31:30 (EDX, 3, adds
		// 0xc0000000), the function in bits 63:32.
		u64 resp = ghcb_msr_exchange(GHCB_MSR_CPUID_REQ | reg << 30 | (u64)leaf->fn << 32);
		if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_CPUID_RESP)
			return -5;
		*regs[reg] = (u32)(resp >> 32);
	}
	return 0;
}

void hv_cpuid(struct ghcb *ghcb, struct es_em_ctxt *ctxt, struct cpuid_leaf *leaf)
{
	if (!ghcb) {
		if (__sev_cpuid_hv_msr(leaf))
			sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID_HV);
		return;
	}
	ghcb_set(ghcb, rax, leaf->fn);
	ghcb_set(ghcb, rcx, leaf->subfn);
	// XGETBV raises #UD while CR4.OSXSAVE is clear, so XCR0's reset value 1 is sent instead.
	ghcb_set(ghcb, xcr0, (read_cr4() & CR4_OSXSAVE) ? sev_xgetbv(0) : 1);
	if (sev_es_ghcb_hv_call(ghcb, ctxt, SVM_EXIT_CPUID, 0, 0) != ES_OK || !ghcb_valid(ghcb, rax) ||
	    !ghcb_valid(ghcb, rbx) || !ghcb_valid(ghcb, rcx) || !ghcb_valid(ghcb, rdx))
		sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_CPUID_HV);
	leaf->eax = (u32)ghcb->save.rax;
	leaf->ebx = (u32)ghcb->save.rbx;
	leaf->ecx = (u32)ghcb->save.rcx;
	leaf->edx = (u32)ghcb->save.rdx;
}

u64 sev_verify_cbit(u64 top)
{
	if (!memory_encryption_mask || !cached_sev_status)
		return top;
	if (!sev_cbit_probe(top))
		sev_cbit_mismatch_halt();
	return top;
}

bool ghcb_early_init(void)
{
	u64 pa = (u64)&boot_stage_ghcb;
	if (mark_page_decrypted(pa))
		return false;
	// Clearing must follow the remap: zeros written through the encrypted mapping would not read
	// as zeros through the decrypted one.
	memset(&boot_stage_ghcb, 0, sizeof(boot_stage_ghcb));
	inat_init_tables();
	active_ghcb = &boot_stage_ghcb;

	if (cached_sev_status & SEV_STATUS_SNP) {
		u64 resp = ghcb_msr_exchange(GHCB_MSR_REG_GPA_REQ | (pa & ~0xfffull));
		if ((resp & GHCB_MSR_INFO_MASK) != GHCB_MSR_REG_GPA_RESP || (resp >> 12) != (pa >> 12))
			sev_es_terminate(SEV_TERM_SET_BOOT, GHCB_TERM_REGISTER);
	}
	return true;
}

void ghcb_teardown(void)
{
	if (!active_ghcb)
		return;
	if (!cpu_has_feature(X86_FEATURE_RDRAND))
		boot_fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
	// Cleared before the page changes state, so that SVSM calls made during the conversion use the
	// MSR protocol instead of this page.
	active_ghcb = nullptr;
	if (mark_page_encrypted((u64)&boot_stage_ghcb))
		boot_fatal_error("Can't map GHCB page encrypted");
	if (mark_page_not_present((u64)&boot_stage_ghcb))
		boot_fatal_error("Can't unmap GHCB page");
}

bool addr_in_ghcb_page(u64 addr) { return (addr & ~0xfffull) == (u64)&boot_stage_ghcb; }
}
