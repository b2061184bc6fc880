// #VC stages 1 and 2 driven with a hand-built register frame, real
// instruction bytes at regs.ip (decoded by our decoder) and the fake
// hypervisor of vc_fake.cpp.
#include "vc_fake.h"

#include <boot/idt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

namespace {

// A termination request keeps its code in the low 12 bits and the reason set and reason above
// them, so comparing the whole value also pins both reasons to 0.
const uint64_t TERM_GEN = 0x100; // reason set 0, reason 0

// Code bytes padded so that the handler's 15-byte copy stays inside.
struct Code {
	// The filler 0x90 is NOP. Neither the constructors nor the memcpy calls in the tests check a
	// length, so a case may hold at most 32 bytes; the longest one here has 16.
	uint8_t bytes[32];
	explicit Code(std::initializer_list<uint8_t> b)
	{
		memset(bytes, 0x90, sizeof(bytes));
		memcpy(bytes, b.begin(), b.size());
	}
	explicit Code(const std::vector<uint8_t> &b)
	{
		memset(bytes, 0x90, sizeof(bytes));
		memcpy(bytes, b.data(), b.size());
	}
	// The frame points straight into this object, so a Code must outlive every run that uses its
	// frame.
	uint64_t ip() const { return (uint64_t)bytes; }
};

// Builds a kernel-mode frame with all general registers zero. Flags hold just the always-set bit
// 1, so the direction flag is clear and string instructions move upwards unless a test sets bit
// 10. Tests call it again to rewind RIP and drop the results of an earlier run.
struct pt_regs frame(const Code &c)
{
	struct pt_regs r = {};
	r.ip = c.ip();
	r.cs = 0x10;
	r.flags = 0x2;
	return r;
}

// Installs a CPUID table and derives the range limits from it, since the limits live outside the
// table: entry(0, 0, 0x10, ...) makes 0x10 the highest standard leaf. A range without its base
// entry keeps the limit it had, so call this after reset_vc().
void set_table(std::initializer_list<snp_cpuid_fn> entries)
{
	cpuid_table_snapshot.count = (u32)entries.size();
	int i = 0;
	for (const auto &e : entries) {
		cpuid_table_snapshot.fn[i++] = e;
		if (e.eax_in == 0)
			cpuid_max_std_leaf = e.eax;
		if (e.eax_in == 0x40000000)
			cpuid_max_hyp_leaf = e.eax;
		if (e.eax_in == 0x80000000)
			cpuid_max_ext_leaf = e.eax;
	}
}

// Takes the function, subfunction and then the four results. The XCR0 input is fixed at 1, the
// x87-only state, and fields not named here stay zero.
snp_cpuid_fn entry(uint32_t fn, uint32_t sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	snp_cpuid_fn e = {};
	e.eax_in = fn;
	e.ecx_in = sub;
	e.xcr0_in = 1;
	e.eax = a;
	e.ebx = b;
	e.ecx = c;
	e.edx = d;
	return e;
}

// Adds the page flag as 0 or 1, so MSR-protocol requests in the same log do not count.
int page_calls()
{
	int n = 0;
	for (const auto &x : vf.log)
		n += x.page;
	return n;
}

// Returns a reference into vf.log, which goes stale when the log grows or is reset. A test that
// runs the handler again while still using the exchange has to take a copy.
const Exchange &last_page_call()
{
	for (auto it = vf.log.rbegin(); it != vf.log.rend(); ++it)
		if (it->page)
			return *it;
	static Exchange none;
	ADD_FAILURE() << "no page call";
	return none;
}

class VcTest : public ::testing::Test {
protected:
	void SetUp() override { reset_vc(); }
	// The message operand is evaluated only when the check fails, so front() is not called on an
	// empty list.
	void TearDown() override { EXPECT_TRUE(vf.violations.empty()) << vf.violations.front(); }

	// Runs the handler inside run_vc() because a termination leaves it by longjmp. The frame is
	// passed by reference, so the test sees the registers as the handler left them in either case.
	VcRun stage1(struct pt_regs &r, uint64_t exit)
	{
		return run_vc([&] { do_vc_no_ghcb(&r, exit); });
	}
	VcRun stage2(struct pt_regs &r, uint64_t exit)
	{
		return run_vc([&] { vc_handler_with_ghcb(&r, exit); });
	}

