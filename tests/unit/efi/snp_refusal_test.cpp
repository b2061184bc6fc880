// The stub's refusal of SEV-SNP features the boot cannot handle, driven by
// a faked SEV status.  This definition of read_sev_status is linked into
// the test program itself, so it replaces the stub's weak "no SEV" stand-in
// for every efi test (they all see status 0 unless a case sets one); the
// image links the real one, which reads the status MSR.
#include <gtest/gtest.h>

#include "fake_firmware.h"

using namespace fake;

namespace {
u64 faked_sev_status;
int sev_status_reads;
} // namespace

extern "C" u64 read_sev_status(void)
{
	sev_status_reads++;
	return faked_sev_status;
}

namespace {

struct SnpRefusal : ::testing::Test {
	Firmware f;
	void SetUp() override
	{
		reset_stub_state();
		f.map = {
			{ EfiConventionalMemory, 0x0, 0xa0 },
			{ EfiConventionalMemory, 0x100000, 0x700 },
			{ EfiConventionalMemory, 0x1000000, 0x10000 },
		};
		sev_status_reads = 0;
	}
	void TearDown() override { faked_sev_status = 0; }
};

TEST_F(SnpRefusal, UnsupportedFeaturesExitBeforeAnythingElse)
{
	// SEV status MSR: bit 2 = SNP; 0x24387 are the features the boot handles.
	struct {
		u64 status;
		const char *bits; // reported, or null: the boot goes on
	} cases[] = {
		{ 0x0, nullptr },
		{ 0x7, nullptr },                  // SEV, SEV-ES, SNP
		{ 0x24387, nullptr },              // every supported feature
		{ 0xf, "0x8" },                    // SNP with bit 3
		{ 0x7 | 1ull << 40, "0x10000000000" },
		{ 0x24387 | 0x50, "0x50" },
		{ 0x3 | 0x8 | 1ull << 40, nullptr }, // not SNP: the other bits do not matter here
	};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
		f = Firmware();
		SetUp();
		faked_sev_status = c.status;
		Outcome o = run_pe_entry(f);
		EXPECT_EQ(sev_status_reads, 1) << "the faked status was not the one linked";
		if (!c.bits) {
			EXPECT_EQ(o, JUMPED) << f.console;
			continue;
		}
		ASSERT_EQ(o, EXITED);
		EXPECT_EQ(f.exit_status, EFI_UNSUPPORTED);
		EXPECT_EQ(f.console, std::string("EFI stub: ERROR: Unsupported SEV-SNP features detected: ") +
					     c.bits + "\r\n");
		// Refused before the DXE services, the memory attribute protocol
		// and everything after them.
		EXPECT_EQ(f.calls["LocateProtocol"], 0);
		EXPECT_EQ(f.calls["GetMemoryMap"], 0);
		EXPECT_EQ(f.log.back(), "Exit");
	}
}

} // namespace
