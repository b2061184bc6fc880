// The image's real privileged primitives (boot/cc/sev_hw.cpp) run on the
// host.  Their privileged instructions are rewritten in this process's text
// to trapping ones (priv_trap.h), whatever the host would do with them, and
// the emulator below plays the processor from the saved registers.  This
// checks what the inline assembly hands over and takes back: the five SVSM
// registers, the call_pending exchange, PVALIDATE's return code and carry
// flag, RMPADJUST's operands, and the MSR halves.
#include <boot/sev.h>
#include <boot/sev_hw.h>

#include <priv_trap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The C-bit probe's word (the rest of the layer is not linked here).
extern "C" u64 cbit_probe_word;
u64 cbit_probe_word;

namespace {

const char *const kFunctions[] = {
	"sev_rdmsr", "sev_wrmsr", "sev_vmgexit", "sev_pvalidate",
	"sev_rmpadjust", "sev_xgetbv", "sev_svsm_vmgexit",
	"sev_irq_save", "sev_irq_restore", "sev_halt_forever", "sev_cbit_probe",
	"sev_cbit_mismatch_halt"
};

struct Cpu {
	uint64_t in[5];  // RAX, RCX, RDX, R8, R9 seen by the exit
	uint64_t out[5]; // what the "SVSM" leaves in them
	bool take_call = true;
	uint8_t pending_seen = 0;
	svsm_ca *caa = nullptr;
	int rc = 0;
	bool cf = false;
	uint64_t msr_value = 0;
	uint32_t msr_index = 0;
	std::vector<Priv> ran;
} cpu;

void emulate(PrivSite &site, mcontext_t *mc)
{
	greg_t *g = mc->gregs;
	cpu.ran.push_back(site.kind);
	switch (site.kind) {
	case Priv::Vmgexit: {
		const int regs[5] = { REG_RAX, REG_RCX, REG_RDX, REG_R8, REG_R9 };
		for (int i = 0; i < 5; i++) {
			cpu.in[i] = g[regs[i]];
			g[regs[i]] = cpu.out[i];
		}
		if (cpu.caa) {
			cpu.pending_seen = cpu.caa->call_pending;
			if (cpu.take_call)
				cpu.caa->call_pending = 0;
		}
		break;
	}
	case Priv::Pvalidate:
		cpu.in[0] = g[REG_RAX];
		cpu.in[1] = g[REG_RCX];
		cpu.in[2] = g[REG_RDX];
		g[REG_RAX] = cpu.rc;
		g[REG_EFL] = (g[REG_EFL] & ~1ll) | (cpu.cf ? 1 : 0);
		break;
	case Priv::Rmpadjust:
		cpu.in[0] = g[REG_RAX];
		cpu.in[1] = g[REG_RCX];
		cpu.in[2] = g[REG_RDX];
		g[REG_RAX] = cpu.rc;
		break;
	case Priv::Rdmsr:
		cpu.msr_index = (uint32_t)g[REG_RCX];
		g[REG_RAX] = (uint32_t)cpu.msr_value;
		g[REG_RDX] = (uint32_t)(cpu.msr_value >> 32);
		break;
	case Priv::Wrmsr:
		cpu.msr_index = (uint32_t)g[REG_RCX];
		cpu.msr_value = (uint32_t)g[REG_RAX] | (uint64_t)(uint32_t)g[REG_RDX] << 32;
		break;
	default:
		ADD_FAILURE() << "unexpected " << priv_name(site.kind) << " in " << site.function;
		break;
	}
}

class SevHw : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		patched = priv_trap_patch(kFunctions, sizeof kFunctions / sizeof *kFunctions);
		priv_trap_install(emulate);
	}
	void SetUp() override
	{
		ASSERT_TRUE(patched) << priv_trap_error();
		cpu = Cpu();
		priv_trap_reset_counts();
	}
	static bool patched;
};
bool SevHw::patched;

