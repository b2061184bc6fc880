#include "fake_platform.h"

#include <arch/x86/flags.h>
#include <arch/x86/halt.h>
#include <arch/x86/msr.h>
#include <arch/x86/sev.h>
#include <boot/cpu.h>
#include <boot/sev_hw.h>
#include <boot_fatal_trap.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

FakePlatform fp;

static jmp_buf guest_jmp;
static bool guest_running;
static RunResult current;

// CPUID as the guest sees it (below, with the boot-stage services).
static FakeCpuidRegs platform_cpuid(u32 leaf, u32 subleaf);

[[noreturn]] static void stop(Outcome o)
{
	current.outcome = o;
	if (!guest_running) {
		fprintf(stderr, "guest stopped outside run_guest\n");
		abort();
	}
	longjmp(guest_jmp, 1);
}

void reset_platform()
{
	fp = FakePlatform();
	fake_cpu_reset();
	fake_cpu.cpuid_hook = platform_cpuid;
	memory_encryption_mask = 0;
	cached_sev_status = 0;
	negotiated_ghcb_version = 0;
	cbit_probe_word = 0;
	active_ghcb = nullptr;
	memset(&boot_stage_ghcb, 0xcc, sizeof(boot_stage_ghcb));
	memset(&cpuid_table_snapshot, 0, sizeof(cpuid_table_snapshot));
	cpuid_max_std_leaf = cpuid_max_hyp_leaf = cpuid_max_ext_leaf = 0;
	guest_vmpl = 0;
	svsm_calling_area = nullptr;
	svsm_calling_area_pa = 0;
}

RunResult run_guest(const std::function<void()> &fn)
{
	current = RunResult();
	std::string msg;
	bool fatal = boot_catch_fatal(
		[&] {
			if (setjmp(guest_jmp) == 0) {
				guest_running = true;
				fn();
				current.outcome = Outcome::Returned;
			}
			guest_running = false;
		},
		&msg);
	guest_running = false;
	if (fatal) {
		current.outcome = Outcome::Fatal;
		current.fatal = msg;
	}
	return current;
}

void set_cpuid(uint32_t fn, uint32_t sub, Regs4 r) { fp.cpuid[{ fn, sub }] = r; }

void set_sev_cpuid(uint32_t cbit, bool sev_bit, uint32_t max_ext)
{
	set_cpuid(0x80000000, 0, { max_ext, 0x68747541, 0x444d4163, 0x69746e65 });
	set_cpuid(0x8000001f, 0, { sev_bit ? 0xfu : 0x1u, cbit, 0x1fd, 0 });
}

static Regs4 native_cpuid(uint32_t fn, uint32_t sub)
{
	auto it = fp.cpuid.find({ fn, sub });
	if (it == fp.cpuid.end())
		it = fp.cpuid.find({ fn, 0 });
	return it == fp.cpuid.end() ? Regs4{ 0, 0, 0, 0 } : it->second;
}

static bool sev_reported()
{
	return native_cpuid(0x80000000, 0).eax >= 0x8000001f && (native_cpuid(0x8000001f, 0).eax & 2);
}

// ---- SVSM ----------------------------------------------------------------

static void pvalidate_page(uint64_t pa, bool validate, int *rc, bool *cf);

// Runs when the hypervisor hands the processor to VMPL 0.  Takes the call
// (clears call_pending) unless told not to.
static void svsm_run(svsm_ca *caa)
{
	fp.svsm_calls++;
	fp.svsm_last_rax = fp.regs[0];
	fp.svsm_last_rcx = fp.regs[1];
	if (!caa->call_pending)
		fp.violations.push_back("SVSM entered without call_pending");
	if (fp.svsm_leave_pending)
		return;
	caa->call_pending = 0;
	uint64_t result = 0;
	if (!fp.svsm_results.empty()) {
		result = fp.svsm_results.front();
		fp.svsm_results.erase(fp.svsm_results.begin());
	} else if (fp.regs[0] == SVSM_CORE_PVALIDATE) {
		auto *pc = (svsm_pvalidate_call *)fp.regs[1];
		for (; pc->cur_index < pc->num_entries; pc->cur_index++) {
			uint64_t e = pc->entry[pc->cur_index];
			int rc;
			bool cf;
			pvalidate_page(e & SVSM_PVALIDATE_PFN_MASK, e & SVSM_PVALIDATE_ACTION, &rc, &cf);
			if (rc || cf) {
				result = 0x80001000 + rc;
				break;
			}
		}
	} else {
		result = 0x80000001; // unknown call
	}
	fp.regs[0] = result;
}

