// The TDCALL wrappers as the image links them.  Their TDCALLs are rewritten
// to traps in this process (priv_trap.h), so what the host does with the
// instruction never matters; the emulator plays the TDX module from the
// signal context: it records the registers the wrapper loaded and answers
// with distinct values in every register.
#include <boot/tdx.h>

#include <priv_trap.h>

#include <gtest/gtest.h>

namespace {

struct Regs {
	uint64_t rax, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
Regs seen;
int traps;

constexpr uint64_t out(int i) { return 0x1111000000000000ull * (uint64_t)(i + 1) + (uint64_t)i; }

const char *const kFunctions[] = { "__tdcall", "__tdcall_ret", "__tdcall_saved_ret" };

void emulate(PrivSite &site, mcontext_t *mc)
{
	greg_t *g = mc->gregs;
	if (site.kind != Priv::Tdcall) {
		ADD_FAILURE() << "unexpected " << priv_name(site.kind) << " in " << site.function;
		return;
	}
	traps++;
	seen = { (uint64_t)g[REG_RAX], (uint64_t)g[REG_RCX], (uint64_t)g[REG_RDX], (uint64_t)g[REG_R8],
		 (uint64_t)g[REG_R9], (uint64_t)g[REG_R10], (uint64_t)g[REG_R11], (uint64_t)g[REG_R12],
		 (uint64_t)g[REG_R13], (uint64_t)g[REG_R14], (uint64_t)g[REG_R15], (uint64_t)g[REG_RBX],
		 (uint64_t)g[REG_RDI], (uint64_t)g[REG_RSI] };
	int regs[] = { REG_RCX, REG_RDX, REG_R8, REG_R9, REG_R10, REG_R11, REG_R12,
		       REG_R13, REG_R14, REG_R15, REG_RBX, REG_RDI, REG_RSI };
	// A TDVMCALL may hand back any register the guest exposed; other leaves
	// answer in RCX, RDX and R8-R11 only.
	bool vmcall = g[REG_RAX] == 0;
	for (int i = 0; i < (vmcall ? 13 : 6); i++)
		g[regs[i]] = (greg_t)out(i);
	if (vmcall)
		g[REG_RBP] = (greg_t)0xdeadbeefdeadbeefull;
	g[REG_RAX] = 0x77;
}

struct TdcallTest : ::testing::Test {
	static void SetUpTestSuite()
	{
		patched = priv_trap_patch(kFunctions, 3);
		priv_trap_install(emulate);
	}
	void SetUp() override
	{
		ASSERT_TRUE(patched) << priv_trap_error();
		traps = 0;
	}
	static bool patched;
};
bool TdcallTest::patched;

tdx_module_args numbered()
{
	tdx_module_args a;
	uint64_t *f = &a.rcx;
	for (int i = 0; i < 13; i++)
		f[i] = 0x100 + i;
	return a;
}

TEST_F(TdcallTest, SavedRetMarshalsAllThirteenAndRestoresTheCaller)
{
	tdx_module_args a = numbered();
	uint64_t rax, after[7]; // RCX, RDX, R8-R11, RDI right after the call
	uint64_t leaf = 0;
	tdx_module_args *p = &a;
	// Called from asm so the scratch registers can be read right after.
	asm volatile("sub $128, %%rsp\n\t"
		     "call __tdcall_saved_ret\n\t"
		     "add $128, %%rsp\n\t"
		     "mov %%rcx, 0(%[o])\n\t"
		     "mov %%rdx, 8(%[o])\n\t"
		     "mov %%r8, 16(%[o])\n\t"
		     "mov %%r9, 24(%[o])\n\t"
		     "mov %%r10, 32(%[o])\n\t"
		     "mov %%r11, 40(%[o])\n\t"
		     "mov %%rdi, 48(%[o])"
		     : "=&a"(rax), "+D"(leaf), "+S"(p)
		     : [o] "r"(after)
		     : "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
	EXPECT_EQ(traps, 1);
	EXPECT_EQ(rax, 0x77u);
	EXPECT_EQ(seen.rax, 0u) << "leaf in RAX";
	EXPECT_EQ(seen.rcx, 0x100u);
	EXPECT_EQ(seen.rdx, 0x101u);
	EXPECT_EQ(seen.r8, 0x102u);
	EXPECT_EQ(seen.r11, 0x105u);
	EXPECT_EQ(seen.r12, 0x106u);
	EXPECT_EQ(seen.r15, 0x109u);
	EXPECT_EQ(seen.rbx, 0x10au);
	EXPECT_EQ(seen.rdi, 0x10bu);
	EXPECT_EQ(seen.rsi, 0x10cu);
	const uint64_t *f = &a.rcx;
	for (int i = 0; i < 13; i++)
		EXPECT_EQ(f[i], out(i)) << "field " << i;
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(after[i], 0u) << "scratch register " << i << " cleared";
}

TEST_F(TdcallTest, PlainAndRetWrappers)
{
	tdx_module_args a = numbered();
	EXPECT_EQ(__tdcall(6, &a), 0x77u);
	EXPECT_EQ(seen.rax, 6u);
	EXPECT_EQ(seen.rcx, 0x100u);
	EXPECT_EQ(seen.r11, 0x105u);
	EXPECT_EQ(a.rcx, 0x100u) << "__tdcall writes nothing back";

	EXPECT_EQ(__tdcall_ret(6, &a), 0x77u);
	const uint64_t *f = &a.rcx;
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(f[i], out(i)) << "field " << i;
	for (int i = 6; i < 13; i++)
		EXPECT_EQ(f[i], 0x100u + i) << "field " << i;
	EXPECT_EQ(traps, 2);
}

// Each wrapper reaches exactly one TDCALL, and it is the emulated one; the
// image links them with the real instruction.
TEST_F(TdcallTest, OneEmulatedTdcallPerWrapperAndTheRealOneInTheImage)
{
	tdx_module_args a = numbered();
	priv_trace_begin();
	(void)__tdcall(6, &a);
	(void)__tdcall_ret(6, &a);
	PrivTrace t = priv_trace_end();
	EXPECT_EQ(t.native, 0u);
	EXPECT_EQ(t.privileged, 2u);
	EXPECT_EQ(t.emulated, 2u);
	for (const char *fn : kFunctions) {
		std::string error;
		EXPECT_EQ(priv_scan_file(BOOTSTAGE_ELF, fn, INSN_MODE_64, &error), "Tdcall") << fn << error;
		EXPECT_EQ(priv_sites_of(fn), "Tdcall") << fn;
	}
}

} // namespace
