// The protected-mode entries' processor check (boot/cpu/verify_cpu.S)
// run as real 32-bit code on the host.  Its CPUID, RDMSR and WRMSR are
// rewritten to traps in this process (priv_trap.h) and answered from each
// case's processor, so the vendor fix-ups are seen whatever the host is:
// the XD-disable clear in IA32_MISC_ENABLE exactly for Intel family > 6 or
// family 6 model >= 0xD with bit 34 set, and the AMD SSE enable in HWCR.
// A plain program (no 32-bit test framework here): exit status 0 when every
// check holds.
#include <priv_trap.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MISC_ENABLE = 0x1a0, HWCR = 0xc0010015;
constexpr uint64_t XD_DISABLE = 1ull << 34, HWCR_SSE_DISABLE = 1ull << 15;
constexpr uint32_t LEAF1_EDX_ALL = 0x07008161; // FPU MSR PAE CX8 CMOV FXSR SSE SSE2
constexpr uint32_t SSE_BITS = 0x06000000;

struct Vendor {
	uint32_t ebx, edx, ecx;
};
constexpr Vendor INTEL = { 0x756e6547, 0x49656e69, 0x6c65746e };
constexpr Vendor AMD = { 0x68747541, 0x69746e65, 0x444d4163 };
constexpr Vendor CENTAUR = { 0x746e6543, 0x48727561, 0x736c7561 };

struct Processor {
	Vendor vendor;
	uint32_t signature; // leaf 1 EAX
	uint64_t misc_enable, hwcr;
	uint32_t leaf1_edx = LEAF1_EDX_ALL;
	bool long_mode = true;
};

struct MsrWrite {
	uint32_t msr;
	uint64_t value;
	bool operator==(const MsrWrite &o) const { return msr == o.msr && value == o.value; }
};

Processor cpu;
std::vector<MsrWrite> writes;
std::vector<uint32_t> reads;
int failures;
const char *current = "";

void emulate(PrivSite &site, mcontext_t *mc)
{
	greg_t *g = mc->gregs;
	switch (site.kind) {
	case Priv::Cpuid: {
		uint32_t a = 0, b = 0, c = 0, d = 0;
		switch ((uint32_t)g[REG_EAX]) {
		case 0: a = 0xd, b = cpu.vendor.ebx, c = cpu.vendor.ecx, d = cpu.vendor.edx; break;
		case 1:
			a = cpu.signature;
			d = cpu.leaf1_edx;
			if (cpu.vendor.ebx == AMD.ebx && (cpu.hwcr & HWCR_SSE_DISABLE))
				d &= ~SSE_BITS;
			break;
		case 0x80000000: a = 0x80000008; break;
		case 0x80000001: d = cpu.long_mode ? 1u << 29 : 0; break;
		}
		g[REG_EAX] = a, g[REG_EBX] = b, g[REG_ECX] = c, g[REG_EDX] = d;
		break;
	}
	case Priv::Rdmsr: {
		uint32_t msr = (uint32_t)g[REG_ECX];
		reads.push_back(msr);
		uint64_t v = msr == MISC_ENABLE ? cpu.misc_enable : msr == HWCR ? cpu.hwcr
										: 0;
		g[REG_EAX] = (uint32_t)v;
		g[REG_EDX] = (uint32_t)(v >> 32);
		break;
	}
	case Priv::Wrmsr: {
		uint32_t msr = (uint32_t)g[REG_ECX];
		uint64_t v = (uint32_t)g[REG_EAX] | (uint64_t)(uint32_t)g[REG_EDX] << 32;
		writes.push_back({ msr, v });
		if (msr == MISC_ENABLE)
			cpu.misc_enable = v;
		else if (msr == HWCR)
			cpu.hwcr = v;
		break;
	}
	default:
		printf("FAIL %s: unexpected %s\n", current, priv_name(site.kind));
		failures++;
	}
}