// ---- hypervisor ------------------------------------------------------------

static svsm_ca *pending_svsm_caa;

static void page_call(ghcb *g)
{
	uint64_t code = g->save.sw_exit_code;
	fp.log.push_back({ true, fp.ghcb_msr, code, g->save.sw_exit_info_1, g->save.sw_exit_info_2 });
	if (!ghcb_valid(g, sw_exit_code) || !ghcb_valid(g, sw_exit_info_1) || !ghcb_valid(g, sw_exit_info_2))
		fp.violations.push_back("exit fields without valid bits");
	if (code == SVM_VMGEXIT_TERM_REQUEST) {
		current.term_info1 = g->save.sw_exit_info_1;
		current.term_info2 = g->save.sw_exit_info_2;
		stop(Outcome::GhcbTerminated);
	}
	if (g->ghcb_usage != 0)
		fp.violations.push_back("ghcb_usage not 0");
	if (g->protocol_version != negotiated_ghcb_version || !negotiated_ghcb_version)
		fp.violations.push_back("protocol_version not the negotiated one");
	if ((fp.sev_status & SEV_STATUS_SNP) && fp.registered_gpa != fp.ghcb_msr)
		fp.violations.push_back("GHCB not registered");

	bool cpuid_inputs_valid = ghcb_valid(g, rax) && ghcb_valid(g, rcx) && ghcb_valid(g, xcr0);
	g->save.valid_bitmap[0] = g->save.valid_bitmap[1] = 0; // now the outputs
	uint64_t info1 = 0, info2 = 0;
	if (code == SVM_EXIT_CPUID) {
		if (!cpuid_inputs_valid)
			fp.violations.push_back("CPUID inputs without valid bits");
		fp.seen_xcr0 = g->save.xcr0;
		Regs4 r = native_cpuid((uint32_t)g->save.rax, (uint32_t)g->save.rcx);
		ghcb_set(g, rax, r.eax);
		ghcb_set(g, rbx, r.ebx);
		ghcb_set(g, rcx, r.ecx);
		if (!fp.omit_rdx_valid)
			ghcb_set(g, rdx, r.edx);
		else
			g->save.rdx = r.edx;
	} else if (code == SVM_VMGEXIT_SNP_RUN_VMPL) {
		if (!pending_svsm_caa)
			fp.violations.push_back("SVSM exit outside an SVSM call");
		else
			svsm_run(pending_svsm_caa);
	}
	if (fp.page_result_scripted) {
		info1 = fp.page_info1;
		info2 = fp.page_info2;
	}
	g->save.sw_exit_info_1 = info1;
	g->save.sw_exit_info_2 = info2;
}

