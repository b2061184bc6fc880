// The 32-bit SEV code of the protected-mode entry (boot/cc/sev_32.S), run
// as a 32-bit host program.  Its CPUID, RDMSR, WRMSR, VMGEXIT, RDRAND, CR0
// moves and HLT are rewritten to traps in this process (priv_trap.h), so
// the host processor never sees them; the emulator plays the processor and
// a hypervisor that answers MSR-protocol CPUID.  Every call is traced: each
// privileged instruction it reaches must have been emulated.
// Exit status 0 pass, 1 fail.
#include <priv_trap.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

extern "C" {
uint64_t cached_sev_status;
uint64_t cbit_probe_word;
uint32_t get_sev_cbit_position(void);
void check_cbit_32bit(void);
void sev_msr_cpuid_request(void);
struct call32 {
	void *fn;
	uint32_t eax, edx, ecx_out, lost, eax_out, edx_out;
};
void call_guarded(struct call32 *c);
}

namespace {

struct Regs {
	uint32_t a, b, c, d;
};
std::map<uint32_t, Regs> cpuid_values;
uint64_t sev_status, ghcb_msr;
uint64_t msr_response_override; // non-zero: the hypervisor's answer
int status_reads, cr0_writes;
uint32_t cr0 = 0x11;
bool corrupt_on_paging, halted;
sigjmp_buf halt_jmp;
int failures;

#define call(traps, ...) call_traced(traps, __LINE__, __VA_ARGS__)
#define CHECK(cond)                                                            \
	do {                                                                   \
		if (!(cond)) {                                                 \
			printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
			failures++;                                            \
		}                                                              \
	} while (0)

uint32_t rdrand_value = 0x9abc0123;
int rdrand_failures; // RDRAND answers with CF clear this many times first

void emulate(PrivSite &site, mcontext_t *mc)
{
	greg_t *g = mc->gregs;
	switch (site.kind) {
	case Priv::Cpuid: {
		uint32_t fn = (uint32_t)g[REG_EAX];
		Regs r = cpuid_values.count(fn) ? cpuid_values[fn] : Regs{ 0, 0, 0, 0 };
		g[REG_EAX] = r.a;
		g[REG_EBX] = r.b;
		g[REG_ECX] = r.c;
		g[REG_EDX] = r.d;
		break;
	}
	case Priv::Rdmsr: {
		uint64_t v = 0;
		if ((uint32_t)g[REG_ECX] == 0xc0010131) {
			status_reads++;
			v = sev_status;
		} else if ((uint32_t)g[REG_ECX] == 0xc0010130) {
			v = ghcb_msr;
		}
		g[REG_EAX] = (uint32_t)v;
		g[REG_EDX] = (uint32_t)(v >> 32);
		break;
	}
	case Priv::Wrmsr:
		if ((uint32_t)g[REG_ECX] == 0xc0010130)
			ghcb_msr = (uint32_t)g[REG_EAX] | (uint64_t)(uint32_t)g[REG_EDX] << 32;
		break;
	case Priv::Vmgexit:
		if ((ghcb_msr & 0xfff) == 0x004) {
			uint32_t fn = ghcb_msr >> 32, reg = (ghcb_msr >> 30) & 3;
			Regs r = cpuid_values[fn];
			uint32_t val[4] = { r.a, r.b, r.c, r.d };
			ghcb_msr = (uint64_t)val[reg] << 32 | (uint64_t)reg << 30 | 0x005;
		}
		if (msr_response_override)
			ghcb_msr = msr_response_override;
		break;
	case Priv::Rdrand:
		if (rdrand_failures > 0) {
			rdrand_failures--;
			g[REG_EFL] &= ~1;
		} else {
			priv_gpr(mc, site.in.modrm.bytes[0] & 7) = rdrand_value++;
			g[REG_EFL] |= 1;
		}
		break;
	case Priv::MovFromCr:
		priv_gpr(mc, site.in.modrm.bytes[0] & 7) = cr0;
		break;
	case Priv::MovToCr: {
		uint32_t v = (uint32_t)priv_gpr(mc, site.in.modrm.bytes[0] & 7);
		cr0_writes++;
		if ((v & 0x80000000u) && !(cr0 & 0x80000000u) && corrupt_on_paging)
			cbit_probe_word ^= 1ull << 40; // read through a mapping with the wrong C-bit
		cr0 = v;
		break;
	}
	case Priv::Hlt:
		halted = true;
		siglongjmp(halt_jmp, 1);
	default:
		printf("FAIL: unexpected %s in %s\n", priv_name(site.kind), site.function);
		failures++;
		break;
	}
}

// Checks the trace of one call: nothing privileged ran natively, and the
// number of emulated traps is the number the path must take.
void check_trace(int expected_traps, int line)
{
	PrivTrace t = priv_trace_end();
	if (t.native || t.emulated != t.privileged || (expected_traps >= 0 && (int)t.emulated != expected_traps)) {
		printf("FAIL %s:%d: trace: %u privileged, %u emulated (expected %d), %u native (first %#lx)\n",
		       __FILE__, line, t.privileged, t.emulated, expected_traps, t.native,
		       (unsigned long)t.first_native);
		failures++;
	}
}

uint32_t call_traced(int traps, int line, void *fn, uint32_t eax = 0, uint32_t edx = 0, call32 *out = nullptr)
{
	call32 c = { fn, eax, edx, 0, 0, 0, 0 };
	priv_trace_begin();
	call_guarded(&c);
	check_trace(traps, line);
	CHECK(c.lost == 0);
	if (out)
		*out = c;
	return c.eax_out;
}

void sev_cpu(uint32_t max_ext, uint32_t sev_eax, uint32_t ebx)
{
	cpuid_values.clear();
	cpuid_values[0x80000000] = { max_ext, 0, 0, 0 };
	cpuid_values[0x8000001f] = { sev_eax, ebx, 0, 0 };
	status_reads = 0;
}

void test_cbit_position()
{
	// {highest extended leaf, 0x8000001f EAX, status MSR, C-bit, traps}:
	// CPUID 0x80000000, CPUID 0x8000001f, RDMSR, CPUID 0x8000001f.
	struct {
		uint32_t max_ext, sev_eax;
		uint64_t status;
		uint32_t cbit;
		int traps, status_reads;
	} cases[] = {
		{ 0x8000001e, 0xf, 1, 0, 1, 0 }, // no SEV leaf: no MSR read
		{ 0x80000021, 0xd, 1, 0, 2, 0 }, // SEV bit clear
		{ 0x80000021, 0xf, 6, 0, 3, 1 }, // SEV not enabled in the status MSR
		{ 0x80000021, 0xf, 1, 0x33, 4, 1 },
	};
	for (auto &c : cases) {
		sev_status = c.status;
		sev_cpu(c.max_ext, c.sev_eax, 0x1f3);
		CHECK(call(c.traps, (void *)get_sev_cbit_position) == c.cbit);
		CHECK(status_reads == c.status_reads);
	}
}

void test_cbit_check()
{
	cached_sev_status = 1ull << 32; // low half 0: nothing to check
	cr0_writes = 0;
	call(0, (void *)check_cbit_32bit);
	CHECK(cr0_writes == 0);

	// RDRAND twice (the first one retried once), CR0 read, two CR0 writes.
	cached_sev_status = 1;
	cbit_probe_word = 0;
	corrupt_on_paging = false;
	rdrand_failures = 1;
	call(6, (void *)check_cbit_32bit);
	CHECK(cr0_writes == 2);
	CHECK(cr0 == 0x11); // restored
	CHECK(cbit_probe_word == (0x9abc0123ull | 0x9abc0124ull << 32));

	corrupt_on_paging = true;
	cr0 = 0x11;
	halted = false;
	priv_trace_begin();
	if (!sigsetjmp(halt_jmp, 1)) {
		call32 c = { (void *)check_cbit_32bit, 0, 0, 0, 0, 0, 0 };
		call_guarded(&c);
	}
	check_trace(5, __LINE__); // two RDRANDs, CR0 read and write, HLT
	CHECK(halted);
}

void test_msr_cpuid()
{
	// WRMSR, VMGEXIT, RDMSR per request.
	cpuid_values[0x8000001f] = { 0x1000f, 0x1f3, 0xaa, 0xbb };
	call32 c;
	msr_response_override = 0;
	CHECK(call(3, (void *)sev_msr_cpuid_request, 1, 0x8000001f, &c) == 0);
	CHECK(c.edx_out == 0x1f3);
	CHECK(c.ecx_out == 0x55555555);
	CHECK(ghcb_msr == (0x1f3ull << 32 | 1u << 30 | 0x005));
	CHECK(call(3, (void *)sev_msr_cpuid_request, 3, 0x8000001f, &c) == 0);
	CHECK(c.edx_out == 0xbb);

	const uint64_t bad[] = { 0x006, 0x1005, 0x20000005ull | 7ull << 32 };
	for (uint64_t b : bad) {
		msr_response_override = b;
		CHECK(call(3, (void *)sev_msr_cpuid_request, 0, 1, &c) == 0xffffffffu);
		CHECK(c.ecx_out == 0x55555555);
	}
	msr_response_override = 0;
}

// The linked boot stage holds the real instructions where this process has
// traps.
void test_image_bytes(const char *const *fns, int n)
{
	for (int i = 0; i < n; i++) {
		std::string error;
		std::string image = priv_scan_file(BOOTSTAGE_ELF, fns[i], INSN_MODE_32, &error);
		if (!error.empty() || image.empty() || image != priv_sites_of(fns[i])) {
			printf("FAIL: %s: image has \"%s\", patched here \"%s\" %s\n", fns[i], image.c_str(),
			       priv_sites_of(fns[i]).c_str(), error.c_str());
			failures++;
		}
	}
}

} // namespace

int main()
{
	static const char *const fns[] = { "get_sev_cbit_position", "check_cbit_32bit", "sev_msr_cpuid_request" };
	if (!priv_trap_patch(fns, 3)) {
		printf("FAIL: cannot patch the code under test: %s\n", priv_trap_error());
		return 1;
	}
	priv_trap_install(emulate);

	test_cbit_check();
	test_msr_cpuid();
	test_cbit_position();
	test_image_bytes(fns, 3);

	printf("%s (%d failures)\n", failures ? "FAIL" : "PASS", failures);
	return failures ? 1 : 0;
}
