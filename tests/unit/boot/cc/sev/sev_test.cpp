// The SEV guest layer against the fake platform: message sequences with the
// hypervisor, termination reasons, C-bit checks, feature refusal, CPUID
// table answers, page validation and SVSM calls.
#include <arch/x86/cpuid.h>
#include "fake_platform.h"

#include <boot_identity_maps.h>

#include <boot/bootparam.h>
#include <boot/cpu.h>
#include <boot/insn.h>
#include <boot/sev.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace {

// Packs the version answer as the guest will decode it: highest version in bits 63:48, lowest in
// 47:32, response code 0x001 in the low 12 bits. sev_info(2, 1) gives 0x0002000100000001.
constexpr uint64_t sev_info(uint64_t max, uint64_t min) { return max << 48 | min << 32 | 0x001; }
// The feature bitmap starts at bit 12, above response code 0x081, so hv_features(0x21) is 0x21081.
constexpr uint64_t hv_features(uint64_t bits) { return bits << 12 | 0x081; }

// Firmware hand-over pages below 4 GiB (cc_blob_address is 32 bits).
struct Handover {
	// Start of the mapping. The pointers below lead into it, so clearing from base clears the
	// blob, table, secrets, calling area and setup_data records together.
	uint8_t *base;
	cc_blob_sev_info *blob;
	snp_cpuid_table *table;
	uint8_t *secrets;
	svsm_ca *caa;
	cc_setup_data *sd;
	cc_setup_data *sd2;
};

// Lays out the mapping: blob and setup_data records in page 0, CPUID table in page 1, secrets in
// page 2, calling area in page 3. Page alignment matters for the calling area, because set-up
// refuses a misaligned one.
Handover make_handover()
{
	// MAP_32BIT keeps the addresses within 32 bits, so casting the blob pointer to uint32_t for
	// cc_blob_address loses nothing.
	void *p = mmap(nullptr, 6 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	if (p == MAP_FAILED)
		abort();
	Handover h;
	h.base = (uint8_t *)p;
	h.blob = (cc_blob_sev_info *)h.base;
	// The records share the blob's page. The blob is 40 bytes long, so offsets 0x100 and 0x200 do
	// not overlap it.
	h.sd = (cc_setup_data *)(h.base + 0x100);
	h.sd2 = (cc_setup_data *)(h.base + 0x200);
	h.table = (snp_cpuid_table *)(h.base + 4096);
	h.secrets = h.base + 2 * 4096;
	h.caa = (svsm_ca *)(h.base + 3 * 4096);
	return h;
}

// Appends one table entry. Order counts, since a lookup takes the first match, and several tests
// later reach entries by index. The caller must leave room in the fn array and start from a zero
// count for a fresh table.
void add_entry(snp_cpuid_table *t, uint32_t fn, uint32_t sub, Regs4 r, uint64_t xcr0_in = 0, uint64_t xss_in = 0)
{
	snp_cpuid_fn &e = t->fn[t->count++];
	// Clears the whole entry first, so fields not set below read as zero.
	e = {};
	e.eax_in = fn;
	e.ecx_in = sub;
	e.xcr0_in = xcr0_in;
	e.xss_in = xss_in;
	e.eax = r.eax;
	e.ebx = r.ebx;
	e.ecx = r.ecx;
	e.edx = r.edx;
}

// Base fixture. A test builds a guest either with snp_guest or svsm_guest and then runs sev_setup
// on it, or with snp_running, which writes the layer's state directly and skips set-up.
class Sev : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_platform();
		boot_test_identity_maps.clear();
		// The pages are mapped once per process and reused. h is a copy of the pointers, not of
		// the memory, so contents written by an earlier test survive until the memset below.
		static Handover shared = make_handover();
		h = shared;
		memset(h.base, 0, 6 * 4096);
		memset(&bp, 0, sizeof(bp));
		current_boot_params = &bp;
	}
	void TearDown() override
	{
		// front() is evaluated only if the expectation fails, that is when the list has an entry.
		// A test that breaks a rule on purpose must clear the list before it ends.
		EXPECT_TRUE(fp.violations.empty()) << fp.violations.front();
		current_boot_params = nullptr;
	}

	// An SNP guest at VMPL 0 whose firmware left a CC blob in setup_data.
	void snp_guest(uint32_t cbit = 51)
	{
		// Gives the hypervisor's view of CPUID; the table entries below give the firmware's view.
		// Both must report SEV for set-up to pass, because the capability check runs before and
		// after the table is copied.
		set_sev_cpuid(cbit);
		fp.sev_status = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
		fp.sev_info_resp = sev_info(2, 1);
		fp.hv_features_resp = hv_features(0x21);
		fp.es_intercepts_cpuid = true;
		h.blob->magic = CC_BLOB_SEV_HDR_MAGIC;
		h.blob->cpuid_phys = (uint64_t)h.table;
		h.blob->cpuid_len = 4096;
		// Entries 0 and 1 supply the highest standard and extended leaves. The SEV leaf becomes
		// entry 2, which tests modify as fn[2], so new entries belong after it. Calling this twice
		// without clearing the table would append duplicates.
		add_entry(h.table, 0, 0, { 0x1f, 0, 0, 0 });
		add_entry(h.table, 0x80000000, 0, { 0x80000021, 0, 0, 0 });
		add_entry(h.table, 0x8000001f, 0, { 0x1000f, cbit, 0x1fd, 0 });
		h.sd->header.type = SETUP_TYPE_CC_BLOB;
		h.sd->cc_blob_address = (uint32_t)(uint64_t)h.blob;
		bp.hdr.setup_data = (uint64_t)h.sd;
	}
	// The same guest under an SVSM at VMPL 2.
	void svsm_guest()
	{
		snp_guest();
		// The level the RMPADJUST probe meets, set to match the level the firmware states in the
		// secrets page below.
		fp.vmpl = 2;
		h.blob->secrets_phys = (uint64_t)h.secrets;
		// The length has to be exactly one page; SvsmSetup shows 8192 being refused.
		h.blob->secrets_len = 4096;
		*(uint64_t *)(h.secrets + SECRETS_SVSM_SIZE) = 0x10000;
		*(uint64_t *)(h.secrets + SECRETS_SVSM_CAA) = (uint64_t)h.caa;
		h.secrets[SECRETS_SVSM_GUEST_VMPL] = 2;
	}
	// An SNP guest as sev_setup leaves it (no CC blob needed).
	void snp_running(int vmpl = 0)
	{
		// Sets both the MSR value the fake processor reports and the layer's cached copy. Changing
		// one alone would leave the two disagreeing, which is why later tests assign them
		// together.
		fp.sev_status = cached_sev_status = SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP;
		negotiated_ghcb_version = 2;
		fp.vmpl = vmpl;
		// At VMPL 0 the SVSM fields keep their reset values, and page validation then executes
		// PVALIDATE directly.
		if (vmpl) {
			guest_vmpl = vmpl;
			svsm_calling_area = h.caa;
			svsm_calling_area_pa = (uint64_t)h.caa;
		}
	}
	// Reduces the log to the 12-bit request codes of the MSR protocol, in order, dropping page
	// calls. A page state request such as 0x0010000007654014 shows up as 0x014.
	std::vector<uint64_t> msr_requests() const
	{
		std::vector<uint64_t> v;
		for (auto &e : fp.log)
			if (!e.page)
				v.push_back(e.msr & 0xfff);
		return v;
	}

	Handover h;
	boot_params bp;
};

