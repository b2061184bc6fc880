/*
 * Plays the TDX module, the hypervisor, PVALIDATE and the SVSM, with the global cc as both script
 * and record: a test sets the answers it wants, runs the code, then reads what was logged.
 * Page-state changes fill private_pages and both validation routes count into validations, so
 * check_validated_once can judge a range whichever route was taken. Code that may terminate has to
 * run under run_cc, because sev_es_terminate jumps back through the pointers set there. Since this
 * state is global, reset_cc has to come between tests.
 */
#include "cc_fakes.h"

#include <arch/x86/flags.h>
#include <arch/x86/sev.h>
#include <boot/console.h>
#include <boot/cpu.h>
#include <boot/unaccepted.h>
#include <boot_fatal_trap.h>
#include <fake_cpu.h>

#include <csetjmp>
#include <cstring>

FakeCc cc;
static std::jmp_buf *term_env;
static CcRun *term_run;

extern "C" {

u8 *host_low_memory;
struct efi_unaccepted_memory *unaccepted_memory_table;

// SEV layer state.
alignas(4096) static struct ghcb fake_ghcb;
struct ghcb *active_ghcb;
u8 guest_vmpl;
u64 cbit_probe_word;
alignas(4096) static struct svsm_ca fake_caa;
struct svsm_ca *svsm_calling_area = &fake_caa;
u64 svsm_calling_area_pa = (u64)(uintptr_t)&fake_caa;

u64 __tdcall(u64 leaf, struct tdx_module_args *args)
{
	if (leaf != TDG_MEM_PAGE_ACCEPT)
		return ~0ull;
	// Logged before the refusal test, so accept_log holds attempts and accepted only successes.
	// RCX carries the page size in its low bits and refused matches the whole value: refusing
	// 0x40000000 | 2 still lets 0x40000000 | 1 through.
	cc.accept_log.push_back(args->rcx);
	if (cc.refused.count(args->rcx))
		return 0xc000000000000001ull;
	cc.accepted.push_back(args->rcx);
	return 0;
}

u64 __tdcall_ret(u64 leaf, struct tdx_module_args *args) { return __tdcall(leaf, args); }

u64 __tdcall_saved_ret(u64 leaf, struct tdx_module_args *args)
{
	if (leaf != TDG_VP_VMCALL)
		return ~0ull;
	// Copied before the answers below overwrite R10 and R11.
	cc.vmcalls.push_back({ *args });
	if (cc.tdcall_fails)
		return 0x8000000000000000ull;
	args->r10 = cc.vmcall_status;
	if (args->r11 == TDVMCALL_INSTRUCTION_IO) {
		cc.io_sizes.push_back(args->r12);
		if (args->r13 == TDVMCALL_IO_READ) {
			auto it = cc.port_in.find((u16)args->r14);
			// Dirty the high bits: only the low byte may count.
			args->r11 = 0xabcd00 | (it == cc.port_in.end() ? 0 : it->second);
		} else {
			cc.port_out.push_back({ (u16)args->r14, args->r15 });
			args->r11 = 0;
		}
	}
	return 0;
}

bool snp_is_enabled(void) { return cc.snp; }

bool ghcb_early_init(void)
{
	cc.ghcb_inits++;
	if (!cc.ghcb_init_ok)
		return false;
	memset(&fake_ghcb, 0, sizeof(fake_ghcb));
	active_ghcb = &fake_ghcb;
	return true;
}

void sev_es_terminate(u32 set, u32 reason)
{
	term_run->end = End::Terminated;
	term_run->set = set;
	term_run->reason = reason;
	std::longjmp(*term_env, 1);
}

enum es_result sev_es_ghcb_hv_call(struct ghcb *ghcb, struct es_em_ctxt *, u64 exit_code, u64 info1,
				   u64 info2)
{
	static int call_no;
	snp_psc_desc *d = (snp_psc_desc *)ghcb->shared_buffer;
	if (exit_code != SVM_VMGEXIT_PSC || info1 || info2 || !ghcb_valid(ghcb, sw_scratch) ||
	    ghcb->save.sw_scratch != (u64)(uintptr_t)ghcb->shared_buffer)
		return ES_VMM_ERROR;
	// A zero cur_entry marks a new batch; later calls that resume a partly processed one are not
	// recorded again.
	if (d->hdr.cur_entry == 0) {
		call_no = 0;
		Psc b;
		for (unsigned i = 0; i <= d->hdr.end_entry; i++)
			b.entries.push_back(d->entries[i]);
		cc.psc_batches.push_back(b);
	}
	for (unsigned n = 0; n < cc.psc_per_call && d->hdr.cur_entry <= d->hdr.end_entry; n++) {
		u64 e = d->entries[d->hdr.cur_entry++];
		// Bits 51:12 hold the frame number: a 2 MiB entry for 0x200000 gives gfn 0x200 and marks
		// frames 0x200 to 0x3ff.
		u64 gfn = (e >> 12) & ((1ull << 40) - 1);
		u64 pages = (e & PSC_ENTRY_PAGESIZE) ? 512 : 1;
		if (((e >> 52) & 0xf) == PSC_OP_PRIVATE)
			for (u64 p = 0; p < pages; p++)
				cc.private_pages.insert(gfn + p);
	}
	ghcb->save.sw_exit_info_1 = 0;
	ghcb->save.sw_exit_info_2 = cc.info2;
	// Runs last, so the tampering is what the caller sees on return.
	if (cc.hostile)
		cc.hostile(*d, ++call_no);
	return ES_OK;
}

static void validate_frame(u64 frame)
{
	// A count rather than a flag, so that validating a frame twice is noticed.
	cc.validations[frame]++;
}

int x86_host_pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged)
{
	cc.pvalidate_calls++;
	*rmp_unchanged = false;
	if (cc.force_rc)
		return cc.force_rc;
	if (!validate)
		return 0;
	if (page_size) {
		// Refused before any frame is counted, so a retry at 4 KiB leaves each count at 1.
		if (cc.rmp_4k_only.count(vaddr))
			return 6;
		for (u64 p = 0; p < 512; p++)
			validate_frame((vaddr >> 12) + p);
		return 0;
	}
	validate_frame(vaddr >> 12);
	return 0;
}