TEST_F(SevHw, SvsmCallMarshalsRegistersAndTakesPendingBack)
{
	alignas(4096) static svsm_ca caa;
	cpu.caa = &caa;
	for (int take = 1; take >= 0; take--) {
		cpu.take_call = take;
		caa.call_pending = 0;
		svsm_call call = {};
		call.caa = &caa;
		call.rax = 0x1111;
		call.rcx = 0x2222;
		call.rdx = 0x3333;
		call.r8 = 0x4444;
		call.r9 = 0x5555;
		uint64_t outs[5] = { 0xa1, 0xa2, 0xa3, 0xa4, 0xa5 };
		memcpy(cpu.out, outs, sizeof outs);
		uint8_t old = sev_svsm_vmgexit(&call);
		EXPECT_EQ(cpu.pending_seen, 1); // set before the exit
		EXPECT_EQ(old, take ? 0 : 1);
		EXPECT_EQ(caa.call_pending, 0); // always cleared by the exchange
		EXPECT_EQ((std::vector<uint64_t>(cpu.in, cpu.in + 5)),
			  (std::vector<uint64_t>{ 0x1111, 0x2222, 0x3333, 0x4444, 0x5555 }));
		EXPECT_EQ((std::vector<uint64_t>{ call.rax_out, call.rcx_out, call.rdx_out, call.r8_out, call.r9_out }),
			  (std::vector<uint64_t>(outs, outs + 5)));
	}
	EXPECT_EQ(cpu.ran, (std::vector<Priv>{ Priv::Vmgexit, Priv::Vmgexit }));
}

TEST_F(SevHw, PvalidateAndRmpadjustOperands)
{
	struct {
		int rc;
		bool cf;
	} cases[] = { { 0, false }, { 0, true }, { 6, false } };
	for (auto c : cases) {
		cpu.rc = c.rc;
		cpu.cf = c.cf;
		bool unchanged = !c.cf;
		EXPECT_EQ(sev_pvalidate(0x12345000, 0, 1, &unchanged), c.rc);
		EXPECT_EQ(unchanged, c.cf);
		EXPECT_EQ((std::vector<uint64_t>(cpu.in, cpu.in + 3)), (std::vector<uint64_t>{ 0x12345000, 0, 1 }));
	}
	cpu.rc = 2;
	EXPECT_EQ(sev_rmpadjust(0x6000, 0, 1), 2);
	EXPECT_EQ((std::vector<uint64_t>(cpu.in, cpu.in + 3)), (std::vector<uint64_t>{ 0x6000, 0, 1 }));
}

TEST_F(SevHw, MsrHalves)
{
	sev_wrmsr(MSR_SEV_GHCB, 0x123456789abcdef0ull);
	EXPECT_EQ(cpu.msr_index, MSR_SEV_GHCB);
	EXPECT_EQ(cpu.msr_value, 0x123456789abcdef0ull);
	cpu.msr_value = 0xfedcba9876543210ull;
	EXPECT_EQ(sev_rdmsr(MSR_SEV_STATUS), 0xfedcba9876543210ull);
	EXPECT_EQ(cpu.msr_index, MSR_SEV_STATUS);
}

// Every privileged instruction these paths execute, found by single-stepping
// them, is one the harness emulated: none reached the host processor.
TEST_F(SevHw, NoPrivilegedInstructionRunsNatively)
{
	alignas(4096) static svsm_ca caa;
	cpu.caa = &caa;
	svsm_call call = {};
	call.caa = &caa;
	bool unchanged;
	priv_trace_begin();
	sev_wrmsr(MSR_SEV_GHCB, 0x1004);
	sev_vmgexit();
	(void)sev_rdmsr(MSR_SEV_GHCB);
	(void)sev_svsm_vmgexit(&call);
	(void)sev_pvalidate(0x1000, 0, 1, &unchanged);
	(void)sev_rmpadjust(0x1000, 0, 1);
	PrivTrace t = priv_trace_end();
	EXPECT_GT(t.steps, 0u);
	EXPECT_EQ(t.native, 0u) << "first at " << (void *)t.first_native;
	EXPECT_EQ(t.privileged, 6u);
	EXPECT_EQ(t.emulated, t.privileged);
	EXPECT_EQ(priv_trap_total(), 6u);
}

// The image links the same functions with the real instructions where this
// process has traps.
TEST_F(SevHw, ImageHoldsTheRealInstructions)
{
	for (const char *fn : kFunctions) {
		std::string error;
		std::string image = priv_scan_file(BOOTSTAGE_ELF, fn, INSN_MODE_64, &error);
		EXPECT_EQ(error, "") << fn;
		EXPECT_NE(image, "") << fn << " has no privileged instruction in the image";
		EXPECT_EQ(image, priv_sites_of(fn)) << fn;
	}
}

} // namespace

namespace {

// The tracer itself: a CPUID left unpatched (harmless to run natively) is
// seen as a privileged instruction that no trap emulated.
TEST(PrivTrace, NoticesAnUnpatchedInstruction)
{
	priv_trap_install(emulate);
	uint32_t a = 0, b, c = 0, d;
	priv_trace_begin();
	asm volatile("cpuid"
		     : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	PrivTrace t = priv_trace_end();
	EXPECT_EQ(t.native, 1u);
	EXPECT_EQ(t.privileged, 1u);
	EXPECT_EQ(t.emulated, 0u);
}

} // namespace