	// Checks the exact request as well as the outcome, so a halt or a termination with another
	// reason fails too.
	void expect_terminated(const VcRun &run)
	{
		EXPECT_EQ(run.outcome, VcOutcome::Terminated);
		EXPECT_EQ(run.term_msr, TERM_GEN);
	}
};

// ---- Stage 1 ----

TEST_F(VcTest, Stage1CpuidThroughMsrProtocolIgnoresSubfunctionAndStepsTwoBytes)
{
	// Bit 1 of EAX is the SEV bit. 0x1b has it set, so this answer passes the check that refuses
	// 0x1 in Stage1Refusals.
	vf.cpuid[0x8000001f] = { 0x1b, 0x233, 0x1fd, 0x1 };
	Code c({ 0x0f, 0xa2 });
	auto r = frame(c);
	r.ax = 0xdeadbeef8000001full; // upper half is not part of the function
	// The MSR request has no field for a subfunction. Leaf 0x8000001f is not indexed, so the 5 may
	// be dropped; leaf 7 with subfunction 1 is refused below.
	r.cx = 5;
	// All-ones values show that the 32-bit results replace the full registers, upper halves
	// included.
	r.bx = r.dx = ~0ull;
	auto run = stage1(r, SVM_EXIT_CPUID);
	ASSERT_EQ(run.outcome, VcOutcome::Returned);
	EXPECT_EQ(r.ax, 0x1bu);
	EXPECT_EQ(r.bx, 0x233u);
	EXPECT_EQ(r.cx, 0x1fdu);
	EXPECT_EQ(r.dx, 0x1u);
	EXPECT_EQ(r.ip, c.ip() + 2);
	// The protocol returns one register per request, hence four exchanges. The function goes in
	// bits 63:32 and the register number in bits 31:30, so EBX (number 1) is asked for with
	// 0x8000001f40000000 plus the request code.
	ASSERT_EQ(vf.log.size(), 4u);
	for (uint64_t reg = 0; reg < 4; reg++)
		EXPECT_EQ(vf.log[reg].msr, 0x8000001full << 32 | reg << 30 | GHCB_MSR_CPUID_REQ);
}

TEST_F(VcTest, Stage1AnswersFromTheCpuidTableWithoutTheHypervisor)
{
	// The first entry raises the extended limit to 0x80000021, which puts 0x80000008 in range; the
	// second holds the answer.
	set_table({ entry(0x80000000, 0, 0x80000021, 0x68747541, 0, 0), entry(0x80000008, 0, 0x3030, 7, 8, 9) });
	Code c({ 0x0f, 0xa2 });
	auto r = frame(c);
	r.ax = 0x80000008;
	ASSERT_EQ(stage1(r, SVM_EXIT_CPUID).outcome, VcOutcome::Returned);
	EXPECT_EQ(r.ax, 0x3030u);
	EXPECT_EQ(r.bx, 7u);
	EXPECT_EQ(r.cx, 8u);
	EXPECT_EQ(r.dx, 9u);
	EXPECT_EQ(r.ip, c.ip() + 2);
	EXPECT_TRUE(vf.log.empty());
}

TEST_F(VcTest, Stage1Refusals)
{
	// fn and sub are loaded into RAX and RCX. With table set, CPUID is answered from a table
	// instead of the MSR protocol, which decides which of the checks a case can reach.
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		uint64_t exit, fn, sub;
		bool table;
	} cases[] = {
		{ "exit 0x72 from another instruction", { 0x0f, 0x31 }, SVM_EXIT_CPUID, 0, 0, false },
		{ "exit code other than CPUID", { 0x0f, 0xa2 }, SVM_EXIT_IOIO, 0, 0, false },
		{ "table max extended leaf below 0x8000001f", { 0x0f, 0xa2 }, SVM_EXIT_CPUID, 0x80000000, 0, true },
		{ "hypervisor denies SEV in 0x8000001f", { 0x0f, 0xa2 }, SVM_EXIT_CPUID, 0x8000001f, 0, false },
		{ "hypervisor answers with a wrong code", { 0x0f, 0xa2 }, SVM_EXIT_CPUID, 0x80000001, 0, false },
		{ "indexed leaf with subfunction over MSR", { 0x0f, 0xa2 }, SVM_EXIT_CPUID, 7, 1, false },
		{ "table cannot size XSAVE", { 0x0f, 0xa2 }, SVM_EXIT_CPUID, 0xd, 0, true },
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		// Each case needs a fresh state, because a table installed by an earlier one would
		// otherwise answer the later ones.
		reset_vc();
		vf.cpuid[0x8000001f] = { 0x1, 0x33, 0, 0 }; // SEV bit clear
		vf.cpuid_msr_bad = { 0x80000001 };
		if (k.table) {
			// max extended leaf 0x8000001e, 0xd in range but without size entries
			set_table({ entry(0, 0, 0xd, 0, 0, 0), entry(0x80000000, 0, 0x8000001e, 0, 0, 0) });
			// CR4 bit 18 is OSXSAVE. With it set and XCR0 at 7, the size reported by leaf 0xd
			// depends on the enabled state components, and this table has no entries to add up.
			fake_cpu.cr[4] = 1ull << 18;
			vf.xcr0 = 7;
		}
		// Starts from NOPs only; the case's bytes are then laid over the front, leaving the
		// padding behind them.
		Code c({});
		memcpy(c.bytes, k.code.data(), k.code.size());
		auto r = frame(c);
		r.ax = k.fn;
		r.cx = k.sub;
		expect_terminated(stage1(r, k.exit));
		// A refused exit must not step over the instruction.
		EXPECT_EQ(r.ip, c.ip());
	}
}

