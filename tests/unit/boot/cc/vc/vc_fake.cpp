/*
 * Plays the hypervisor and the hardware hooks for #VC handlers run as ordinary host code. A
 * handler writes the GHCB MSR, issues VMGEXIT and reads its answer back from the same MSR or the
 * GHCB page; both kinds of exchange are logged in vf, and broken protocol rules are added to
 * vf.violations rather than stopping the run. Tests call reset_vc first, set the answers in vf,
 * then enter the handler through run_vc, because termination and halting leave by a long jump that
 * needs its frame.
 */
#include "vc_fake.h"

#include <arch/x86/halt.h>
#include <arch/x86/msr.h>
#include <arch/x86/sev.h>
#include <boot/cpu.h>
#include <boot/ident_map.h>
#include <boot/insn.h>
#include <boot/sev_hw.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

VcFake vf;

static sigjmp_buf vc_jump;
static bool vc_running;
static uint64_t ghcb_msr;
static VcRun current;

// With active_ghcb null, VMGEXIT takes the MSR protocol until the code under test sets up a page.
void reset_vc()
{
	vf = VcFake();
	fake_cpu_reset();
	ghcb_msr = 0;
	active_ghcb = nullptr;
	memset(&boot_stage_ghcb, 0, sizeof(boot_stage_ghcb));
	memset(&cpuid_table_snapshot, 0, sizeof(cpuid_table_snapshot));
	cpuid_max_std_leaf = cpuid_max_hyp_leaf = cpuid_max_ext_leaf = 0;
	cached_sev_status = SEV_STATUS_SEV | SEV_STATUS_ES;
	negotiated_ghcb_version = 2;
	memory_encryption_mask = 1ull << 51;
}

VcRun run_vc(const std::function<void()> &fn)
{
	current = VcRun();
	vc_running = true;
	// A jump from leave lands here with a nonzero value, so fn is not entered again. Both paths
	// then clear vc_running.
	if (sigsetjmp(vc_jump, 0) == 0)
		fn();
	vc_running = false;
	return current;
}

// Frames between the handler and run_vc are dropped without unwinding, so the result travels in
// the static current. Jumping after run_vc has returned would be undefined, hence the abort.
[[noreturn]] static void leave(VcOutcome how)
{
	if (!vc_running) {
		fprintf(stderr, "guest stopped outside run_vc\n");
		abort();
	}
	current.outcome = how;
	siglongjmp(vc_jump, 1);
}

static Regs4 cpuid_of(uint32_t fn)
{
	// Uses find, so a lookup adds no entry; a leaf the test did not set reads as zeros.
	auto it = vf.cpuid.find(fn);
	return it == vf.cpuid.end() ? Regs4{ 0, 0, 0, 0 } : it->second;
}

static void msr_protocol(uint64_t req)
{
	Exchange x = {};
	x.msr = req;
	// Logged before the answer because a termination request never comes back from the switch.
	vf.log.push_back(x);
	switch (req & 0xfff) {
	case GHCB_MSR_CPUID_REQ: {
		uint32_t fn = (uint32_t)(req >> 32);
		unsigned reg = (req >> 30) & 3;
		Regs4 r = cpuid_of(fn);
		uint32_t v[4] = { r.eax, r.ebx, r.ecx, r.edx };
		bool bad = false;
		for (uint32_t f : vf.cpuid_msr_bad)
			bad |= f == fn;
		// The value goes in the upper half and the response code in the low 12 bits: register 1 of
		// a leaf whose EBX is 0x233 gives 0x233 in bits 63:32.
		ghcb_msr = (uint64_t)v[reg] << 32 | (bad ? 0x7ffu : GHCB_MSR_CPUID_RESP);
		return;
	}
	case GHCB_MSR_REG_GPA_REQ:
		ghcb_msr = (req & ~0xfffull) | GHCB_MSR_REG_GPA_RESP;
		return;
	case GHCB_MSR_TERM_REQ:
		current.term_msr = req;
		leave(VcOutcome::Terminated);
	default:
		vf.violations.push_back("unknown MSR request");
		ghcb_msr = 0;
	}
}

// The hypervisor marks exactly the fields it returns.
static void answer(struct ghcb *g, std::initializer_list<unsigned> bits)
{
	g->save.valid_bitmap[0] = 0;
	g->save.valid_bitmap[1] = 0;
	for (unsigned b : bits) {
		bool omitted = false;
		for (unsigned o : vf.omit_valid)
			omitted |= o == b;
		if (!omitted)
			ghcb_mark_valid(g, b);
	}
}