// Stores r in r_ so that the argument, usually a run_guest call, runs once and not once per
// expectation.
#define EXPECT_TERMINATED(r, s, c)                          \
	do {                                                \
		RunResult r_ = (r);                         \
		EXPECT_EQ(r_.outcome, Outcome::Terminated); \
		EXPECT_EQ(r_.set, (unsigned)(s));           \
		EXPECT_EQ(r_.reason, (unsigned)(c));        \
	} while (0)

// ---- termination and MSR protocol -------------------------------------------

TEST_F(Sev, TerminateSendsReasonThenHalts)
{
	fp.sev_status = 3;
	for (auto [set, reason] : std::vector<std::pair<unsigned, unsigned>>{ { 0, 0 }, { 0, 2 }, { 1, 5 }, { 1, 9 } }) {
		fp.log.clear();
		RunResult r = run_guest([&] { sev_es_terminate(set, reason); });
		EXPECT_TERMINATED(r, set, reason);
		ASSERT_EQ(fp.log.size(), 1u);
		// The reason set sits at bit 12 and the reason code at bit 16: set 1 with reason 5 is
		// 0x100 | 0x1000 | 0x50000 = 0x51100.
		EXPECT_EQ(fp.log[0].msr, 0x100 | (uint64_t)set << 12 | (uint64_t)reason << 16);
	}
}

TEST_F(Sev, MsrCpuidIndexedLeafAndRegisterOrder)
{
	fp.sev_status = 3;
	set_cpuid(7, 0, { 1, 2, 3, 4 });
	// An MSR request has room for a function and a register number but no subleaf. Subleaf 1 of an
	// indexed function is therefore refused with -22 before anything is sent, as the empty log
	// shows.
	cpuid_leaf l = { 7, 1, 0, 0, 0, 0 };
	EXPECT_EQ(__sev_cpuid_hv_msr(&l), -22);
	EXPECT_TRUE(fp.log.empty());
	l.fn = 0x8000001d; // indexed outside the 4..31 mask too
	EXPECT_EQ(__sev_cpuid_hv_msr(&l), -22);
	l.fn = 0x8000001e; // not indexed: subleaf ignored
	EXPECT_EQ(__sev_cpuid_hv_msr(&l), 0);
	fp.log.clear();

	l = { 7, 0, 0, 0, 0, 0 };
	EXPECT_EQ(__sev_cpuid_hv_msr(&l), 0);
	ASSERT_EQ(fp.log.size(), 4u);
	// One exchange per register, with the register number at bit 30 and the function in the high
	// half. For ECX (2) of leaf 7 the request is 0x780000004.
	for (uint64_t reg = 0; reg < 4; reg++)
		EXPECT_EQ(fp.log[reg].msr, 0x004 | reg << 30 | 7ull << 32);
	EXPECT_EQ((std::vector<uint32_t>{ l.eax, l.ebx, l.ecx, l.edx }), (std::vector<uint32_t>{ 1, 2, 3, 4 }));

	// Exactly the indexed functions refuse a subleaf.
	const uint32_t indexed[] = { 4, 7, 0xb, 0xd, 0xf, 0x10, 0x12, 0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x8000001d };
	// The loop ends at 0x21, two functions past the 32 that a 32-bit mask can cover. The extended
	// indexed leaf 0x8000001d lies outside it and was checked above.
	for (uint32_t fn = 0; fn < 0x22; fn++) {
		bool want = std::find(std::begin(indexed), std::end(indexed), fn) != std::end(indexed);
		cpuid_leaf q = { fn, 2, 0, 0, 0, 0 };
		EXPECT_EQ(__sev_cpuid_hv_msr(&q), want ? -22 : 0) << std::hex << fn;
	}

	fp.cpuid_msr_fail_fns = { 7 };
	fp.log.clear();
	l = { 7, 0, 9, 9, 9, 9 };
	// A bad answer gives -5, as opposed to -22 for a request that was not sent. The single log
	// entry shows that the remaining registers are not asked for after the first failure.
	EXPECT_EQ(__sev_cpuid_hv_msr(&l), -5);
	EXPECT_EQ(fp.log.size(), 1u);
}

TEST_F(Sev, HvCpuidWithoutGhcbTerminatesOnFailure)
{
	fp.sev_status = 3;
	fp.cpuid_msr_fail_fns = { 1 };
	cpuid_leaf l = { 1, 0, 0, 0, 0, 0 };
	// A null GHCB sends the request through the MSR protocol, where the bad response becomes a
	// termination with set 1, reason 5.
	EXPECT_TERMINATED(run_guest([&] { hv_cpuid(nullptr, nullptr, &l); }), 1, 5);
}

// ---- full GHCB calls ------------------------------------------------------------

TEST_F(Sev, GhcbCallResultClassification)
{
	fp.sev_status = 3;
	// Stands in for sev_setup and ghcb_early_init, which this test does not run: the version and a
	// zeroed page are put in place by hand.
	negotiated_ghcb_version = 2;
	memset(&boot_stage_ghcb, 0, sizeof(boot_stage_ghcb));
	struct Case {
		// The low half of info1 selects the outcome; when it is 1, info2 describes an event:
		// vector in bits 7:0, type in 10:8, error-code-valid in bit 11, valid in bit 31, error
		// code in the high half. 0x80000b0d is thus a valid type 3 event, vector 13, with an error
		// code. In 0x80000306 bit 11 is clear, so a high half of 0x55 is dropped and error_code
		// stays 0.
		uint64_t info1, info2;
		es_result want;
		uint64_t vector, error_code;
	} cases[] = {
		{ 0, 0, ES_OK, 0, 0 },
		{ 0x100000000ull, 0, ES_OK, 0, 0 },                            // high half ignored
		{ 1, 0x80000b0d | 0x1234ull << 32, ES_EXCEPTION, 13, 0x1234 }, // #GP with error code
		{ 1, 0x80000306, ES_EXCEPTION, 6, 0 },                         // #UD
		{ 1, 0x80000306 | 0x55ull << 32, ES_EXCEPTION, 6, 0 },         // error code not marked valid
		{ 1, 0x80000b0e, ES_VMM_ERROR, 0, 0 },                         // #PF is not forwarded
		{ 1, 0x00000b0d, ES_VMM_ERROR, 0, 0 },                         // not a valid event
		{ 1, 0x8000040d, ES_VMM_ERROR, 0, 0 },                         // type 4, not an exception
		{ 2, 0, ES_VMM_ERROR, 0, 0 },
	};
	for (const Case &c : cases) {
		// Starts zeroed, so the checks on fi also prove that a result other than ES_EXCEPTION
		// leaves no exception details behind.
		es_em_ctxt ctxt = {};
		fp.page_result_scripted = true;
		fp.page_info1 = c.info1;
		fp.page_info2 = c.info2;
		// The same page serves all the cases, so what the previous call marked valid has to be
		// dropped before the next request is written.
		ghcb_invalidate(&boot_stage_ghcb);
		EXPECT_EQ(sev_es_ghcb_hv_call(&boot_stage_ghcb, &ctxt, SVM_EXIT_RDTSC, 7, 8), c.want) << c.info2;
		EXPECT_EQ(ctxt.fi.vector, c.vector);
		EXPECT_EQ(ctxt.fi.error_code, c.error_code);
		ASSERT_FALSE(fp.log.empty());
		EXPECT_EQ(fp.log.back().exit_code, SVM_EXIT_RDTSC);
		EXPECT_EQ(fp.log.back().info1, 7u);
		EXPECT_EQ(fp.log.back().info2, 8u);
	}
}