// ---- Stage 2: set-up, refusals and dispatch ----

TEST_F(VcTest, Stage2CreatesTheGhcbOnFirstUseOnly)
{
	vf.cpuid[1] = { 0x800f12, 0, 0, 0 };
	Code c({ 0x0f, 0xa2 });
	auto r = frame(c);
	r.ax = 1;
	ASSERT_EQ(stage2(r, SVM_EXIT_CPUID).outcome, VcOutcome::Returned);
	EXPECT_EQ(active_ghcb, &boot_stage_ghcb);
	EXPECT_EQ(vf.decrypt_calls, 1);
	// The first run advanced RIP by 2 and overwrote RAX, so the same instruction needs a new
	// frame.
	r = frame(c);
	r.ax = 1;
	ASSERT_EQ(stage2(r, SVM_EXIT_CPUID).outcome, VcOutcome::Returned);
	// The count stays at 1 because the second exit finds active_ghcb already set, while both exits
	// still make their own page call.
	EXPECT_EQ(vf.decrypt_calls, 1);
	EXPECT_EQ(page_calls(), 2);
}

TEST_F(VcTest, Stage2TerminatesWhenTheGhcbCannotBeSetUp)
{
	// Makes the decryption of the GHCB page fail, so the handler has to give up before any page
	// call.
	vf.decrypt_rc = -1;
	Code c({ 0x0f, 0xa2 });
	auto r = frame(c);
	expect_terminated(stage2(r, SVM_EXIT_CPUID));
	EXPECT_EQ(page_calls(), 0);
}

TEST_F(VcTest, Stage2Refusals)
{
	// The cases pair an exit code with instruction bytes. Most of them disagree, for example an
	// RDTSC exit on 0F A2, and show that the exit code alone is not believed.
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		uint64_t exit;
	} cases[] = {
		{ "exception intercept 0x40", { 0x0f, 0xa2 }, 0x40 },
		{ "exception intercept 0x41", { 0x0f, 0xa2 }, 0x41 },
		{ "exception intercept 0x5f", { 0x0f, 0xa2 }, 0x5f },
		{ "unhandled exit code (MSR)", { 0x0f, 0x32 }, 0x7c },
		{ "CPUID exit from RDTSC bytes", { 0x0f, 0x31 }, SVM_EXIT_CPUID },
		{ "RDTSC exit from CPUID bytes", { 0x0f, 0xa2 }, SVM_EXIT_RDTSC },
		{ "RDTSCP exit from RDTSC bytes", { 0x0f, 0x31 }, SVM_EXIT_RDTSCP },
		{ "RDTSCP exit from another 0F 01 form", { 0x0f, 0x01, 0xf8 }, SVM_EXIT_RDTSCP },
		{ "IOIO exit from a non-port opcode", { 0x89, 0xc0 }, SVM_EXIT_IOIO },
		{ "undecodable: prefixes past 15 bytes",
		  { 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66 },
		  SVM_EXIT_IOIO },
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		reset_vc();
		Code c({});
		// Sixteen 0x66 prefixes fill the handler's whole 15-byte copy, so the decoder never
		// reaches an opcode.
		memcpy(c.bytes, k.code.data(), k.code.size());
		auto r = frame(c);
		expect_terminated(stage2(r, k.exit));
		// The refusal comes before the hypervisor is asked, not after its answer.
		EXPECT_EQ(page_calls(), 0);
		EXPECT_EQ(r.ip, c.ip());
	}
}