#define CHECK(cond)                                                                         \
	do {                                                                                \
		if (!(cond)) {                                                              \
			printf("FAIL %s:%d: %s: %s\n", __FILE__, __LINE__, current, #cond); \
			failures++;                                                         \
		}                                                                           \
	} while (0)

// Called with DF set, which must come back: EFLAGS is restored.
uint32_t run_verify_cpu(bool *flags_restored)
{
	uint32_t r, flags;
	asm volatile("std\n\t"
		     "call verify_cpu\n\t"
		     "pushfl\n\t"
		     "cld\n\t"
		     "popl %1"
		     : "=a"(r), "=S"(flags)
		     :
		     : "ebx", "ecx", "edx", "edi", "memory", "cc");
	*flags_restored = flags & 0x400;
	return r;
}

// Misc-enable value with XD disabled, other bits that must survive.
constexpr uint64_t MISC_XD_OFF = XD_DISABLE | 0x0000000100850089ull;
constexpr uint64_t MISC_XD_ON = 0x0000000100850089ull;

struct Case {
	const char *name;
	Processor p;
	uint32_t result;
	std::vector<uint32_t> reads;
	std::vector<MsrWrite> writes;
};

const std::vector<Case> cases = {
	// The XD rule: family with its extension above 6, or family 6 with the
	// extended model >= 0xD; bit 34 cleared only when set.
	{ "Intel family 6 model 0xF, XD disabled", { INTEL, 0x000006f2, MISC_XD_OFF, 0 }, 0, { MISC_ENABLE }, { { MISC_ENABLE, MISC_XD_ON } } },
	{ "Intel family 6 model 0xF, XD already enabled: no write", { INTEL, 0x000006f2, MISC_XD_ON, 0 }, 0, { MISC_ENABLE }, {} },
	{ "Intel family 6 model 0xD (the first)", { INTEL, 0x000006d8, MISC_XD_OFF, 0 }, 0, { MISC_ENABLE }, { { MISC_ENABLE, MISC_XD_ON } } },
	{ "Intel family 6 model 0xC: untouched", { INTEL, 0x000006cf, MISC_XD_OFF, 0 }, 0, {}, {} },
	{ "Intel family 6 model 0x1A (extended model)", { INTEL, 0x000106a5, MISC_XD_OFF, 0 }, 0, { MISC_ENABLE }, { { MISC_ENABLE, MISC_XD_ON } } },
	{ "Intel family 6 model 0x9: untouched", { INTEL, 0x00000695, MISC_XD_OFF, 0 }, 0, {}, {} },
	{ "Intel family 0xF", { INTEL, 0x00000f29, MISC_XD_OFF, 0 }, 0, { MISC_ENABLE }, { { MISC_ENABLE, MISC_XD_ON } } },
	{ "Intel family 0xF + extended family 1", { INTEL, 0x00100f00, MISC_XD_OFF, 0 }, 0, { MISC_ENABLE }, { { MISC_ENABLE, MISC_XD_ON } } },
	{ "Intel family 5: untouched", { INTEL, 0x0000052c, MISC_XD_OFF, 0 }, 0, {}, {} },
	{ "AMD family 6 model 0xF: no XD fix-up", { AMD, 0x000006f2, MISC_XD_OFF, 0 }, 0, {}, {} },
	{ "Centaur family 6 model 0xF: no XD fix-up", { CENTAUR, 0x000006f2, MISC_XD_OFF, 0 }, 0, {}, {} },
	// The AMD SSE fix-up: HWCR bit 15 cleared once, then SSE is there.
	{ "AMD with SSE disabled in HWCR", { AMD, 0x00a00f11, 0, HWCR_SSE_DISABLE | 0x10 }, 0, { HWCR }, { { HWCR, 0x10 } } },
	{ "Intel without SSE fails, no HWCR", { INTEL, 0x000006f2, MISC_XD_ON, 0, LEAF1_EDX_ALL & ~SSE_BITS }, 1, { MISC_ENABLE }, {} },
	{ "AMD without SSE even after the fix-up fails", { AMD, 0x00a00f11, 0, 0, LEAF1_EDX_ALL & ~SSE_BITS }, 1, { HWCR }, { { HWCR, 0 } } },
	{ "no long mode fails", { INTEL, 0x000006f2, MISC_XD_ON, 0, LEAF1_EDX_ALL, false }, 1, { MISC_ENABLE }, {} },
	{ "PAE missing fails", { INTEL, 0x000006f2, MISC_XD_ON, 0, LEAF1_EDX_ALL & ~0x40u }, 1, { MISC_ENABLE }, {} },
};

} // namespace

int main()
{
	static const char *const fns[] = { "verify_cpu" };
	if (!priv_trap_patch(fns, 1)) {
		printf("FAIL: cannot patch the code under test: %s\n", priv_trap_error());
		return 1;
	}
	priv_trap_install(emulate);

	for (const Case &k : cases) {
		current = k.name;
		cpu = k.p;
		writes.clear();
		reads.clear();
		bool flags_restored;
		priv_trace_begin();
		uint32_t r = run_verify_cpu(&flags_restored);
		PrivTrace t = priv_trace_end();
		CHECK(r == k.result);
		CHECK(reads == k.reads);
		CHECK(writes == k.writes);
		CHECK(flags_restored);
		CHECK(t.native == 0);
		CHECK(t.privileged > 0 && t.emulated == t.privileged);
	}

	current = "the image holds the real instructions where this process has traps";
	std::string error;
	std::string image = priv_scan_file(BOOTSTAGE_ELF, "verify_cpu", INSN_MODE_32, &error);
	CHECK(error.empty());
	CHECK(!image.empty());
	CHECK(image == priv_sites_of("verify_cpu"));
	if (!error.empty())
		printf("%s\n", error.c_str());

	printf("%s (%d failures)\n", failures ? "FAIL" : "PASS", failures);
	return failures ? 1 : 0;
}