TEST_F(Sev, HvCpuidThroughGhcb)
{
	fp.sev_status = 3;
	negotiated_ghcb_version = 2;
	memset(&boot_stage_ghcb, 0, sizeof(boot_stage_ghcb));
	// Different values for the two subleaves show that a page call carries the subleaf, which the
	// MSR protocol cannot.
	set_cpuid(0xb, 0, { 5, 6, 7, 8 });
	set_cpuid(0xb, 1, { 9, 10, 11, 12 });
	cpuid_leaf l = { 0xb, 1, 0, 0, 0, 0 };
	hv_cpuid(&boot_stage_ghcb, nullptr, &l);
	EXPECT_EQ((std::vector<uint32_t>{ l.eax, l.ebx, l.ecx, l.edx }), (std::vector<uint32_t>{ 9, 10, 11, 12 }));
	EXPECT_EQ(fp.seen_xcr0, 1u); // CR4.OSXSAVE clear

	// Sets CR4.OSXSAVE, after which XGETBV may be used. XCR0 changes to 7 at the same time, so the
	// hypervisor can see 7 only if the guest read the register.
	fake_cpu.cr[4] = 1u << 18;
	fp.xcr0 = 7;
	ghcb_invalidate(&boot_stage_ghcb);
	hv_cpuid(&boot_stage_ghcb, nullptr, &l);
	EXPECT_EQ(fp.seen_xcr0, 7u);

	// The hypervisor now answers without marking RDX valid. A partial answer must not be taken as
	// CPUID data, so the call terminates.
	fp.omit_rdx_valid = true;
	ghcb_invalidate(&boot_stage_ghcb);
	EXPECT_TERMINATED(run_guest([&] { hv_cpuid(&boot_stage_ghcb, nullptr, &l); }), 1, 5);
}

// ---- GHCB page lifecycle -----------------------------------------------------------

TEST_F(Sev, GhcbInitRegistersUnderSnpOnly)
{
	fp.sev_status = cached_sev_status = 3; // SEV-ES
	EXPECT_TRUE(ghcb_early_init());
	EXPECT_EQ(active_ghcb, &boot_stage_ghcb);
	EXPECT_TRUE(fp.log.empty());
	for (size_t i = 0; i < sizeof(boot_stage_ghcb); i++)
		ASSERT_EQ(((uint8_t *)&boot_stage_ghcb)[i], 0) << i;
	EXPECT_NE(opcode_attr_escape_index[1][0], nullptr); // decoder tables filled
	// Sharing the page is a single attribute change, needed under SEV-ES as well; registration
	// with the hypervisor is what SNP adds.
	EXPECT_EQ(fp.page_attr_calls, std::vector<std::string>{ "decrypted 1" });

	reset_platform();
	snp_running();
	EXPECT_TRUE(ghcb_early_init());
	ASSERT_EQ(fp.log.size(), 1u);
	// The page is 4 KiB aligned, so its address leaves the low 12 bits free for request code
	// 0x012.
	EXPECT_EQ(fp.log[0].msr, 0x012 | (uint64_t)&boot_stage_ghcb);

	reset_platform();
	snp_running();
	// The hypervisor confirms a frame one higher than the one requested. An answer for another
	// frame counts as a failed registration and terminates.
	fp.register_gfn_delta = 1;
	EXPECT_TERMINATED(run_guest([] { ghcb_early_init(); }), 1, 0);

	reset_platform();
	snp_running();
	// Failing to share the page is reported to the caller as false and does not terminate. Nothing
	// is registered and active_ghcb stays null, so the caller can still fall back to the MSR
	// protocol.
	fp.decrypt_rc = -22;
	EXPECT_FALSE(ghcb_early_init());
	EXPECT_EQ(active_ghcb, nullptr);
	EXPECT_TRUE(fp.log.empty());
}

TEST_F(Sev, GhcbTeardown)
{
	fp.rdrand = false;
	EXPECT_EQ(run_guest([] { ghcb_teardown(); }).outcome, Outcome::Returned); // nothing active: no RDRAND test
	EXPECT_TRUE(fp.page_attr_calls.empty());

	active_ghcb = &boot_stage_ghcb;
	RunResult r = run_guest([] { ghcb_teardown(); });
	EXPECT_EQ(r.outcome, Outcome::Fatal);
	EXPECT_EQ(r.fatal, "RDRAND instruction not supported - no trusted source of randomness available\n");

	// active_ghcb is not set again here: the RDRAND check fails before teardown touches the page,
	// so the page is still active for this second run.
	fp.rdrand = true;
	fp.encrypt_rc = -1;
	r = run_guest([] { ghcb_teardown(); });
	EXPECT_EQ(r.fatal, "Can't map GHCB page encrypted");
	// Already null although the encryption failed, hence the assignment that precedes each of the
	// following runs.
	EXPECT_EQ(active_ghcb, nullptr);

	active_ghcb = &boot_stage_ghcb;
	fp.encrypt_rc = 0;
	fp.not_present_rc = -1;
	EXPECT_EQ(run_guest([] { ghcb_teardown(); }).fatal, "Can't unmap GHCB page");

	active_ghcb = &boot_stage_ghcb;
	fp.not_present_rc = 0;
	// Forgets the calls of the failed runs, so the comparison below sees one complete teardown:
	// encrypt first, then unmap.
	fp.page_attr_calls.clear();
	EXPECT_EQ(run_guest([] { ghcb_teardown(); }).outcome, Outcome::Returned);
	EXPECT_EQ(fp.page_attr_calls, (std::vector<std::string>{ "encrypted 1", "not_present 1" }));
	EXPECT_EQ(active_ghcb, nullptr);
}

TEST_F(Sev, AddrInGhcbPage)
{
	uint64_t page = (uint64_t)&boot_stage_ghcb;
	EXPECT_EQ(page & 0xfff, 0u);
	// The range is half open: offsets 0 to 4095 belong to the page, while the bytes just before
	// and just after do not.
	EXPECT_TRUE(addr_in_ghcb_page(page));
	EXPECT_TRUE(addr_in_ghcb_page(page + 4095));
	EXPECT_FALSE(addr_in_ghcb_page(page + 4096));
	EXPECT_FALSE(addr_in_ghcb_page(page - 1));
}