TEST_F(VcTest, Stage2HypervisorFailuresTerminate)
{
	// omit lists valid bits withheld from the answer. A register without its valid bit must end
	// the run instead of being copied into the frame.
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		uint64_t exit, info1, info2;
		std::vector<unsigned> omit;
	} cases[] = {
		{ "CPUID answer without rdx", { 0x0f, 0xa2 }, SVM_EXIT_CPUID, 0, 0, { OMIT(rdx) } },
		{ "CPUID answer without rbx", { 0x0f, 0xa2 }, SVM_EXIT_CPUID, 0, 0, { OMIT(rbx) } },
		{ "RDTSCP answer without rcx", { 0x0f, 0x01, 0xf9 }, SVM_EXIT_RDTSCP, 0, 0, { OMIT(rcx) } },
		{ "RDTSC answer without rax", { 0x0f, 0x31 }, SVM_EXIT_RDTSC, 0, 0, { OMIT(rax) } },
		{ "IN answer without rax", { 0xec }, SVM_EXIT_IOIO, 0, 0, { OMIT(rax) } },
		{ "injected #GP is not forwarded", { 0xec }, SVM_EXIT_IOIO, 1, 0x80000b0dull, {} },
		{ "hypervisor error", { 0x0f, 0x31 }, SVM_EXIT_RDTSC, 2, 0, {} },
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		reset_vc();
		// A non-zero info1 makes the page call fail. In the #GP case info2 is an event to inject:
		// 0x80000b0d has the valid bit 31, the error-code bit 11, type 3 (exception) and vector
		// 13. Stage 2 terminates rather than deliver it.
		vf.fail_info1 = k.info1;
		vf.fail_info2 = k.info2;
		vf.omit_valid = k.omit;
		Code c({});
		memcpy(c.bytes, k.code.data(), k.code.size());
		auto r = frame(c);
		expect_terminated(stage2(r, k.exit));
		EXPECT_EQ(r.ip, c.ip());
	}
}

// ---- Stage 2: CPUID ----

TEST_F(VcTest, Stage2CpuidAsksTheHypervisorWithFullRegistersAndXcr0)
{
	// XCR0 can be read only while CR4 bit 18 (OSXSAVE) is set. With the bit clear the guest sends
	// 1, although the fake processor holds 7; with it set, the 7 goes through.
	struct {
		uint64_t cr4, xcr0, expect_xcr0;
	} modes[] = { { 0, 7, 1 }, { 1ull << 18, 7, 7 } };
	for (const auto &m : modes) {
		reset_vc();
		vf.cpuid[0xd] = { 0x207, 0x340, 0x988, 0 };
		vf.page_cpuid_rax_hi = 0x55; // returned 64-bit values are taken as they are
		fake_cpu.cr[4] = m.cr4;
		vf.xcr0 = m.xcr0;
		Code c({ 0x0f, 0xa2 });
		auto r = frame(c);
		// The upper halves of RAX and RCX have to arrive at the hypervisor unchanged, unlike in
		// the MSR protocol, which has room for 32 bits of function.
		r.ax = 0xabcd00000000000dull;
		r.cx = 0x1234000000000000ull;
		ASSERT_EQ(stage2(r, SVM_EXIT_CPUID).outcome, VcOutcome::Returned);
		const Exchange &x = last_page_call();
		EXPECT_EQ(x.exit_code, SVM_EXIT_CPUID);
		EXPECT_EQ(x.info1, 0u);
		EXPECT_EQ(x.info2, 0u);
		EXPECT_EQ(x.rax, 0xabcd00000000000dull);
		EXPECT_EQ(x.rcx, 0x1234000000000000ull);
		EXPECT_EQ(x.xcr0, m.expect_xcr0);
		EXPECT_EQ(r.ax, 0x55ull << 32 | 0x207);
		EXPECT_EQ(r.bx, 0x55ull << 32 | 0x340);
		EXPECT_EQ(r.cx, 0x55ull << 32 | 0x988);
		// The low half of RDX is 0 in the answer, so what remains is the high half alone.
		EXPECT_EQ(r.dx, 0x55ull << 32);
		EXPECT_EQ(r.ip, c.ip() + 2);
	}
}