static void page_call(struct ghcb *g)
{
	// Inputs and their valid bits are copied first, since the answer reuses the same fields and
	// clears the bitmap.
	Exchange x = {};
	x.page = true;
	x.msr = (uint64_t)g;
	x.exit_code = g->save.sw_exit_code;
	x.info1 = g->save.sw_exit_info_1;
	x.info2 = g->save.sw_exit_info_2;
	x.rax = g->save.rax;
	x.rcx = g->save.rcx;
	x.xcr0 = g->save.xcr0;
	x.scratch = g->save.sw_scratch;
	x.rax_valid = ghcb_valid(g, rax);
	x.rcx_valid = ghcb_valid(g, rcx);
	x.xcr0_valid = ghcb_valid(g, xcr0);
	x.scratch_valid = ghcb_valid(g, sw_scratch);
	if (!ghcb_valid(g, sw_exit_code) || !ghcb_valid(g, sw_exit_info_1) || !ghcb_valid(g, sw_exit_info_2))
		vf.violations.push_back("exit code or info without valid bit");
	if (g->ghcb_usage != 0 || g->protocol_version != negotiated_ghcb_version)
		vf.violations.push_back("usage or version");

	const unsigned RAX = OMIT(rax), RBX = OMIT(rbx), RCX = OMIT(rcx), RDX = OMIT(rdx);
	g->save.sw_exit_info_1 = 0;
	g->save.sw_exit_info_2 = 0;
	if (vf.fail_info1 || vf.fail_info2) {
		g->save.sw_exit_info_1 = vf.fail_info1;
		g->save.sw_exit_info_2 = vf.fail_info2;
		answer(g, {});
		vf.log.push_back(x);
		return;
	}

	switch (x.exit_code) {
	case SVM_EXIT_CPUID: {
		if (!x.rax_valid || !x.rcx_valid || !x.xcr0_valid)
			vf.violations.push_back("CPUID inputs without valid bits");
		Regs4 r = cpuid_of((uint32_t)x.rax);
		// Nonzero upper halves show whether the handler keeps just 32 bits of each register.
		uint64_t hi = vf.page_cpuid_rax_hi << 32;
		g->save.rax = r.eax | hi;
		g->save.rbx = r.ebx | hi;
		g->save.rcx = r.ecx | hi;
		g->save.rdx = r.edx | hi;
		answer(g, { RAX, RBX, RCX, RDX });
		break;
	}
	case SVM_EXIT_RDTSC:
	case SVM_EXIT_RDTSCP:
		g->save.rax = vf.tsc & 0xffffffff;
		g->save.rdx = vf.tsc >> 32;
		// RCX is written for both exits but marked valid for RDTSCP alone.
		g->save.rcx = vf.tsc_aux;
		if (x.exit_code == SVM_EXIT_RDTSCP)
			answer(g, { RAX, RDX, RCX });
		else
			answer(g, { RAX, RDX });
		break;
	case SVM_EXIT_IOIO: {
		// Info1 of 0x11, for example, decodes as input, not string, size 1.
		bool in = x.info1 & 1, str = x.info1 & 4;
		unsigned size = (x.info1 >> 4) & 7;
		if (size != 1 && size != 2 && size != 4)
			vf.violations.push_back("IOIO data size");
		if (!str) {
			if (!x.rax_valid)
				vf.violations.push_back("IOIO without rax");
			if (in) {
				g->save.rax = vf.in_value;
				answer(g, { RAX });
			} else {
				answer(g, {});
			}
			break;
		}
		uint64_t buf = (uint64_t)g->shared_buffer;
		if (!x.scratch_valid || x.scratch < buf || x.scratch + x.info2 * size > buf + sizeof(g->shared_buffer))
			vf.violations.push_back("scratch outside the shared buffer");
		uint8_t *data = (uint8_t *)x.scratch;
		if (in) {
			// For string input info2 is the repeat count: 3 items of size 2 fill six bytes,
			// counting up from in_fill and wrapping at 256.
			for (uint64_t k = 0; k < x.info2 * size; k++)
				data[k] = (uint8_t)(vf.in_fill + k);
		} else {
			x.out_data.assign(data, data + x.info2 * size);
		}
		answer(g, {});
		break;
	}
	default:
		vf.violations.push_back("unexpected exit code");
		g->save.sw_exit_info_1 = 1;
	}
	// Logged last so that out_data is included.
	vf.log.push_back(x);
}

extern "C" {

u64 x86_host_rdmsr(u32 msr)
{
	if (msr == MSR_SEV_GHCB)
		return ghcb_msr;
	vf.violations.push_back("rdmsr of another MSR");
	return 0;
}

void x86_host_wrmsr(u32 msr, u64 value)
{
	if (msr == MSR_SEV_GHCB)
		ghcb_msr = value;
	else
		vf.violations.push_back("wrmsr of another MSR");
}

void x86_host_vmgexit(void)
{
	// The MSR selects the protocol: the active page's own address means a page exchange, other
	// values are decoded as MSR requests.
	if (active_ghcb && ghcb_msr == (uint64_t)active_ghcb)
		page_call(active_ghcb);
	else
		msr_protocol(ghcb_msr);
}

u64 x86_host_xgetbv(u32 index) { return index == 0 ? vf.xcr0 : 0; }
void x86_host_halt_forever(void) { leave(VcOutcome::Halted); }
bool x86_host_cbit_probe(u64, u64 *) { return true; }
void x86_host_halt_without_stack(void) { leave(VcOutcome::Halted); }

int mark_page_decrypted(u64)
{
	vf.decrypt_calls++;
	return vf.decrypt_rc;
}
int mark_page_encrypted(u64) { return 0; }
int mark_page_not_present(u64) { return 0; }
bool cpu_has_feature(int) { return true; }
}