TEST_F(Sev, VerifyCbit)
{
	cached_sev_status = 1;
	EXPECT_EQ(sev_verify_cbit(0x5000), 0x5000u); // no mask: CR3/CR4 untouched
	// The probe needs both a non-zero mask and a non-zero cached status. The previous call had the
	// status without the mask; this one has the mask without the status.
	memory_encryption_mask = 1ull << 51;
	cached_sev_status = 0;
	EXPECT_EQ(sev_verify_cbit(0x5000), 0x5000u);
	EXPECT_TRUE(fp.cbit_probes.empty());

	cached_sev_status = 1;
	// The CR3 value comes back unchanged and is also what the probe receives.
	EXPECT_EQ(sev_verify_cbit(0x6000), 0x6000u);
	EXPECT_EQ(fp.cbit_probes, std::vector<uint64_t>{ 0x6000 });
	fp.cbit_matches = false;
	EXPECT_EQ(run_guest([] { sev_verify_cbit(0x6000); }).outcome, Outcome::CbitHalted);
}

// ---- SNP CPUID table ---------------------------------------------------------------

class SnpCpuid : public Sev {
protected:
	void SetUp() override
	{
		Sev::SetUp();
		// The tests below fill the layer's table copy themselves, so sev_setup does not run and
		// the three range limits have to be set by hand.
		snp_running();
		cpuid_max_std_leaf = 0x1f;
		cpuid_max_hyp_leaf = 0x40000001;
		cpuid_max_ext_leaf = 0x80000021;
	}
	// Refers to the layer's own copy, so add_entry(&t, ...) changes what snp_cpuid looks up.
	snp_cpuid_table &t = cpuid_table_snapshot;
	// Looks up one leaf and checks the return code. The outputs start as 0xdead, so a zero in the
	// result was written by the lookup. With a null GHCB, values needed from the hypervisor arrive
	// by MSR and appear in fp.log.
	Regs4 ask(uint32_t fn, uint32_t sub, int want_rc = 0)
	{
		cpuid_leaf l = { fn, sub, 0xdead, 0xdead, 0xdead, 0xdead };
		EXPECT_EQ(snp_cpuid(nullptr, nullptr, &l), want_rc) << std::hex << fn << "/" << sub;
		return { l.eax, l.ebx, l.ecx, l.edx };
	}
};

#define EXPECT_REGS(r, a, b, c, d)                                                   \
	do {                                                                         \
		Regs4 r_ = (r);                                                      \
		EXPECT_EQ((std::vector<uint32_t>{ r_.eax, r_.ebx, r_.ecx, r_.edx }), \
			  (std::vector<uint32_t>{ (a), (b), (c), (d) }));            \
	} while (0)

TEST_F(SnpCpuid, EmptyTableAndLookupRules)
{
	// An empty table gives -95, distinct from the -22 returned for a table whose contents cannot
	// be used.
	ask(0, 0, -95);
	add_entry(&t, 0x80000008, 0, { 1, 2, 3, 4 });
	add_entry(&t, 0x80000008, 0, { 5, 6, 7, 8 });
	// Subleaf 1 is stored before subleaf 0, so a lookup that ignored the subleaf of an indexed
	// function would return the wrong entry for ask(7, 0).
	add_entry(&t, 7, 1, { 0x11, 0, 0, 0 });
	add_entry(&t, 7, 0, { 0, 0x22, 0, 0 });
	EXPECT_REGS(ask(0x80000008, 3), 1, 2, 3, 4); // first wins, not indexed
	EXPECT_REGS(ask(7, 0), 0, 0x22, 0, 0);
	EXPECT_REGS(ask(7, 1), 0x11, 0, 0, 0);
	EXPECT_REGS(ask(0x40000005, 0), 0, 0, 0, 0); // above the hypervisor range
	// One above the highest extended leaf, 0x80000021. Out of range yields zeros with return code
	// 0, not an error.
	EXPECT_REGS(ask(0x80000022, 0), 0, 0, 0, 0);
	EXPECT_TRUE(fp.log.empty());
}

TEST_F(SnpCpuid, Leaf7OspkeFromCr4)
{
	add_entry(&t, 7, 0, { 0, 0, 0x10, 0 });
	EXPECT_REGS(ask(7, 2), 0, 0, 0, 0); // no entry, in range: zeros, PKE clear
	EXPECT_REGS(ask(7, 0), 0, 0, 0, 0); // table's OSPKE cleared
	// Sets CR4.PKE, which is mirrored in ECX bit 4 after the lookup. Subleaf 2 has no entry, so
	// its zero ECX becomes 0x10.
	fake_cpu.cr[4] = 1u << 22;
	EXPECT_REGS(ask(7, 2), 0, 0, 0x10, 0);
}

TEST_F(SnpCpuid, PerProcessorValuesFromHypervisor)
{
	add_entry(&t, 1, 0, { 0xa00f11, 0x00aa0800, 0x7ed8320b, 0x178bfbff & ~(1u << 9) });
	// From this answer the guest takes the top byte of EBX and bit 9 of EDX: 0x00aa0800 becomes
	// 0x05aa0800. The rest stays as the table has it, and ECX bit 27 follows CR4.OSXSAVE.
	set_cpuid(1, 0, { 0, 0x05000000, 0, 1u << 9 });
	fake_cpu.cr[4] = 1u << 18;
	EXPECT_REGS(ask(1, 0), 0xa00f11, 0x05aa0800, 0x7ed8320b | 1u << 27, 0x178bfbff);

	add_entry(&t, 0xb, 1, { 1, 2, 3, 4 });
	// EDX differs between the subleaves so that the result reveals which was asked. Subleaf 1
	// could not be sent by MSR at all.
	set_cpuid(0xb, 0, { 0, 0, 0, 0x77 });
	set_cpuid(0xb, 1, { 0, 0, 0, 0x99 });
	fp.log.clear();
	EXPECT_REGS(ask(0xb, 1), 1, 2, 3, 0x77); // the hypervisor is asked for subleaf 0
	EXPECT_EQ(fp.log.size(), 4u);

	add_entry(&t, 0x8000001e, 0, { 0, 0x100, 0x300, 0 });
	set_cpuid(0x8000001e, 0, { 0x42, 0xff05, 0xff07, 0 });
	// EAX is replaced outright, but EBX and ECX take just their low byte from the hypervisor:
	// 0x100 with 0xff05 gives 0x105, and 0x300 with 0xff07 gives 0x307.
	EXPECT_REGS(ask(0x8000001e, 0), 0x42, 0x105, 0x307, 0);
}

TEST_F(SnpCpuid, XsaveSizes)
{
	fake_cpu.cr[4] = 1u << 18;
	fp.xcr0 = 7;
	add_entry(&t, 0xd, 0, { 7, 0, 0x340, 0 }, 7); // not a base entry: skipped
	add_entry(&t, 0xd, 0, { 7, 0, 0x340, 0 }, 3);
	add_entry(&t, 0xd, 1, { 0xf, 0, 0, 0 }, 1, 0x800); // supervisor state: skipped
	add_entry(&t, 0xd, 1, { 1u << 1, 0, 0, 0 }, 1);
	add_entry(&t, 0xd, 2, { 256, 576, 0, 0 });
	add_entry(&t, 0xd, 2, { 999, 999, 0, 0 }); // duplicate component: first counts
	// XCR0 = 7 enables component 2, which the table places at offset 576 with size 256. The area
	// must reach 576 + 256 = 832, and this replaces the table's EBX of 0.
	EXPECT_EQ(ask(0xd, 0).ebx, 832u);
	// The compacted size is the 0x240-byte (576) base area plus 256, again 832. Bit 1 of EAX,
	// XSAVEC, is what allows it to be computed.
	EXPECT_REGS(ask(0xd, 1), 1u << 1, 832, 0, 0);
	EXPECT_REGS(ask(0xd, 2), 256, 576, 0, 0); // not a size subleaf: as the table has it

	// Index 3 is the base entry for subleaf 1, the fourth one added. Inserting entries above would
	// shift this index and those used below.
	t.fn[3].eax = 0; // neither XSAVEC nor XSAVES
	ask(0xd, 1, -22);
	// Both component 2 entries are renamed, since the duplicate would otherwise be found. An
	// enabled component with no entry gives -22, not a size that is too small.
	t.fn[4].eax_in = t.fn[5].eax_in = 0x55; // component 2 missing
	ask(0xd, 0, -22);
}