TEST_F(VcTest, Stage2CpuidFromTheTable)
{
	// The limit of 0x10 also puts leaf 0xd in range, although it has no entry; the last step of
	// this test relies on that.
	set_table({ entry(0, 0, 0x10, 0x68747541, 0x444d4163, 0x69746e65), entry(0x10, 0, 1, 2, 3, 4) });
	Code c({ 0x0f, 0xa2, 0xcc });
	auto r = frame(c);
	r.ax = 0xffffffff00000000ull; // function 0
	ASSERT_EQ(stage2(r, SVM_EXIT_CPUID).outcome, VcOutcome::Returned);
	EXPECT_EQ(r.ax, 0x10u);
	EXPECT_EQ(r.bx, 0x68747541u);
	EXPECT_EQ(r.ip, c.ip() + 2);
	EXPECT_EQ(page_calls(), 0);

	// Outside the table's ranges: zeros, still no hypervisor.
	r = frame(c);
	r.ax = 0x40000005;
	// A non-zero start value shows that the zeros are written and not left over from the frame.
	r.bx = 9;
	ASSERT_EQ(stage2(r, SVM_EXIT_CPUID).outcome, VcOutcome::Returned);
	// The OR is zero only if all four registers are zero.
	EXPECT_EQ(r.ax | r.bx | r.cx | r.dx, 0u);
	EXPECT_EQ(page_calls(), 0);

	// An XSAVE size the table cannot give is refused.
	r = frame(c);
	r.ax = 0xd;
	fake_cpu.cr[4] = 1ull << 18;
	vf.xcr0 = 7;
	expect_terminated(stage2(r, SVM_EXIT_CPUID));
}

TEST_F(VcTest, Stage2TablePerProcessorValuesComeThroughTheGhcbPage)
{
	// The table gives the values shared by all processors and the hypervisor those of this one.
	// EBX joins 0x800 from the table with the APIC ID byte 0x05000000, giving 0x05000800. EAX must
	// stay 0x800f12 although the hypervisor answers 0.
	set_table({ entry(0, 0, 1, 0, 0, 0), entry(1, 0, 0x800f12, 0x00000800, 0, 0) });
	vf.cpuid[1] = { 0, 0x05000000, 0, 1u << 9 };
	Code c({ 0x0f, 0xa2 });
	auto r = frame(c);
	r.ax = 1;
	ASSERT_EQ(stage2(r, SVM_EXIT_CPUID).outcome, VcOutcome::Returned);
	EXPECT_EQ(r.ax, 0x800f12u);
	EXPECT_EQ(r.bx, 0x05000800u); // initial APIC ID from the hypervisor
	EXPECT_EQ(r.dx, 1u << 9);
	ASSERT_EQ(vf.log.size(), 1u); // one page call, no MSR-protocol request
	EXPECT_TRUE(vf.log[0].page);
	EXPECT_EQ(vf.log[0].exit_code, SVM_EXIT_CPUID);
	EXPECT_EQ(r.ip, c.ip() + 2);
}

// ---- Stage 2: RDTSC, RDTSCP ----

TEST_F(VcTest, Stage2TimeStampCounter)
{
	// aux marks RDTSCP, which also loads RCX from the auxiliary value.
	struct Case {
		std::vector<uint8_t> code;
		uint64_t exit;
		unsigned len;
		bool aux;
	} cases[] = {
		{ { 0x0f, 0x31 }, SVM_EXIT_RDTSC, 2, false },
		{ { 0x0f, 0x01, 0xf9 }, SVM_EXIT_RDTSCP, 3, true },
	};
	for (const auto &k : cases) {
		reset_vc();
		Code c({});
		memcpy(c.bytes, k.code.data(), k.code.size());
		auto r = frame(c);
		r.ax = r.cx = r.dx = ~0ull;
		ASSERT_EQ(stage2(r, k.exit).outcome, VcOutcome::Returned);
		const Exchange &x = last_page_call();
		EXPECT_EQ(x.exit_code, k.exit);
		EXPECT_EQ(x.info1, 0u);
		EXPECT_EQ(x.info2, 0u);
		// The counter 0x1122334455667788 is split into its low half in RAX and high half in RDX,
		// each clearing the upper 32 bits.
		EXPECT_EQ(r.ax, 0x55667788u);
		EXPECT_EQ(r.dx, 0x11223344u);
		// RDTSC must leave RCX alone, so the all-ones value survives there.
		EXPECT_EQ(r.cx, k.aux ? 7u : ~0ull);
		EXPECT_EQ(r.ip, c.ip() + k.len);
	}
}

// ---- Stage 2: port I/O ----