static void msr_call()
{
	uint64_t v = fp.ghcb_msr;
	fp.log.push_back({ false, v, 0, 0, 0 });
	switch (v & 0xfff) {
	case GHCB_MSR_SEV_INFO_REQ:
		fp.ghcb_msr = fp.sev_info_resp;
		break;
	case GHCB_MSR_CPUID_REQ: {
		uint32_t fn = v >> 32, reg = (v >> 30) & 3;
		for (uint32_t bad : fp.cpuid_msr_fail_fns)
			if (bad == fn) {
				fp.ghcb_msr = 0xfff;
				return;
			}
		Regs4 r = native_cpuid(fn, 0);
		uint32_t val[4] = { r.eax, r.ebx, r.ecx, r.edx };
		fp.ghcb_msr = (uint64_t)val[reg] << 32 | (uint64_t)reg << 30 | GHCB_MSR_CPUID_RESP;
		break;
	}
	case GHCB_MSR_REG_GPA_REQ: {
		uint64_t gfn = (v >> 12) + fp.register_gfn_delta;
		fp.registered_gpa = gfn << 12;
		fp.ghcb_msr = gfn << 12 | GHCB_MSR_REG_GPA_RESP;
		break;
	}
	case GHCB_MSR_PSC_REQ: {
		uint64_t pa = v & 0x000ffffffffff000ull;
		uint64_t op = (v >> 52) & 0xf;
		if (fp.psc_resp_override) {
			fp.ghcb_msr = fp.psc_resp_override;
			break;
		}
		RmpPage &p = fp.rmp[pa];
		if (op == PSC_OP_PRIVATE)
			p.assigned = true;
		else if (op == PSC_OP_SHARED) {
			if (p.validated)
				fp.violations.push_back("page made shared while validated");
			p.assigned = false;
			p.validated = false;
		}
		fp.ghcb_msr = GHCB_MSR_PSC_RESP;
		break;
	}
	case GHCB_MSR_VMPL_REQ:
		if (!pending_svsm_caa) {
			fp.violations.push_back("run-at-VMPL outside an SVSM call");
			fp.ghcb_msr = 1ull << 32 | GHCB_MSR_VMPL_RESP;
			break;
		}
		svsm_run(pending_svsm_caa);
		fp.ghcb_msr = GHCB_MSR_VMPL_RESP;
		break;
	case GHCB_MSR_HV_FT_REQ:
		fp.ghcb_msr = fp.hv_features_resp;
		break;
	case GHCB_MSR_TERM_REQ:
		current.set = (v >> 12) & 0xf;
		current.reason = (v >> 16) & 0xff;
		stop(Outcome::Terminated);
	default:
		fp.violations.push_back("unknown MSR request");
		fp.ghcb_msr = 0;
	}
}

static void pvalidate_page(uint64_t pa, bool validate, int *rc, bool *cf)
{
	RmpPage &p = fp.rmp[pa & ~0xfffull];
	*rc = 0;
	*cf = false;
	if (!p.assigned) {
		*rc = 1; // FAIL_INPUT: not a private page
		return;
	}
	if (p.validated == validate) {
		*cf = true;
		return;
	}
	p.validated = validate;
	if (validate)
		p.validations++;
}

// ---- the x86 accessors behind sev_hw.h ---------------------------------------------------------------

extern "C" {

u64 x86_host_rdmsr(u32 msr)
{
	if (msr == MSR_SEV_STATUS) {
		fp.status_msr_reads++;
		if (!sev_reported())
			fp.violations.push_back("status MSR read without SEV in CPUID (#GP)");
		return fp.sev_status;
	}
	if (msr == MSR_SEV_GHCB) {
		fp.ghcb_msr_accesses++;
		return fp.ghcb_msr;
	}
	if (msr == MSR_IA32_XSS)
		return fp.xss;
	fprintf(stderr, "rdmsr %#x\n", msr);
	abort();
}

void x86_host_wrmsr(u32 msr, u64 value)
{
	if (msr != MSR_SEV_GHCB) {
		fprintf(stderr, "wrmsr %#x\n", msr);
		abort();
	}
	fp.ghcb_msr_accesses++;
	fp.ghcb_msr = value;
}

void x86_host_vmgexit(void)
{
	if (!(fp.sev_status & SEV_STATUS_ES))
		fp.violations.push_back("VMGEXIT outside an SEV-ES guest");
	if (fp.ghcb_msr == (u64)&boot_stage_ghcb)
		page_call(&boot_stage_ghcb);
	else
		msr_call();
}

int x86_host_pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged)
{
	fp.pvalidate_calls++;
	if (fp.vmpl != 0)
		fp.violations.push_back("PVALIDATE above VMPL 0");
	if (page_size != 0)
		fp.violations.push_back("PVALIDATE of a large page");
	int rc;
	pvalidate_page(vaddr, validate, &rc, rmp_unchanged);
	if (fp.pvalidate_rc)
		rc = fp.pvalidate_rc;
	return rc;
}

int x86_host_rmpadjust(u64 vaddr, u64 page_size, u64 attrs)
{
	if (!(fp.sev_status & SEV_STATUS_SNP))
		fp.violations.push_back("RMPADJUST outside an SNP guest (#UD)");
	if (vaddr != (u64)&boot_stage_ghcb || page_size != 0 || attrs != 1)
		fp.violations.push_back("unexpected RMPADJUST operands");
	return fp.vmpl == 0 ? 0 : 2;
}