TEST_F(SnpCpuid, XsavesAddsSupervisorComponents)
{
	fake_cpu.cr[4] = 1u << 18;
	fp.xcr0 = 3;
	fp.xss = 1u << 11;
	// XCR0 input 3 is accepted for a base entry, as 1 was in the previous test. EAX bit 3 is
	// XSAVES, which brings the components enabled in XSS into the size.
	add_entry(&t, 0xd, 1, { 1u << 3, 0, 0, 0 }, 3);
	add_entry(&t, 0xd, 11, { 16, 0, 1, 0 });
	// Component 11 adds its 16 bytes to the base area: 576 + 16 = 592.
	EXPECT_EQ(ask(0xd, 1).ebx, 0x240u + 16);
	fp.xss = 1u << 12; // enabled but not in the table
	ask(0xd, 1, -22);
}

// ---- set-up --------------------------------------------------------------------------

TEST_F(Sev, NoSevTouchesNoMsr)
{
	struct {
		uint32_t max_ext;
		bool sev_bit;
	} cpus[] = { { 0x8000000a, true }, { 0x8000001e, true }, { 0x80000021, false }, { 0, false } };
	// Whether the SEV leaf is out of range, lacks the SEV bit, or CPUID reports nothing, set-up
	// must return without reading either SEV MSR, as those reads could fault on such a processor.
	for (auto c : cpus) {
		reset_platform();
		if (c.max_ext)
			set_sev_cpuid(47, c.sev_bit, c.max_ext);
		fp.sev_status = 7; // would be wrong to read
		h.sd->header.type = SETUP_TYPE_CC_BLOB;
		h.sd->cc_blob_address = (uint32_t)(uint64_t)h.blob;
		bp.hdr.setup_data = (uint64_t)h.sd;
		// A stale value from the loader; set-up must overwrite it with 0 even when it finds no
		// SEV.
		bp.cc_blob_address = 0x1234;
		EXPECT_EQ(run_guest([&] { sev_setup(&bp); }).outcome, Outcome::Returned);
		EXPECT_EQ(bp.cc_blob_address, 0u);
		EXPECT_EQ(fp.status_msr_reads + fp.ghcb_msr_accesses, 0);
		EXPECT_EQ(memory_encryption_mask, 0u);
		EXPECT_EQ(cached_sev_status, 0u);
		EXPECT_EQ(read_sev_status(), 0u);
		EXPECT_EQ(fp.status_msr_reads, 0);
	}
	EXPECT_EQ(run_guest([] { sev_setup(nullptr); }).outcome, Outcome::Returned);
}

TEST_F(Sev, SevWithoutEs)
{
	set_sev_cpuid(47);
	fp.sev_status = 1;
	sev_setup(&bp);
	// The mask is the single bit whose position CPUID reports, here 47.
	EXPECT_EQ(memory_encryption_mask, 1ull << 47);
	EXPECT_EQ(cached_sev_status, 1u);
	// Without SEV-ES there is no GHCB protocol to negotiate, so the version stays 0 and nothing is
	// sent.
	EXPECT_EQ(negotiated_ghcb_version, 0);
	EXPECT_TRUE(fp.log.empty());
	EXPECT_EQ(read_sev_status(), 1u);

	reset_platform();
	set_sev_cpuid(47);
	fp.sev_status = 0; // CPUID says SEV, the guest is not encrypted
	sev_setup(&bp);
	EXPECT_EQ(memory_encryption_mask, 0u);
}

TEST_F(Sev, GhcbVersionNegotiation)
{
	struct {
		uint64_t resp;
		int version; // 0: terminate (0, 1)
	} cases[] = {
		{ sev_info(3, 1), 2 },
		{ sev_info(1, 1), 1 },
		{ sev_info(2, 2), 2 },
		{ sev_info(0, 0), 0 },
		{ sev_info(5, 3), 0 },
		{ sev_info(2, 1) & ~0xfffull, 0 },
	};
	// The guest takes the lower of its own maximum, 2, and the hypervisor's, provided the ranges
	// meet. (3, 1) gives 2 and (1, 1) gives 1; (5, 3) starts above 2 and (0, 0) ends below 1, so
	// both terminate. The last case has usable versions but no response code.
	for (auto c : cases) {
		reset_platform();
		set_sev_cpuid(47);
		fp.sev_status = 3;
		fp.sev_info_resp = c.resp;
		RunResult r = run_guest([&] { sev_setup(&bp); });
		if (c.version) {
			EXPECT_EQ(r.outcome, Outcome::Returned);
			EXPECT_EQ(negotiated_ghcb_version, c.version);
			EXPECT_EQ(memory_encryption_mask, 1ull << 47);
			EXPECT_EQ(msr_requests(), std::vector<uint64_t>{ 0x002 });
		} else {
			EXPECT_TERMINATED(r, 0, 1);
			// Termination comes before the mask is published.
			EXPECT_EQ(memory_encryption_mask, 0u);
		}
	}
}

TEST_F(Sev, SnpSetupWithBlobInSetupData)
{
	snp_guest(51);
	// Supplies the hypervisor range limit, which snp_guest leaves out; it is checked below as
	// cpuid_max_hyp_leaf.
	add_entry(h.table, 0x40000000, 0, { 0x40000010, 0, 0, 0 });
	bp.cc_blob_address = 0x777;
	RunResult r = run_guest([&] { sev_setup(&bp); });
	ASSERT_EQ(r.outcome, Outcome::Returned);
	EXPECT_EQ(bp.cc_blob_address, (uint32_t)(uint64_t)h.blob);
	// The copy is compared over the full structure, entries beyond count included.
	EXPECT_EQ(memcmp(&cpuid_table_snapshot, h.table, sizeof(snp_cpuid_table)), 0);
	EXPECT_EQ(cpuid_max_std_leaf, 0x1fu);
	EXPECT_EQ(cpuid_max_hyp_leaf, 0x40000010u);
	EXPECT_EQ(cpuid_max_ext_leaf, 0x80000021u);
	EXPECT_EQ(cached_sev_status, 7u);
	EXPECT_EQ(negotiated_ghcb_version, 2);
	EXPECT_EQ(memory_encryption_mask, 1ull << 51);
	EXPECT_EQ(guest_vmpl, 0);
	// The first capability check (two leaves) goes to the hypervisor; once
	// the table is copied, CPUID is answered from it.
	EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{ 4, 4, 4, 4, 4, 4, 4, 4, 0x002, 0x080 }));
}