TEST_F(VcTest, Stage2PortInstructions)
{
	// Bits of the exit word in info1: direction, data size and address size, with the port in bits
	// 31:16. A byte IN from port 0x3fd with 64-bit addressing is 0x3fd0000 + 0x200 + 0x10 + 1 =
	// 0x03fd0211.
	const uint32_t IN = 1, D8 = 0x10, D16 = 0x20, D32 = 0x40, A32 = 0x100, A64 = 0x200;
	// sent_rax is RAX cut to the operand size, so 0x12345678ab goes out as 0xab, 0x78ab or
	// 0x345678ab, and 0 for IN. result_ax is RAX afterwards: OUT keeps it, IN replaces all 64
	// bits. The port is DX alone (0xffff0cf8 gives 0xcf8), an immediate port is zero-extended, and
	// REX.W does not widen the data beyond 32 bits.
	struct Case {
		const char *what;
		std::vector<uint8_t> code;
		uint64_t ax, dx;
		uint32_t word;
		uint64_t sent_rax, result_ax;
		unsigned len;
	} cases[] = {
		{ "out dx, al", { 0xee }, 0x12345678abull, 0x3f8, 0x3f8u << 16 | D8 | A64, 0xab, 0x12345678abull, 1 },
		{ "out dx, ax", { 0x66, 0xef }, 0x12345678abull, 0x3f8, 0x3f8u << 16 | D16 | A64, 0x78ab, 0x12345678abull, 2 },
		{ "out dx, eax", { 0xef }, 0x12345678abull, 0xffff0cf8, 0xcf8u << 16 | D32 | A64, 0x345678ab, 0x12345678abull, 1 },
		{ "out imm8 (unsigned), al", { 0xe6, 0xf4 }, 0x11, 0, 0xf4u << 16 | D8 | A64, 0x11, 0x11, 2 },
		{ "out imm8, eax", { 0xe7, 0x71 }, ~0ull, 0, 0x71u << 16 | D32 | A64, 0xffffffff, ~0ull, 2 },
		{ "in al, dx", { 0xec }, ~0ull, 0x3fd, 0x3fdu << 16 | IN | D8 | A64, 0, 0x10, 1 },
		{ "in ax, dx clears bits 63:16", { 0x66, 0xed }, ~0ull, 0x71, 0x71u << 16 | IN | D16 | A64, 0, 0x3210, 2 },
		{ "in eax, dx", { 0xed }, ~0ull, 0x60, 0x60u << 16 | IN | D32 | A64, 0, 0x76543210, 1 },
		{ "in al, imm8", { 0xe4, 0x80 }, 0, 0, 0x80u << 16 | IN | D8 | A64, 0, 0x10, 2 },
		{ "in eax, imm8 with REX.W", { 0x48, 0xe5, 0x21 }, 0, 0, 0x21u << 16 | IN | D32 | A64, 0, 0x76543210, 3 },
		{ "address size prefix", { 0x67, 0xec }, 0, 0x40, 0x40u << 16 | IN | D8 | A32, 0, 0x10, 2 },
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		reset_vc();
		Code c({});
		memcpy(c.bytes, k.code.data(), k.code.size());
		auto r = frame(c);
		r.ax = k.ax;
		r.dx = k.dx;
		ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
		const Exchange &x = last_page_call();
		EXPECT_EQ(x.exit_code, SVM_EXIT_IOIO);
		EXPECT_EQ(x.info1, k.word);
		EXPECT_EQ(x.info2, 0u);
		// RAX is marked valid for IN as well, where the value sent is 0.
		EXPECT_TRUE(x.rax_valid);
		EXPECT_EQ(x.rax, k.sent_rax);
		EXPECT_EQ(r.ax, k.result_ax);
		EXPECT_EQ(r.ip, c.ip() + k.len);
	}
}

// Collects a repeated instruction over several exits: one element count per exit, and the bytes
// sent joined in order.
struct StringRun {
	std::vector<uint64_t> counts;
	std::vector<uint8_t> out;
};

class VcStringTest : public VcTest {
protected:
	alignas(16) uint8_t mem[8192];
	void SetUp() override
	{
		VcTest::SetUp();
		// The multiplier 7 is odd, so any 256 neighbouring bytes are all different and a wrong
		// offset or order shows up in the comparisons.
		for (size_t i = 0; i < sizeof(mem); i++)
			mem[i] = (uint8_t)(i * 7 + 1);
	}
	// Takes #VC on the same instruction until RIP moves (at most 16 times).
	StringRun until_done(struct pt_regs &r, uint64_t start_ip)
	{
		StringRun s;
		// The bound stops the test when the handler keeps returning without finishing the
		// instruction.
		for (int i = 0; i < 16 && r.ip == start_ip; i++) {
			size_t before = vf.log.size();
			auto run = stage2(r, SVM_EXIT_IOIO);
			EXPECT_EQ(run.outcome, VcOutcome::Returned);
			// Exactly one new exchange is expected per exit. Leaving the loop otherwise also keeps
			// back() from reading an empty log or an older exchange.
			if (run.outcome != VcOutcome::Returned || vf.log.size() != before + 1)
				break;
			const Exchange &x = vf.log.back();
			// String data travels through the shared buffer inside the GHCB page itself, and the
			// scratch field must point there.
			EXPECT_EQ(x.scratch, (uint64_t)boot_stage_ghcb.shared_buffer);
			s.counts.push_back(x.info2);
			s.out.insert(s.out.end(), x.out_data.begin(), x.out_data.end());
		}
		return s;
	}
};