u64 x86_host_xgetbv(u32 index)
{
	if (index != 0 || !(fake_cpu.cr[4] & (1u << 18)))
		fp.violations.push_back("XGETBV without OSXSAVE");
	return fp.xcr0;
}

u8 x86_host_svsm_vmgexit(struct x86_svsm_regs *regs, u8 *call_pending)
{
	fp.regs[0] = regs->rax;
	fp.regs[1] = regs->rcx;
	fp.regs[2] = regs->rdx;
	fp.regs[3] = regs->r8;
	fp.regs[4] = regs->r9;
	*call_pending = 1;
	pending_svsm_caa = (struct svsm_ca *)((u8 *)call_pending - offsetof(struct svsm_ca, call_pending));
	x86_host_vmgexit();
	pending_svsm_caa = nullptr;
	u8 old = __atomic_exchange_n(call_pending, 0, __ATOMIC_SEQ_CST);
	regs->rax = fp.regs[0];
	regs->rcx = fp.regs[1];
	regs->rdx = fp.regs[2];
	regs->r8 = fp.regs[3];
	regs->r9 = fp.regs[4];
	return old;
}

u64 x86_host_irq_save(void)
{
	u64 flags = fp.interrupts ? 0x202 : 0x2;
	fp.interrupts = false;
	return flags;
}

void x86_host_irq_restore(u64 flags)
{
	if (flags & 0x200)
		fp.interrupts = true;
}

void x86_host_halt_forever(void) { stop(Outcome::Halted); }

bool x86_host_cbit_probe(u64 top, u64 *)
{
	fp.cbit_probes.push_back(top);
	return fp.cbit_matches;
}

void x86_host_halt_without_stack(void) { stop(Outcome::CbitHalted); }

// ---- boot-stage services ------------------------------------------------------

} // extern "C"

static FakeCpuidRegs platform_cpuid(u32 leaf, u32 subleaf)
{
	fp.cpuid_calls++;
	Regs4 r;
	if (fp.es_intercepts_cpuid) {
		// What the stage-1 #VC handler answers: the table, else the hypervisor.
		cpuid_leaf l = {};
		l.fn = leaf;
		l.subfn = subleaf;
		int rc = snp_cpuid(nullptr, nullptr, &l);
		if (rc == -95 && __sev_cpuid_hv_msr(&l))
			sev_es_terminate(0, 0);
		else if (rc && rc != -95)
			sev_es_terminate(0, 0);
		r = { l.eax, l.ebx, l.ecx, l.edx };
	} else {
		r = native_cpuid(leaf, subleaf);
	}
	return { r.eax, r.ebx, r.ecx, r.edx };
}

extern "C" {

bool cpu_has_feature(int feature)
{
	if (feature == X86_FEATURE_RDRAND)
		return fp.rdrand;
	return false;
}

int mark_page_decrypted(u64 address)
{
	fp.page_attr_calls.push_back("decrypted " + std::to_string(address == (u64)&boot_stage_ghcb));
	if (fp.attrs_change_page_state && !fp.decrypt_rc)
		snp_make_page_shared(address);
	return fp.decrypt_rc;
}
int mark_page_encrypted(u64 address)
{
	fp.page_attr_calls.push_back("encrypted " + std::to_string(address == (u64)&boot_stage_ghcb));
	if (fp.attrs_change_page_state && !fp.encrypt_rc)
		snp_make_page_private(address);
	return fp.encrypt_rc;
}
int mark_page_not_present(u64 address)
{
	fp.page_attr_calls.push_back("not_present " + std::to_string(address == (u64)&boot_stage_ghcb));
	return fp.not_present_rc;
}

int efi_config_table_location(const struct boot_params *, u64 *table_address, u32 *entry_count)
{
	if (!fp.efi_blob)
		return -22;
	*table_address = 0x1000;
	*entry_count = 3;
	return 0;
}

u64 efi_lookup_vendor_table(const struct boot_params *, u64, u32, const void *guid)
{
	static const u8 want[16] = { 0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
				     0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42 };
	return memcmp(guid, want, 16) == 0 ? fp.efi_blob : 0;
}
}