TEST_F(Sev, BlobFromEfiTableFirst)
{
	snp_guest();
	// The setup_data record gives address 0, so the blob can be found through the EFI tables
	// alone.
	fp.efi_blob = (uint64_t)h.blob;
	h.sd->cc_blob_address = 0; // would mean "none"
	sev_setup(&bp);
	EXPECT_EQ(bp.cc_blob_address, (uint32_t)(uint64_t)h.blob);
}

TEST_F(Sev, FirstCcBlobRecordDecides)
{
	set_sev_cpuid(47);
	fp.sev_status = 3;
	fp.sev_info_resp = sev_info(2, 1);
	// Builds a chain of three records. The first has another type and is skipped despite its blob
	// address; the second is a CC blob record with address 0; the third points to a blob with bad
	// magic. The search has to stop at the second.
	h.sd->header.type = SETUP_TYPE_E820_EXTENSION;
	h.sd->header.next = (uint64_t)h.sd2;
	h.sd->cc_blob_address = (uint32_t)(uint64_t)h.blob;
	h.sd2->header.type = SETUP_TYPE_CC_BLOB;
	h.sd2->cc_blob_address = 0;
	h.sd2->header.next = (uint64_t)(h.base + 0x300);
	auto *later = (cc_setup_data *)(h.base + 0x300);
	later->header.type = SETUP_TYPE_CC_BLOB;
	later->cc_blob_address = (uint32_t)(uint64_t)h.blob;
	h.blob->magic = 0xbad; // would terminate if it were taken
	bp.hdr.setup_data = (uint64_t)h.sd;
	EXPECT_EQ(run_guest([&] { sev_setup(&bp); }).outcome, Outcome::Returned);
	EXPECT_EQ(bp.cc_blob_address, 0u);
	// With no blob taken, set-up carries on as a plain SEV-ES guest.
	EXPECT_EQ(memory_encryption_mask, 1ull << 47);
}

