// Stage-0 #VC handling run as real 32-bit code on the host: the handler is
// entered with the frame the processor builds, its MSR-protocol requests are
// answered here, and its privileged instructions (LIDT, WRMSR, VMGEXIT, HLT)
// are rewritten to traps in this process (priv_trap.h) and emulated, so
// what the host does with them never matters.  A plain program (no 32-bit
// test framework here): exit status 0 when every check holds.
#include <priv_trap.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ucontext.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" {
struct vc32_frame {
	uint32_t eax, ebx, ecx, edx, esi, edi, exit_code, ebp_back;
};
void enter_vc32(struct vc32_frame *f);
void install_vc_idt_32bit(void);
void vc_handler_32bit(void);
extern uint8_t boot_stage_idt32[256];
extern uint8_t boot_stage_idt32_desc[6];
extern uint32_t cpuid_site_addr;
int fake_msr_cpuid(uint32_t reg, uint32_t fn, uint32_t *value);
}

static int failures;
#define CHECK(cond)                                                                                                \
	do {                                                                                                       \
		if (!(cond)) {                                                                                     \
			fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, current_case, #cond); \
			failures++;                                                                                \
		}                                                                                                  \
	} while (0)
static const char *current_case = "";

// The hypervisor.
struct Regs4 {
	uint32_t v[4];
};
static std::map<uint32_t, Regs4> hv_cpuid;
static int fail_register = -1;
static std::vector<std::pair<uint32_t, uint32_t>> requests; // (register, function)

int fake_msr_cpuid(uint32_t reg, uint32_t fn, uint32_t *value)
{
	requests.emplace_back(reg, fn);
	if ((int)reg == fail_register)
		return -1;
	*value = hv_cpuid[fn].v[reg & 3];
	return 0;
}

// Privileged instructions.
static sigjmp_buf stop;
static int wrmsr_count, hlt_count;
static uint32_t term_ecx, term_eax, term_edx;
static uint32_t lidt_operand;

static int native_cpuid;

static void emulate(PrivSite &site, mcontext_t *mc)
{
	greg_t *g = mc->gregs;
	switch (site.kind) {
	case Priv::Wrmsr:
		term_ecx = g[REG_ECX];
		term_eax = g[REG_EAX];
		term_edx = g[REG_EDX];
		if (++wrmsr_count == 2)
			siglongjmp(stop, 1);
		break;
	case Priv::Vmgexit: // the guest's registers are its own: only the MSR carries answers
		break;
	case Priv::Hlt:
		hlt_count++;
		break;
	case Priv::Lidt:
		lidt_operand = (uint32_t)priv_mem_operand(site, mc);
		break;
	case Priv::Cpuid: // the instruction behind the frame: the handler did not step over it
		native_cpuid++;
		break;
	default:
		fprintf(stderr, "unexpected %s in %s\n", priv_name(site.kind), site.function);
		_exit(2);
	}
}

static void reset(const char *name)
{
	current_case = name;
	hv_cpuid.clear();
	fail_register = -1;
	requests.clear();
	wrmsr_count = hlt_count = native_cpuid = 0;
	term_ecx = term_eax = term_edx = 0;
}

// Runs the handler; true when it returned through IRET, false when it
// asked for termination (twice: once more after waking from HLT).
// Each run is traced: every privileged instruction it reaches must have
// been emulated, and their number is the path's (traps).
static bool run_traced(struct vc32_frame *f, int traps, int line)
{
	bool returned = false;
	priv_trace_begin();
	if (sigsetjmp(stop, 1) == 0) {
		enter_vc32(f);
		returned = true;
	}
	PrivTrace t = priv_trace_end();
	if (t.native || t.emulated != t.privileged || (int)t.emulated != traps) {
		fprintf(stderr, "%s:%d: %s: trace: %u privileged, %u emulated (expected %d), %u native\n", __FILE__,
			line, current_case, t.privileged, t.emulated, traps, t.native);
		failures++;
	}
	CHECK(native_cpuid == 0);
	return returned;
}
#define run(f, traps) run_traced(f, traps, __LINE__)

static void expect_terminated(bool returned, size_t requests_made)
{
	CHECK(!returned);
	CHECK(term_ecx == 0xc0010130u);
	CHECK(term_eax == 0x100u);
	CHECK(term_edx == 0u);
	CHECK(hlt_count == 1);
	CHECK(requests.size() == requests_made);
}

