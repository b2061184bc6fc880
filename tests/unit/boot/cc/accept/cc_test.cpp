// TDX detection, TDVMCALL port I/O, platform acceptance on TDX and SEV-SNP,
// and the boot-protocol lookup of the unaccepted-memory table.
#include "cc_fakes.h"

#include <boot/acpi.h>
#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/unaccepted.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

namespace {

// The fakes, port hooks and detection cache are globals, so a test resets them on entry and leaves
// nothing behind for the next.
struct CcTest : ::testing::Test {
	void SetUp() override { reset_cc(); }
	void TearDown() override { reset_cc(); }
};

std::string serial_text()
{
	std::string s;
	for (auto &[port, v] : cc.port_out)
		if (port == 0x3f8)
			s.push_back((char)v);
	return s;
}

// ---- TDX detection and port I/O ----

TEST_F(CcTest, DetectionNeedsTheWholeSignature)
{
	// All 12 bytes count: the NUL-padded string differs from the real one only in its last four
	// bytes, which must be spaces. Embedded NULs work because set_tdx_signature copies a fixed 12
	// bytes.
	struct {
		const char *sig;
		bool tdx;
	} cases[] = {
		{ "IntelTDX    ", true },
		{ "IntelTDX\0\0\0\0", false },
		{ "IntelTDXabcd", false },
		{ "IntelTDY    ", false },
		{ "\0\0\0\0\0\0\0\0\0\0\0\0", false },
	};
	for (auto &c : cases) {
		reset_cc();
		set_tdx_signature(c.sig);
		tdx_detect_early();
		EXPECT_EQ(port_access_ops.in_byte == tdx_port_inb, c.tdx) << c.sig;
		EXPECT_EQ(port_access_ops.out_byte == tdx_port_outb, c.tdx) << c.sig;
		EXPECT_EQ(port_access_ops.out_word == tdx_port_outw, c.tdx) << c.sig;
		if (!c.tdx) {
			EXPECT_EQ(port_access_ops.in_byte, port_in_byte);
			EXPECT_EQ(port_access_ops.out_byte, port_out_byte);
			EXPECT_EQ(port_access_ops.out_word, port_out_word);
		}
		EXPECT_TRUE(cc.vmcalls.empty()) << "no TDCALL during detection";
	}
}

TEST_F(CcTest, OutWordRegisters)
{
	tdx_port_outw(0x1234, 0x3f8);
	ASSERT_EQ(cc.vmcalls.size(), 1u);
	const tdx_module_args &a = cc.vmcalls[0].in;
	EXPECT_EQ(a.rcx, 0xffccu);
	EXPECT_EQ(a.r10, 0u);
	// The fake takes R11 as the service, R12 as the access size in bytes, R13 as the direction (1
	// here is a write), R14 as the port and R15 as the value.
	EXPECT_EQ(a.r11, 30u);
	EXPECT_EQ(a.r12, 2u);
	EXPECT_EQ(a.r13, 1u);
	EXPECT_EQ(a.r14, 0x3f8u);
	EXPECT_EQ(a.r15, 0x1234u);
	EXPECT_EQ(a.rdx | a.r8 | a.r9 | a.rbx | a.rdi | a.rsi, 0u);
}

TEST_F(CcTest, InByteAndRefusedAccesses)
{
	cc.port_in[0x3fd] = 0x60;
	EXPECT_EQ(tdx_port_inb(0x3fd), 0x60);
	// This refers into the vmcalls vector, so it is used only before the next access appends to it
	// and may reallocate.
	const tdx_module_args &a = cc.vmcalls.back().in;
	EXPECT_EQ(a.r12, 1u);
	EXPECT_EQ(a.r13, 0u);
	EXPECT_EQ(a.r14, 0x3fdu);

	// The fake still puts 0x60 in R11, so the 0xff below shows that a non-zero R10 status
	// overrides the data.
	cc.vmcall_status = 1;
	EXPECT_EQ(tdx_port_inb(0x3fd), 0xff);
	CcRun r = run_cc([] { tdx_port_outb(0x41, 0x3f8); });
	EXPECT_EQ(r.end, End::Returned) << "a refused output is dropped, not fatal";
	EXPECT_EQ(cc.io_sizes.back(), 1u);
}

TEST_F(CcTest, SerialConsoleThroughTdvmcall)
{
	set_tdx_signature("IntelTDX    ");
	tdx_detect_early();
	cc.port_in[0x3fd] = 0x20; // transmitter empty
	serial_port_base = 0x3f8;
	boot_warn("hello");
	EXPECT_NE(serial_text().find("hello"), std::string::npos);
}

TEST_F(CcTest, FailedTdcallIsFatalOnceEvenWhenTheReportUsesTdvmcall)
{
	set_tdx_signature("IntelTDX    ");
	tdx_detect_early();
	serial_port_base = 0x3f8;
	cc.tdcall_fails = true;
	// Detection has switched the port hooks to TDVMCALL, so a report written to the serial port
	// meets the same failing call; the first message must survive that.
	CcRun r = run_cc([] { tdx_port_outb('x', 0x3f8); });
	EXPECT_EQ(r.end, End::Fatal);
	EXPECT_EQ(r.fatal, "TDVMCALL failed. TDX module bug?");
}

// ---- TDX acceptance ----

TEST_F(CcTest, TdxAcceptChoosesTheLargestPage)
{
	// The low bits of an accepted value give the page size: 2 for 1 GiB, 1 for 2 MiB, 0 for 4 KiB.
	// The range 0x1ff000 to 0x402000 needs one small page to reach a 2 MiB boundary, one 2 MiB
	// page, then two small ones. A misaligned start fails before anything is accepted, while a
	// misaligned end fails only after the whole pages before it, so 0x0 to 0x1800 leaves 0x0
	// accepted. An empty range succeeds.
	struct {
		uint64_t start, end;
		bool ok;
		std::vector<uint64_t> accepted;
	} cases[] = {
		{ 0x40000000, 0x80200000, true, { 0x40000000 | 2, 0x80000000 | 1 } },
		{ 0x1000, 0x3000, true, { 0x1000, 0x2000 } },
		{ 0x1800, 0x3000, false, {} },
		{ 0x200000, 0x200000, true, {} },
		{ 0x1ff000, 0x402000, true, { 0x1ff000, 0x200000 | 1, 0x400000, 0x401000 } },
		{ 0x0, 0x1800, false, { 0x0 } },
	};
	for (auto &c : cases) {
		reset_cc();
		EXPECT_EQ(tdx_accept_memory(c.start, c.end), c.ok) << std::hex << c.start;
		EXPECT_EQ(cc.accepted, c.accepted) << std::hex << c.start;
	}
}

TEST_F(CcTest, TdxRefusedSizeFallsBackAtTheSameAddress)
{
	cc.refused = { 0x40000000 | 2, 0x40000000 | 1 };
	EXPECT_TRUE(tdx_accept_memory(0x40000000, 0x80000000));
	std::vector<uint64_t> tried(cc.accept_log.begin(), cc.accept_log.begin() + 3);
	EXPECT_EQ(tried, (std::vector<uint64_t>{ 0x40000000 | 2, 0x40000000 | 1, 0x40000000 }));
	// 1 GiB is 512 pages of 2 MiB. Splitting the first leaves 511 large ones, and index 512 is the
	// first large page after the 512 small ones.
	EXPECT_EQ(cc.accepted.size(), 511 + 512u) << "the first 2 MiB in pages of 4 KiB, then 2 MiB pages";
	EXPECT_EQ(cc.accepted[512], 0x40200000u | 1);

	reset_cc();
	cc.refused = { 0x3000 };
	EXPECT_FALSE(tdx_accept_memory(0x1000, 0x5000)) << "a refused 4 KiB page fails the range";
	EXPECT_EQ(cc.accepted, (std::vector<uint64_t>{ 0x1000, 0x2000 }));
}

TEST_F(CcTest, PlatformAcceptOnTdxTestsOnce)
{
	set_tdx_signature("IntelTDX    ");
	platform_accept_memory(0x200000, 0x400000);
	platform_accept_memory(0x400000, 0x401000);
	EXPECT_EQ(leaf21_queries(), 1);
	EXPECT_EQ(cc.accepted, (std::vector<uint64_t>{ 0x200000 | 1, 0x400000 }));

	cc.refused = { 0x600000 | 1, 0x600000 };
	CcRun r = run_cc([] { platform_accept_memory(0x600000, 0x800000); });
	EXPECT_EQ(r.end, End::Fatal);
	EXPECT_EQ(r.fatal, "TDX: Failed to accept memory");
	EXPECT_EQ(leaf21_queries(), 1);
}

TEST_F(CcTest, PlatformAcceptWithoutAPlatformHalts)
{
	CcRun r = run_cc([] { platform_accept_memory(0, 0x1000); });
	EXPECT_EQ(r.end, End::Fatal);
	EXPECT_EQ(r.fatal, "Cannot accept memory: unknown platform\n");
	EXPECT_TRUE(cc.accept_log.empty());
	EXPECT_TRUE(cc.psc_batches.empty());
}

// ---- SEV-SNP acceptance ----

uint64_t entry(uint64_t addr, bool big)
{
	// Bit 52 is the private operation and bit 56 the 2 MiB size, so entry(0x200000, true) is
	// 0x0110000000200000.
	return addr | 1ull << 52 | (big ? 1ull << 56 : 0);
}

TEST_F(CcTest, SnpBatchesAndPageSizes)
{
	cc.snp = true;
	platform_accept_memory(0, 0x402000);
	ASSERT_EQ(cc.psc_batches.size(), 1u);
	EXPECT_EQ(cc.psc_batches[0].entries,
		  (std::vector<uint64_t>{ entry(0, true), entry(0x200000, true), entry(0x400000, false),
					  entry(0x401000, false) }));
	EXPECT_EQ(check_validated_once(0, 0x402000), "");
	EXPECT_EQ(cc.ghcb_inits, 1);

	reset_cc();
	cc.snp = true;
	cc.psc_per_call = 5; // the hypervisor takes a few entries per exit
	// A batch holds 64 entries, so page 65 needs a second one. At 5 entries per exit the first
	// batch takes 13 exits, yet it is recorded once.
	snp_accept_memory(0x10000000, 0x10000000 + 65 * 0x1000);
	ASSERT_EQ(cc.psc_batches.size(), 2u);
	EXPECT_EQ(cc.psc_batches[0].entries.size(), 64u);
	EXPECT_EQ(cc.psc_batches[1].entries, (std::vector<uint64_t>{ entry(0x10000000 + 64 * 0x1000, false) }));
	EXPECT_EQ(check_validated_once(0x10000000, 0x10000000 + 65 * 0x1000), "");
}

TEST_F(CcTest, SnpSizeMismatchIsRedoneAt4K)
{
	cc.snp = true;
	cc.rmp_4k_only = { 0x200000 };
	snp_accept_memory(0, 0x600000);
	EXPECT_EQ(check_validated_once(0, 0x600000), "");
	// Three 2 MiB attempts, one of them refused, then 512 calls for the refused range.
	EXPECT_EQ(cc.pvalidate_calls, 3 + 512);

	reset_cc();
	cc.snp = true;
	cc.force_rc = 6; // a mismatch on a 4 KiB entry is a failure
	CcRun r = run_cc([] { snp_accept_memory(0x1000, 0x2000); });
	EXPECT_EQ(r.end, End::Terminated);
	EXPECT_EQ(r.set, 1u);
	EXPECT_EQ(r.reason, 2u);
}

TEST_F(CcTest, SnpThroughSvsm)
{
	cc.snp = true;
	guest_vmpl = 2;
	uint64_t base = 0x40000000, end = base + 64 * 0x200000ull;
	for (uint64_t a = base; a < end; a += 0x200000)
		cc.rmp_4k_only.insert(a);
	snp_accept_memory(base, end);
	EXPECT_EQ(check_validated_once(base, end), "");
	// The first request carries 64 large entries, all refused. Each is redone as 512 small ones,
	// sent as 510 and then 2, which gives 1 + 2 * 64 = 129 requests with the 510s at odd indexes.
	ASSERT_EQ(cc.svsm_requests.size(), 1 + 2 * 64u);
	EXPECT_EQ(cc.svsm_requests[0], 64u);
	for (size_t i = 1; i < cc.svsm_requests.size(); i++)
		EXPECT_EQ(cc.svsm_requests[i], i % 2 ? 510u : 2u) << i;
	EXPECT_TRUE(cc.interrupts_off_during_svsm);
	EXPECT_TRUE(cc.interrupts) << "interrupt state restored";
	// reset_cc fills the calling area with 0x5a bytes, and 0x5a5a & 0xff0 is 0xa50; any other
	// value means the caller wrote those bits.
	for (uint64_t bits : cc.svsm_bits_11_4)
		ASSERT_EQ(bits, 0xa50u) << "bits 11:4 of an entry are left alone";

	// More than one request's worth of entries, some refused at 2 MiB.
	reset_cc();
	cc.snp = true;
	guest_vmpl = 1;
	// Each refused range is followed by entries that are not refused, so the fallback has to carry
	// on with them without validating any frame twice.
	cc.rmp_4k_only = { 0x200000, 0x600000 };
	snp_accept_memory(0, 0x800000 + 0x3000);
	EXPECT_EQ(check_validated_once(0, 0x803000), "");
}

TEST_F(CcTest, SnpHypervisorMisbehaviourTerminates)
{
	std::vector<std::function<void(snp_psc_desc &, int)>> tamper = {
		[](snp_psc_desc &d, int) { d.hdr.end_entry++; },
		[](snp_psc_desc &d, int) { d.hdr.reserved = 1; },
	};
	for (auto &t : tamper) {
		reset_cc();
		cc.snp = true;
		// The fake tampers after processing the entries and still returns ES_OK, so only a check
		// of the header on return can catch it.
		cc.hostile = t;
		CcRun r = run_cc([] { snp_accept_memory(0, 0x4000); });
		EXPECT_EQ(r.end, End::Terminated);
		EXPECT_EQ(r.set, 1u);
		EXPECT_EQ(r.reason, 1u);
	}

	reset_cc();
	cc.snp = true;
	cc.info2 = 1;
	CcRun r = run_cc([] { snp_accept_memory(0, 0x4000); });
	EXPECT_EQ(r.end, End::Terminated);
	EXPECT_EQ(r.reason, 1u);
	EXPECT_TRUE(cc.validations.empty()) << "nothing validated after a failed change";

	reset_cc();
	cc.snp = true;
	cc.ghcb_init_ok = false;
	r = run_cc([] { snp_accept_memory(0, 0x4000); });
	EXPECT_EQ(r.end, End::Terminated);
	EXPECT_EQ(r.reason, 1u);
}

// ---- find_unaccepted_table ----

struct TableWorld {
	// Byte images linked by real addresses: bp points to systab, systab to config and config to
	// table. Because they hold addresses of this object's own members, it must not be copied or
	// moved, and it has to outlive the lookup.
	alignas(8) uint8_t systab[128] = {};
	alignas(8) uint8_t config[24 * 3] = {};
	alignas(8) uint8_t table[24 + 8] = {};
	boot_params bp = {};