TEST_F(Sev, BlobAndTableRefusals)
{
	struct Case {
		const char *what;
		std::function<void(Handover &)> spoil;
		unsigned set, reason;
	} cases[] = {
		{ "magic", [](Handover &x) { x.blob->magic = 0x45444d42; }, 0, 2 },
		{ "no table", [](Handover &x) { x.blob->cpuid_phys = 0; }, 1, 4 },
		{ "short table", [](Handover &x) { x.blob->cpuid_len = 4095; }, 1, 4 },
		{ "count 0", [](Handover &x) { x.table->count = 0; }, 1, 4 },
		{ "count 65", [](Handover &x) { x.table->count = 65; }, 1, 4 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The order matters: reset the state left by the terminated run, clear the pages so
		// add_entry starts at entry 0, build a good guest, then spoil one thing.
		reset_platform();
		memset(h.base, 0, 6 * 4096);
		snp_guest();
		c.spoil(h);
		EXPECT_TERMINATED(run_guest([&] { sev_setup(&bp); }), c.set, c.reason);
	}
	reset_platform();
	memset(h.base, 0, 6 * 4096);
	snp_guest();
	// The largest accepted count, next to the 65 refused above. Entries after the first three are
	// zero, which set-up tolerates.
	h.table->count = 64;
	EXPECT_EQ(run_guest([&] { sev_setup(&bp); }).outcome, Outcome::Returned);
}

TEST_F(Sev, SnpStatusAndFeatureRefusals)
{
	// Each case changes one hypervisor answer of a good SNP guest. Version 1 is enough for SEV-ES
	// but not for SNP; 0x080 is the request code where 0x081 is expected; features 0x20 lack bit
	// 0.
	struct Case {
		const char *what;
		std::function<void()> spoil;
		unsigned set, reason;
	} cases[] = {
		{ "version 1", [] { fp.sev_info_resp = sev_info(1, 1); }, 0, 2 },
		{ "feature code", [] { fp.hv_features_resp = 0x21ull << 12 | 0x080; }, 0, 2 },
		{ "no SNP feature", [] { fp.hv_features_resp = hv_features(0x20); }, 0, 2 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_platform();
		memset(h.base, 0, 6 * 4096);
		snp_guest();
		c.spoil();
		EXPECT_TERMINATED(run_guest([&] { sev_setup(&bp); }), c.set, c.reason);
	}
}

TEST_F(Sev, SvsmSetup)
{
	svsm_guest();
	fp.hv_features_resp = hv_features(0x21);
	ASSERT_EQ(run_guest([&] { sev_setup(&bp); }).outcome, Outcome::Returned);
	EXPECT_EQ(guest_vmpl, 2);
	EXPECT_EQ(svsm_calling_area, h.caa);
	EXPECT_EQ(svsm_calling_area_pa, (uint64_t)h.caa);
	EXPECT_EQ(h.table->fn[2].eax & (1u << 28), 0u); // the firmware's table stays as it was
	uint32_t a, b, c, d;
	cpuid_count(0x8000001f, 0, &a, &b, &c, &d); // answered from the copy
	EXPECT_EQ(a, 0x1000fu | 1u << 28);

	// No multiple-VMPL support from the hypervisor.
	reset_platform();
	memset(h.base, 0, 6 * 4096);
	svsm_guest();
	// Bit 0 alone satisfies an SNP guest at VMPL 0, but a guest above it also needs bit 5, present
	// in 0x21.
	fp.hv_features_resp = hv_features(0x1);
	EXPECT_TERMINATED(run_guest([&] { sev_setup(&bp); }), 1, 3);

	// Every case spoils one field that svsm_guest filled in. Each check has its own reason code,
	// so a wrong code would mean another check fired first; a missing secrets page and a wrong
	// page size share reason 6.
	struct Case {
		const char *what;
		std::function<void(Handover &)> spoil;
		unsigned reason;
	} cases[] = {
		{ "no secrets", [](Handover &x) { x.blob->secrets_phys = 0; }, 6 },
		{ "secrets size", [](Handover &x) { x.blob->secrets_len = 8192; }, 6 },
		{ "svsm size", [](Handover &x) { *(uint64_t *)(x.secrets + SECRETS_SVSM_SIZE) = 0; }, 7 },
		{ "vmpl 0", [](Handover &x) { x.secrets[SECRETS_SVSM_GUEST_VMPL] = 0; }, 8 },
		{ "caa alignment", [](Handover &x) { *(uint64_t *)(x.secrets + SECRETS_SVSM_CAA) += 8; }, 9 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		reset_platform();
		memset(h.base, 0, 6 * 4096);
		svsm_guest();
		c.spoil(h);
		EXPECT_TERMINATED(run_guest([&] { sev_setup(&bp); }), 1, c.reason);
	}
}

TEST_F(Sev, BlobContradictedByCpuidOrStatus)
{
	snp_guest();
	// The hypervisor still reports SEV, so the first capability check passes. The contradiction
	// appears once CPUID is answered from the copied table.
	h.table->fn[2].eax = 0x1; // table-backed CPUID: no SEV bit
	RunResult r = run_guest([&] { sev_setup(&bp); });
	EXPECT_EQ(r.outcome, Outcome::Fatal);
	EXPECT_EQ(r.fatal, "SEV-SNP support indicated by CC blob, but not CPUID.");

	reset_platform();
	memset(h.base, 0, 6 * 4096);
	snp_guest();
	fp.sev_status = 3; // ES, no SNP
	r = run_guest([&] { sev_setup(&bp); });
	EXPECT_EQ(r.fatal, "SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
	// Real hardware would fault on the VMPL probe before the status is read;
	// the fake lets it pass to reach the check.
	EXPECT_EQ(fp.violations, std::vector<std::string>{ "RMPADJUST outside an SNP guest (#UD)" });
	// This violation was expected, and leaving it in the list would fail TearDown.
	fp.violations.clear();
}

TEST_F(Sev, UnsupportedFeatureBits)
{
	// 0xfffffffb has every low bit except bit 2, SNP, and so reports nothing: the check applies to
	// SNP guests alone. The last case shows that bits above 31 are examined too.
	struct {
		uint64_t status, bits;
	} cases[] = { { 0, 0 }, { 0xfffffffbull, 0 }, { 0x24387, 0 }, { 0x24387 | 8, 8 }, { 7 | 1ull << 40, 1ull << 40 } };
	for (auto c : cases)
		EXPECT_EQ(snp_unsupported_feature_bits(c.status), c.bits) << std::hex << c.status;
}

TEST_F(Sev, RejectUnsupportedFeatures)
{
	cached_sev_status = 0x3 | 8; // no SNP: nothing refused
	EXPECT_EQ(run_guest([] { snp_reject_unsupported_features(); }).outcome, Outcome::Returned);
	snp_running();
	cached_sev_status = 0x24387;
	EXPECT_EQ(run_guest([] { snp_reject_unsupported_features(); }).outcome, Outcome::Returned);
	EXPECT_TRUE(fp.log.empty());

	// Adds one refused bit. The termination goes out as a GHCB page call, whose second value
	// carries exactly the refused bits, 0x10.
	fp.sev_status = cached_sev_status = 0x24387 | 0x10;
	RunResult r = run_guest([] { snp_reject_unsupported_features(); });
	EXPECT_EQ(r.outcome, Outcome::GhcbTerminated);
	EXPECT_EQ(r.term_info1, 0x20u);
	EXPECT_EQ(r.term_info2, 0x10u);
	EXPECT_EQ(fp.log.back().exit_code, SVM_VMGEXIT_TERM_REQUEST);

	// No version-2 GHCB: the bits cannot be reported.
	reset_platform();
	snp_running();
	fp.sev_status = cached_sev_status = 7 | 0x10;
	negotiated_ghcb_version = 1;
	EXPECT_TERMINATED(run_guest([] { snp_reject_unsupported_features(); }), 0, 2);
	reset_platform();
	snp_running();
	fp.sev_status = cached_sev_status = 7 | 0x10;
	// The GHCB cannot be shared, so the refusal falls back to the MSR protocol, which carries a
	// reason code but not the bits.
	fp.decrypt_rc = -1;
	EXPECT_TERMINATED(run_guest([] { snp_reject_unsupported_features(); }), 0, 2);
}

TEST_F(Sev, MapCcBlob)
{
	memory_encryption_mask = 1ull << 51;
	cached_sev_status = 3; // not SNP: nothing mapped, C-bit still checked
	EXPECT_EQ(sev_map_cc_blob(0x9000), 0x9000u);
	EXPECT_TRUE(boot_test_identity_maps.empty());
	EXPECT_EQ(fp.cbit_probes.size(), 1u);

	snp_running();
	h.blob->cpuid_phys = (uint64_t)h.table;
	h.blob->cpuid_len = 4096;
	bp.cc_blob_address = (uint32_t)(uint64_t)h.blob;
	EXPECT_EQ(sev_map_cc_blob(0x9000), 0x9000u);
	uint64_t b = (uint64_t)h.blob, t = (uint64_t)h.table;
	// Under SNP both the 40-byte blob and the table it points to must be mapped, in that order,
	// before the new page tables are used.
	EXPECT_EQ(boot_test_identity_maps,
		  (std::vector<std::pair<uint64_t, uint64_t>>{ { b, b + 40 }, { t, t + 4096 } }));
	EXPECT_EQ(fp.cbit_probes.size(), 2u);
}

// The GHCB page through a whole SNP boot: set-up before the image moves, the
// CC blob's mapping, the feature check, first use and teardown, with the
// page tables switching the page's state as they do.
TEST_F(Sev, SnpBootSequence)
{
	snp_guest(51);
	const uint64_t ghcb_pa = (uint64_t)&boot_stage_ghcb;
	fp.rmp[ghcb_pa] = { true, true, 1 }; // private and validated, as the firmware left it
	// Lets the fake's attribute calls change the RMP as well, so sharing and encrypting the GHCB
	// send real page state requests.
	fp.attrs_change_page_state = true;
	ASSERT_EQ(run_guest([&] { sev_setup(&bp); }).outcome, Outcome::Returned);
	memory_encryption_mask = 1ull << 51;
	EXPECT_EQ(sev_map_cc_blob(0x9000), 0x9000u);
	EXPECT_EQ(boot_test_identity_maps.size(), 2u);
	snp_reject_unsupported_features();
	EXPECT_EQ(active_ghcb, nullptr); // nothing to refuse: no GHCB needed yet

	fp.log.clear();
	ASSERT_TRUE(ghcb_early_init());
	EXPECT_FALSE(fp.rmp[ghcb_pa].assigned); // rescinded, then shared
	ASSERT_EQ(fp.log.size(), 2u);
	// Operation 2 at bit 52 makes the page shared. It has to precede registration, because the
	// hypervisor must be able to access the page.
	EXPECT_EQ(fp.log[0].msr, 0x014 | ghcb_pa | 2ull << 52);
	EXPECT_EQ(fp.log[1].msr, 0x012 | ghcb_pa); // registered once shared

	cpuid_leaf l = { 0xb, 0, 0, 0, 0, 0 };
	set_cpuid(0xb, 0, { 1, 2, 3, 4 });
	ghcb_invalidate(active_ghcb);
	hv_cpuid(active_ghcb, nullptr, &l); // a page call, accepted as registered
	EXPECT_EQ(l.edx, 4u);

	ASSERT_EQ(run_guest([] { ghcb_teardown(); }).outcome, Outcome::Returned);
	EXPECT_TRUE(fp.rmp[ghcb_pa].assigned);
	EXPECT_TRUE(fp.rmp[ghcb_pa].validated);
	// One validation from the firmware plus one from teardown. Making the page shared rescinded
	// the first, so it had to be validated again.
	EXPECT_EQ(fp.rmp[ghcb_pa].validations, 2);
	EXPECT_EQ(active_ghcb, nullptr);
}

// ---- page validation and SVSM -------------------------------------------------------

TEST_F(Sev, PageStateWithoutSnpDoesNothing)
{
	fp.sev_status = cached_sev_status = 3;
	snp_make_page_private(0x200000);
	snp_make_page_shared(0x200000);
	EXPECT_EQ(fp.ghcb_msr_accesses + fp.pvalidate_calls, 0);
}

TEST_F(Sev, PrivateValidatesAfterSharedRescindsBefore)
{
	snp_running();
	const uint64_t pa = 0x7654000;
	// Creates the RMP entry in the shared, unvalidated state.
	fp.rmp[pa].assigned = false;
	// The offset 0x123 must be dropped: the request checked below carries the page address alone,
	// 0x0010000007654014, with operation 1 for private.
	snp_make_page_private(pa + 0x123);
	EXPECT_TRUE(fp.rmp[pa].assigned);
	EXPECT_TRUE(fp.rmp[pa].validated);
	EXPECT_EQ(fp.rmp[pa].validations, 1);
	ASSERT_EQ(fp.log.size(), 1u);
	EXPECT_EQ(fp.log[0].msr, 0x014 | pa | 1ull << 52);

	snp_make_page_shared(pa);
	EXPECT_FALSE(fp.rmp[pa].assigned); // the fake flags a shared page left validated
	EXPECT_EQ(fp.log.back().msr, 0x014 | pa | 2ull << 52);
	// One PVALIDATE for each direction: validating after the page became private, rescinding
	// before it became shared.
	EXPECT_EQ(fp.pvalidate_calls, 2);
}

TEST_F(Sev, PageStateAndValidationFailures)
{
	snp_running();
	// The response code is right, but the error value 1 in the high half means the hypervisor
	// refused the change.
	fp.psc_resp_override = 1ull << 32 | 0x015;
	EXPECT_TERMINATED(run_guest([] { snp_make_page_private(0x100000); }), 1, 1);
	fp.psc_resp_override = 0;
	// Makes the page private and validated first, so that rescinding it succeeds and the failure
	// below comes from the page state response.
	snp_make_page_private(0x200000);
	fp.psc_resp_override = 0x014; // wrong response code
	EXPECT_TERMINATED(run_guest([] { snp_make_page_shared(0x200000); }), 1, 1);
	fp.psc_resp_override = 0;
	// The page state change now succeeds and PVALIDATE fails, hence reason 2 where the cases above
	// gave 1.
	fp.pvalidate_rc = 6;
	EXPECT_TERMINATED(run_guest([] { snp_make_page_private(0x100000); }), 1, 2);
	fp.pvalidate_rc = 0;
	snp_make_page_private(0x300000);
	// Validating a validated page leaves the RMP unchanged (carry set).
	EXPECT_TERMINATED(run_guest([] { pvalidate_4k_page(0x300000, 0x300000, true); }), 1, 2);
}

TEST_F(Sev, SvsmValidatesForGuestAboveVmpl0)
{
	snp_running(2);
	const uint64_t pa = 0x12345000;
	// The request is built in the calling area's buffer. RCX hands the SVSM its address, 8 bytes
	// into the area.
	auto *pc = (svsm_pvalidate_call *)h.caa->svsm_buffer;
	pc->entry[0] = 0xff0; // reserved bits 11:4 are not written
	snp_make_page_private(pa);
	EXPECT_EQ(fp.svsm_calls, 1);
	EXPECT_EQ(fp.pvalidate_calls, 0);
	EXPECT_EQ(fp.svsm_last_rax, 1u);
	EXPECT_EQ(fp.svsm_last_rcx, (uint64_t)h.caa + 8);
	EXPECT_EQ(pc->num_entries, 1);
	EXPECT_EQ(pc->entry[0], pa | 0xff0 | SVSM_PVALIDATE_ACTION);
	EXPECT_TRUE(fp.rmp[pa].validated);
	EXPECT_TRUE(fp.interrupts);
	EXPECT_EQ(h.caa->call_pending, 0);
	// Without a GHCB the run-at-VMPL request goes through the MSR, and the
	// MSR holds afterwards what it held before.
	EXPECT_EQ(msr_requests(), (std::vector<uint64_t>{ 0x014, 0x016 }));
	fp.ghcb_msr = 0xabc000;
	snp_make_page_shared(pa);
	// The next to last exchange is the SVSM call and the last is the page state change, so
	// rescinding comes before sharing on this path too.
	EXPECT_EQ(fp.log[fp.log.size() - 2].msr, 0x016u);
	EXPECT_FALSE(fp.rmp[pa].validated);

	fp.interrupts = false;
	snp_make_page_private(pa);
	EXPECT_FALSE(fp.interrupts); // previous state restored, not forced on
}

TEST_F(Sev, SvsmRepeatsAndFailures)
{
	snp_running(2);
	svsm_call call = {};
	call.caa = h.caa;
	call.rax = 99;
	// Busy and incomplete answers both repeat the call: three repeats and a final success make the
	// four calls counted below.
	fp.svsm_results = { SVSM_ERR_BUSY, SVSM_ERR_INCOMPLETE, SVSM_ERR_BUSY, 0 };
	fp.ghcb_msr = 0x5000;
	EXPECT_EQ(svsm_perform_call_protocol(&call), 0);
	EXPECT_EQ(fp.svsm_calls, 4);
	// The MSR was used for the run-at-VMPL request and then put back to its earlier value.
	EXPECT_EQ(fp.ghcb_msr, 0x5000u);

	fp.svsm_results = { 0x80000001 };
	EXPECT_EQ(svsm_perform_call_protocol(&call), -22);

	// call_pending still set after the exit means the SVSM did not take the call, so RAX cannot be
	// read as its result.
	fp.svsm_leave_pending = true;
	call.rax = 0; // left in RAX by an SVSM that never ran: would read as success
	EXPECT_EQ(svsm_perform_call_protocol(&call), -22);
	// The SVSM still leaves calls pending, and a validation that cannot be confirmed ends the
	// guest.
	EXPECT_TERMINATED(run_guest([] { pvalidate_4k_page(0x1000, 0x1000, true); }), 1, 2);
}

TEST_F(Sev, SvsmThroughGhcb)
{
	snp_running(2);
	// With an active GHCB the SVSM is run by page calls instead of the MSR protocol.
	ASSERT_TRUE(ghcb_early_init());
	svsm_call call = {};
	call.caa = h.caa;
	call.rax = 99;
	fp.svsm_results = { SVSM_ERR_BUSY, 0 };
	EXPECT_EQ(svsm_perform_call_protocol(&call), 0);
	EXPECT_EQ(fp.svsm_calls, 2);
	EXPECT_EQ(fp.log.back().exit_code, SVM_VMGEXIT_SNP_RUN_VMPL);
	EXPECT_EQ(fp.log.back().info1, 0u);

	fp.page_result_scripted = true;
	fp.page_info1 = 1;
	fp.page_info2 = 0x80000b0e; // #PF: not an exception the guest takes
	EXPECT_EQ(svsm_perform_call_protocol(&call), -22);
	fp.page_info1 = 0;
	fp.svsm_leave_pending = true;
	call.rax = 0; // left in RAX by an SVSM that never ran: would read as success
	EXPECT_EQ(svsm_perform_call_protocol(&call), -22);
	call.rax = 99;
	fp.svsm_leave_pending = false;
	// The same answer with vector 13 instead of 14 counts as a forwarded exception. That is fatal
	// here, whereas the #PF above merely returned -22.
	fp.page_info1 = 1;
	fp.page_info2 = 0x80000b0d;
	RunResult r = run_guest([&] { svsm_perform_call_protocol(&call); });
	EXPECT_EQ(r.outcome, Outcome::Fatal);
	EXPECT_EQ(r.fatal, "SNP: Hypervisor requested exception"); // the trailing newline is dropped
	fp.page_info1 = 2;
	EXPECT_EQ(svsm_perform_call_protocol(&call), -22);
}

} // namespace