int main()
{
	static const char *const fns[] = { "install_vc_idt_32bit", "vc_handler_32bit", "enter_vc32" };
	if (!priv_trap_patch(fns, 3)) {
		fprintf(stderr, "cannot patch the code under test: %s\n", priv_trap_error());
		return 1;
	}
	priv_trap_install(emulate);

	reset("install writes gate 29 and loads the table");
	memset(boot_stage_idt32, 0xee, 29 * 8);
	priv_trace_begin();
	install_vc_idt_32bit();
	{
		PrivTrace t = priv_trace_end();
		CHECK(t.native == 0 && t.privileged == 1 && t.emulated == 1); // LIDT
	}
	{
		uint32_t lo, hi, base;
		uint16_t limit;
		memcpy(&lo, boot_stage_idt32 + 29 * 8, 4);
		memcpy(&hi, boot_stage_idt32 + 29 * 8 + 4, 4);
		memcpy(&limit, boot_stage_idt32_desc, 2);
		memcpy(&base, boot_stage_idt32_desc + 2, 4);
		uint32_t handler = (uint32_t)(uintptr_t)&vc_handler_32bit;
		CHECK(lo == (8u << 16 | (handler & 0xffff)));
		CHECK(hi == ((handler & 0xffff0000u) | 0x8e00));
		CHECK(limit == 0xff);
		CHECK(base == (uint32_t)(uintptr_t)boot_stage_idt32);
		CHECK(lidt_operand == (uint32_t)(uintptr_t)boot_stage_idt32_desc);
		bool others_untouched = boot_stage_idt32[28 * 8 + 7] == 0xee && boot_stage_idt32[30 * 8] == 0;
		CHECK(others_untouched);
	}

	reset("CPUID from the hypervisor, ECX ignored, two bytes stepped over");
	hv_cpuid[0x8000001f] = { { 0x1b, 0x233, 0x1fd, 0x1 } };
	{
		vc32_frame f = { 0x8000001f, 0x11111111, 0x7, 0x22222222, 0x5a5a5a5a, 0xa5a5a5a5, 0x72, 0 };
		CHECK(run(&f, 0));
		CHECK(f.eax == 0x1b && f.ebx == 0x233 && f.ecx == 0x1fd && f.edx == 0x1);
		CHECK(f.esi == 0x5a5a5a5a && f.edi == 0xa5a5a5a5);
		CHECK(f.ebp_back == (uint32_t)(uintptr_t)&f);
		CHECK(requests.size() == 4);
		for (uint32_t r = 0; r < 4 && r < requests.size(); r++)
			CHECK(requests[r] == std::make_pair(r, 0x8000001fu));
	}

	reset("a plain leaf passes whatever its values");
	hv_cpuid[0] = { { 0xd, 0x68747541, 0x444d4163, 0x69746e65 } };
	{
		vc32_frame f = { 0, 0, 0, 0, 0, 0, 0x72, 0 };
		CHECK(run(&f, 0));
		CHECK(f.eax == 0xd && f.ebx == 0x68747541 && f.ecx == 0x444d4163 && f.edx == 0x69746e65);
	}

	reset("highest extended leaf 0x8000001f is enough");
	hv_cpuid[0x80000000] = { { 0x8000001f, 0, 0, 0 } };
	{
		vc32_frame f = { 0x80000000, 0, 0, 0, 0, 0, 0x72, 0 };
		CHECK(run(&f, 0));
		CHECK(f.eax == 0x8000001f);
	}

	reset("exit code other than CPUID terminates");
	{
		vc32_frame f = { 0, 0, 0, 0, 0, 0, 0x7b, 0 };
		expect_terminated(run(&f, 4), 0);
	}

	reset("a failed request terminates at once");
	fail_register = 2;
	{
		vc32_frame f = { 1, 0, 0, 0, 0, 0, 0x72, 0 };
		expect_terminated(run(&f, 4), 3);
	}

	reset("highest extended leaf below 0x8000001f terminates");
	hv_cpuid[0x80000000] = { { 0x8000001e, 0, 0, 0 } };
	{
		vc32_frame f = { 0x80000000, 0, 0, 0, 0, 0, 0x72, 0 };
		expect_terminated(run(&f, 4), 4);
	}

	reset("0x8000001f without the SEV bit terminates");
	hv_cpuid[0x8000001f] = { { 0x1d, 0x233, 0, 0 } };
	{
		vc32_frame f = { 0x8000001f, 0, 0, 0, 0, 0, 0x72, 0 };
		expect_terminated(run(&f, 4), 4);
	}

	reset("the image holds the real instructions where this process has traps");
	for (const char *fn : { "install_vc_idt_32bit", "vc_handler_32bit" }) {
		std::string error;
		std::string image = priv_scan_file(BOOTSTAGE_ELF, fn, INSN_MODE_32, &error);
		CHECK(error.empty());
		CHECK(!image.empty());
		CHECK(image == priv_sites_of(fn));
	}

	if (failures)
		fprintf(stderr, "%d check(s) failed\n", failures);
	else
		printf("stage-0 #VC checks passed\n");
	return failures ? 1 : 0;
}