int svsm_perform_call_protocol(struct svsm_call *call)
{
	if (call->caa != &fake_caa || call->rax != SVSM_CORE_PVALIDATE ||
	    call->rcx != svsm_calling_area_pa + 8)
		return -22;
	if (cc.interrupts)
		cc.interrupts_off_during_svsm = false;
	auto *pc = (struct svsm_pvalidate_call *)fake_caa.svsm_buffer;
	if (pc->cur_index == 0)
		cc.svsm_requests.push_back(pc->num_entries);
	for (; pc->cur_index < pc->num_entries; pc->cur_index++) {
		u64 e = pc->entry[pc->cur_index];
		cc.svsm_bits_11_4.push_back(e & 0xff0);
		u64 frame = e >> 12;
		if (!(e & SVSM_PVALIDATE_ACTION))
			continue;
		if ((e & 3) == 1) {
			// cur_index stays on the refused entry, and the entries before it remain validated.
			if (cc.rmp_4k_only.count(frame << 12)) {
				call->rax_out = SVSM_PVALIDATE_FAIL_SIZEMISMATCH;
				return -22;
			}
			for (u64 p = 0; p < 512; p++)
				validate_frame(frame + p);
		} else {
			validate_frame(frame);
		}
	}
	call->rax_out = 0;
	return 0;
}

u64 x86_host_irq_save(void)
{
	// Bit 9 is the interrupt flag in EFLAGS.
	u64 f = cc.interrupts ? 0x200 : 0;
	cc.interrupts = false;
	return f;
}

void x86_host_irq_restore(u64 flags) { cc.interrupts = flags & 0x200; }
}

void reset_cc()
{
	cc = FakeCc();
	fake_cpu_reset();
	active_ghcb = nullptr;
	guest_vmpl = 0;
	tdx_present = tdx_present_known = 0;
	unaccepted_memory_table = nullptr;
	memset(&fake_caa, 0x5a, sizeof(fake_caa)); // stale calling-area bits
	port_access_ops.in_byte = port_in_byte;
	port_access_ops.out_byte = port_out_byte;
	port_access_ops.out_word = port_out_word;
	serial_port_base = 0;
	screen_cols = screen_rows = 0;
}

void set_tdx_signature(const char *s)
{
	FakeCpuidRegs r = {};
	// The twelve characters go to EBX, EDX and ECX in that order: "Inte", "lTDX" and four spaces
	// for the real signature.
	memcpy(&r.b, s, 4);
	memcpy(&r.d, s + 4, 4);
	memcpy(&r.c, s + 8, 4);
	fake_cpu.set_leaf(0x21, 0, r);
}

int leaf21_queries()
{
	int n = 0;
	for (u32 leaf : fake_cpu.cpuid_log)
		n += leaf == 0x21;
	return n;
}

CcRun run_cc(const std::function<void()> &fn)
{
	CcRun r;
	term_run = &r;
	std::string msg;
	bool fatal = boot_catch_fatal(
		[&] {
			std::jmp_buf env;
			term_env = &env;
			// The longjmp lands here with 1, which skips fn and lets the lambda end normally; r
			// already holds the reason.
			if (setjmp(env) == 0)
				fn();
			term_env = nullptr;
		},
		&msg);
	if (fatal) {
		r.end = End::Fatal;
		r.fatal = msg;
	}
	return r;
}

std::string check_validated_once(uint64_t start, uint64_t end)
{
	for (uint64_t f = start >> 12; f < end >> 12; f++) {
		if (!cc.private_pages.count(f))
			return "frame " + std::to_string(f) + " not private";
		auto it = cc.validations.find(f);
		int n = it == cc.validations.end() ? 0 : it->second;
		if (n != 1)
			return "frame " + std::to_string(f) + " validated " + std::to_string(n) + " times";
	}
	// The loop above cannot see frames outside the range, so stray validations are looked for
	// here.
	for (auto &[f, n] : cc.validations)
		if (f < start >> 12 || f >= end >> 12)
			return "frame " + std::to_string(f) + " outside the range validated";
	return "";
}