TEST_F(VcStringTest, RepOutsbMovesAtMost2032BytesPerExit)
{
	Code c({ 0xf3, 0x6e });
	auto r = frame(c);
	r.si = (uint64_t)mem;
	r.cx = 5000;
	r.dx = 0x3f8;
	ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
	// A copy, because until_done() below appends to the log.
	const Exchange x = last_page_call();
	// 0x4 marks a string instruction, 0x8 a repeat prefix, 0x10 byte elements, and 3 in bits 12:10
	// the DS segment.
	EXPECT_EQ(x.info1, 0x3f8u << 16 | 0x200 | 3u << 10 | 0x10 | 0x8 | 0x4);
	EXPECT_EQ(x.info2, 2032u);
	EXPECT_TRUE(x.scratch_valid);
	EXPECT_EQ(r.cx, 2968u);
	// RIP stays while elements remain, so the instruction is executed again and causes the next
	// exit: 5000 - 2032 = 2968, then 2968 - 2032 = 936, then 0.
	EXPECT_EQ(r.ip, c.ip());
	EXPECT_EQ(r.si, (uint64_t)mem + 2032);

	auto s = until_done(r, c.ip());
	EXPECT_EQ(s.counts, (std::vector<uint64_t>{ 2032, 936 }));
	EXPECT_EQ(r.cx, 0u);
	EXPECT_EQ(r.si, (uint64_t)mem + 5000);
	EXPECT_EQ(r.ip, c.ip() + 2);
	std::vector<uint8_t> all = x.out_data;
	all.insert(all.end(), s.out.begin(), s.out.end());
	EXPECT_EQ(all, std::vector<uint8_t>(mem, mem + 5000));
}

TEST_F(VcStringTest, RepInsdWithZeroCountStepsOver)
{
	Code c({ 0xf3, 0x6d });
	auto r = frame(c);
	r.di = (uint64_t)mem;
	r.cx = 0;
	ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
	const Exchange &x = last_page_call();
	// The segment bits are 0, which stands for ES, the fixed destination segment of INS. The page
	// call is made even though there is nothing to move.
	EXPECT_EQ(x.info1 & 0xffff, 0x200u | 0x40 | 0x8 | 0x4 | 0x1);
	EXPECT_EQ(x.info2, 0u);
	EXPECT_EQ(r.di, (uint64_t)mem);
	EXPECT_EQ(r.ip, c.ip() + 2);
	EXPECT_EQ(mem[0], 1);
}

TEST_F(VcStringTest, OutsbWithoutRepSendsOneElementAndKeepsRcx)
{
	Code c({ 0x6e });
	auto r = frame(c);
	r.si = (uint64_t)mem + 10;
	// Without a repeat prefix RCX is not a count, so it must be neither used nor changed.
	r.cx = 7;
	ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
	const Exchange &x = last_page_call();
	EXPECT_EQ(x.info1 & 0x8, 0u);
	EXPECT_EQ(x.info2, 1u);
	EXPECT_EQ(x.out_data, std::vector<uint8_t>{ mem[10] });
	EXPECT_EQ(r.cx, 7u);
	EXPECT_EQ(r.si, (uint64_t)mem + 11);
	EXPECT_EQ(r.ip, c.ip() + 1);
}

TEST_F(VcStringTest, RepOutswDownwardsWithDirectionFlag)
{
	Code c({ 0x66, 0xf3, 0x6f });
	auto r = frame(c);
	// Bit 10 is the direction flag. Elements are then taken at falling addresses, but the two
	// bytes inside each word keep their order, as the expected list shows.
	r.flags |= 1ull << 10;
	uint64_t top = (uint64_t)mem + 4000;
	r.si = top;
	r.cx = 3;
	ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
	const Exchange &x = last_page_call();
	EXPECT_EQ(x.info1 & 0xffff, 0x200u | 3u << 10 | 0x20 | 0x8 | 0x4);
	EXPECT_EQ(x.info2, 3u);
	std::vector<uint8_t> want = { mem[4000], mem[4001], mem[3998], mem[3999], mem[3996], mem[3997] };
	EXPECT_EQ(x.out_data, want);
	// Three words of two bytes each.
	EXPECT_EQ(r.si, top - 6);
	EXPECT_EQ(r.cx, 0u);
	EXPECT_EQ(r.ip, c.ip() + 3);
}

