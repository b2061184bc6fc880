// The 64-bit handlers behind the boot stage's real #VC entry stubs: a
// processor-style exception frame is built, the stub saves the registers as
// the pt_regs the handler reads and writes, and its IRETQ must resume behind
// the emulated instruction with the results in the registers and every
// other register as it was.
#include "vc_fake.h"

#include <boot/idt.h>

#include <gtest/gtest.h>

extern "C" {
struct vc64_frame {
	uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13, r14, r15;
	uint64_t exit_code;
};
void enter_vc64(struct vc64_frame *f, void (*stub)(void), int site);

// The stubs' other handlers; no page fault or NMI is raised here.
void handle_boot_page_fault(struct pt_regs *, u64) { abort(); }
void count_spurious_nmi(struct pt_regs *, u64) { abort(); }
void handle_unexpected_exception(struct pt_regs *, u64) { abort(); }
void precopy_exception_report(void) { abort(); }
}

namespace {

enum {
	SITE_CPUID = 0,
	SITE_IN_AL_DX = 1
};

vc64_frame patterned(uint64_t exit_code)
{
	vc64_frame f;
	uint64_t *q = &f.rax;
	for (int i = 0; i < 15; i++)
		q[i] = 0x0101010101010101ull * (i + 1);
	f.exit_code = exit_code;
	return f;
}

// Everything but the registers the instruction writes.
void expect_kept(const vc64_frame &before, const vc64_frame &after, std::initializer_list<int> written)
{
	const uint64_t *b = &before.rax, *a = &after.rax;
	for (int i = 0; i < 15; i++) {
		bool w = false;
		for (int k : written)
			w |= k == i;
		if (!w)
			EXPECT_EQ(a[i], b[i]) << "register " << i;
	}
}

class VcEntryTest : public ::testing::Test {
protected:
	void SetUp() override { reset_vc(); }
	void TearDown() override { EXPECT_TRUE(vf.violations.empty()); }
};

TEST_F(VcEntryTest, Stage1StubCpuidThroughMsrProtocol)
{
	vf.cpuid[0x8000001f] = { 0x1b, 0x233, 0x1fd, 0x1 };
	vc64_frame f = patterned(SVM_EXIT_CPUID);
	f.rax = 0x8000001f;
	vc64_frame before = f;
	ASSERT_EQ(run_vc([&] { enter_vc64(&f, vc_stage1_entry_stub, SITE_CPUID); }).outcome,
		  VcOutcome::Returned);
	EXPECT_EQ(f.rax, 0x1bu);
	EXPECT_EQ(f.rbx, 0x233u);
	EXPECT_EQ(f.rcx, 0x1fdu);
	EXPECT_EQ(f.rdx, 0x1u);
	expect_kept(before, f, { 0, 1, 2, 3 });
}

TEST_F(VcEntryTest, Stage2StubCpuidAndPortInput)
{
	vf.cpuid[0x80000008] = { 0x3030, 7, 8, 9 };
	vc64_frame f = patterned(SVM_EXIT_CPUID);
	f.rax = 0x80000008;
	vc64_frame before = f;
	ASSERT_EQ(run_vc([&] { enter_vc64(&f, vc_stage2_entry_stub, SITE_CPUID); }).outcome,
		  VcOutcome::Returned);
	EXPECT_EQ(f.rax, 0x3030u);
	EXPECT_EQ(f.rbx, 7u);
	EXPECT_EQ(f.rcx, 8u);
	EXPECT_EQ(f.rdx, 9u);
	expect_kept(before, f, { 0, 1, 2, 3 });

	f = patterned(SVM_EXIT_IOIO);
	f.rdx = 0x3fd;
	before = f;
	ASSERT_EQ(run_vc([&] { enter_vc64(&f, vc_stage2_entry_stub, SITE_IN_AL_DX); }).outcome,
		  VcOutcome::Returned);
	EXPECT_EQ(f.rax, 0x10u);
	EXPECT_EQ(vf.log.back().info1 >> 16, 0x3fdu);
	expect_kept(before, f, { 0 });
}

TEST_F(VcEntryTest, Stage2StubRefusalTerminates)
{
	vc64_frame f = patterned(SVM_EXIT_RDTSC); // the instruction is CPUID
	auto run = run_vc([&] { enter_vc64(&f, vc_stage2_entry_stub, SITE_CPUID); });
	EXPECT_EQ(run.outcome, VcOutcome::Terminated);
	EXPECT_EQ(run.term_msr, 0x100u);
}

} // namespace