	explicit TableWorld(uint32_t version, bool with_table = true)
	{
		static const uint8_t guid[16] = UNACCEPTED_MEMORY_TABLE_GUID_BYTES;
		memcpy(table, &version, 4);
		// The wanted entry comes second, so a lookup that stops at the first one fails. Each entry
		// is 24 bytes: a 16-byte GUID and an 8-byte address.
		memset(config, 0x11, 16); // another table first
		uint32_t n = 1;
		if (with_table) {
			memcpy(config + 24, guid, 16);
			uint64_t t = (uint64_t)(uintptr_t)table;
			memcpy(config + 24 + 16, &t, 8);
			n = 2;
		}
		memcpy(systab + EFI_SYSTAB64_NR_TABLES, &n, 4);
		uint64_t c = (uint64_t)(uintptr_t)config;
		memcpy(systab + EFI_SYSTAB64_TABLES, &c, 8);
		bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
		uint64_t s = (uint64_t)(uintptr_t)systab;
		bp.efi_info.efi_systab = (uint32_t)s;
		bp.efi_info.efi_systab_hi = (uint32_t)(s >> 32);
		current_boot_params = &bp;
	}
};

TEST_F(CcTest, FindTable)
{
	cc.port_in[0x3fd] = 0x20;
	set_tdx_signature("IntelTDX    "); // console output lands in cc.port_out
	tdx_detect_early();
	serial_port_base = 0x3f8;

	{
		TableWorld w(1);
		EXPECT_TRUE(find_unaccepted_table());
		EXPECT_EQ((void *)unaccepted_memory_table, (void *)w.table);
	}
	{
		// The block above left this pointing into a TableWorld that no longer exists.
		unaccepted_memory_table = nullptr;
		TableWorld w(1, false);
		EXPECT_FALSE(find_unaccepted_table());
		EXPECT_EQ(unaccepted_memory_table, nullptr);
	}
	{
		TableWorld w(1);
		w.bp.efi_info.efi_loader_signature = 0;
		EXPECT_FALSE(find_unaccepted_table());
		// Output accumulates over the blocks, so this check has to come before the one that
		// expects a message.
		EXPECT_EQ(serial_text(), "") << "a boot without EFI says nothing";
	}
	{
		TableWorld w(1);
		w.bp.efi_info.efi_systab = w.bp.efi_info.efi_systab_hi = 0;
		EXPECT_FALSE(find_unaccepted_table());
		EXPECT_NE(serial_text().find("EFI config table not found."), std::string::npos);
	}
	{
		TableWorld w(2);
		CcRun r = run_cc([] { find_unaccepted_table(); });
		EXPECT_EQ(r.end, End::Fatal);
		EXPECT_EQ(r.fatal, "Unknown version of unaccepted memory table\n");
	}
	// reset_cc does not clear this pointer, and the object it refers to is gone.
	current_boot_params = nullptr;
}

TEST_F(CcTest, FindTableUnder32BitFirmware)
{
	// The 32-bit tables store addresses in 4 bytes, so the memory has to lie low enough for them
	// to fit.
	void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	ASSERT_NE(m, MAP_FAILED);
	uint8_t *p = (uint8_t *)m;
	uint8_t *systab = p, *config = p + 256, *table = p + 512;
	static const uint8_t guid[16] = UNACCEPTED_MEMORY_TABLE_GUID_BYTES;
	uint32_t one = 1, n = 2;
	memcpy(table, &one, 4);
	memcpy(config + 20, guid, 16); // entries of 20 bytes
	uint32_t t = (uint32_t)(uintptr_t)table, c = (uint32_t)(uintptr_t)config;
	memcpy(config + 20 + 16, &t, 4);
	memcpy(systab + EFI_SYSTAB32_NR_TABLES, &n, 4);
	memcpy(systab + EFI_SYSTAB32_TABLES, &c, 4);
	boot_params bp = {};
	bp.efi_info.efi_loader_signature = EFI32_LOADER_SIGNATURE;
	bp.efi_info.efi_systab = (uint32_t)(uintptr_t)systab;
	current_boot_params = &bp;
	EXPECT_TRUE(find_unaccepted_table());
	EXPECT_EQ((void *)unaccepted_memory_table, (void *)table);
	current_boot_params = nullptr;
	munmap(m, 4096);
}

} // namespace