TEST_F(VcStringTest, RepInswFillsMemoryUpAndDownInCapacityChunks)
{
	for (bool down : { false, true }) {
		SCOPED_TRACE(down ? "down" : "up");
		// Repeats the whole set-up so that the second direction starts with refilled memory and an
		// empty log.
		SetUp();
		Code c({ 0xf2, 0x66, 0x6d }); // F2 counts as a repeat prefix too
		auto r = frame(c);
		// Offset 8190 is the last whole word of mem. Going down, 1100 words take 2200 bytes and
		// stay inside the array.
		uint64_t start = (uint64_t)mem + (down ? 8190 : 0);
		r.di = start;
		r.cx = 1100;
		if (down)
			r.flags |= 1ull << 10;
		ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
		EXPECT_EQ(last_page_call().info2, 1016u); // 2032 / 2
		EXPECT_EQ(r.cx, 84u);
		EXPECT_EQ(r.ip, c.ip());
		// Element i of the buffer lands at di +/- 2i.
		for (uint64_t i : { 0ull, 1ull, 1015ull }) {
			uint8_t *p = (uint8_t *)(down ? start - 2 * i : start + 2 * i);
			// The fill counts bytes from 0xa0 and wraps at 256: word 1015 starts with 0xa0 + 2030
			// = 2190, which is 0x8e.
			EXPECT_EQ(p[0], (uint8_t)(0xa0 + 2 * i));
			EXPECT_EQ(p[1], (uint8_t)(0xa0 + 2 * i + 1));
		}
		EXPECT_EQ(r.di, down ? start - 2032 : start + 2032);
		auto s = until_done(r, c.ip());
		EXPECT_EQ(s.counts, std::vector<uint64_t>{ 84 });
		EXPECT_EQ(r.di, down ? start - 2200 : start + 2200);
		EXPECT_EQ(r.ip, c.ip() + 3);
	}
}

TEST_F(VcStringTest, RepCountAbove32BitsIsNotLost)
{
	// With only the low half of RCX (here 0) the instruction would retry
	// forever without moving anything.
	Code c({ 0xf3, 0x6e });
	auto r = frame(c);
	r.si = (uint64_t)mem;
	// The count is far larger than mem, so the test takes a single exit, which touches 2032 bytes,
	// and does not run to the end.
	r.cx = 1ull << 32;
	ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
	EXPECT_EQ(last_page_call().info2, 2032u);
	EXPECT_EQ(r.cx, (1ull << 32) - 2032);
	EXPECT_EQ(r.ip, c.ip());
}

TEST_F(VcStringTest, AddressSizePrefixTakesTheCountFromEcx)
{
	// {code, RCX before, bytes per exit, RCX after the first exit, RIP moves}
	struct Case {
		const char *name;
		std::vector<uint8_t> code;
		// In the third case ECX is 0x801 = 2049, so 2049 - 2032 = 17 (0x11) remains below an
		// unchanged upper half and RIP stays. In the first, ECX drops from 3 to 0 and the
		// instruction is done although RCX is still non-zero.
		uint64_t cx, first, cx_after;
		bool done;
	} cases[] = {
		{ "67 F3 6E: three of 0x1_0000_0003", { 0x67, 0xf3, 0x6e }, 0x100000003ull, 3, 0x100000000ull, true },
		{ "67 F3 6E: ECX 0 is done, whatever the upper half", { 0x67, 0xf3, 0x6e }, 0x500000000ull, 0, 0x500000000ull, true },
		{ "F3 67 6E: prefix order does not matter", { 0xf3, 0x67, 0x6e }, 0xffffffff00000801ull, 2032, 0xffffffff00000011ull, false },
		{ "F3 6E: without 67 all of RCX counts", { 0xf3, 0x6e }, 0x100000003ull, 2032, 0x100000003ull - 2032, false },
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		SetUp();
		Code c(k.code);
		auto r = frame(c);
		r.si = (uint64_t)mem;
		r.cx = k.cx;
		r.dx = 0x3f8;
		ASSERT_EQ(stage2(r, SVM_EXIT_IOIO).outcome, VcOutcome::Returned);
		const Exchange x = last_page_call();
		EXPECT_EQ(x.info2, k.first);
		// For a first count of 0 the expected range is empty.
		EXPECT_EQ(x.out_data, std::vector<uint8_t>(mem, mem + k.first));
		if (k.code[0] == 0x67 || k.code[1] == 0x67)
			EXPECT_EQ(x.info1 & 0x380, 0x100u); // 32-bit address size
		EXPECT_EQ(r.cx, k.cx_after);
		EXPECT_EQ(r.si, (uint64_t)mem + k.first);
		EXPECT_EQ(r.ip, k.done ? c.ip() + k.code.size() : c.ip());
	}
}

} // namespace
