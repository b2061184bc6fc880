// The stub's refusal of SEV-SNP features the boot cannot handle, driven by
// a faked SEV status (stub_seams_fake.cpp; every other efi test sees status
// 0); the image links the real read_sev_status, which reads the status MSR.
#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "stub_seams_fake.h"

using namespace fake;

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
		fake_sev_status_reads = 0;
	}
	void TearDown() override { fake_sev_status = 0; }
};

TEST_F(SnpRefusal, UnsupportedFeaturesExitBeforeAnythingElse)
{
	// SEV status MSR: bit 2 = SNP; 0x24387 are the features the boot handles.
	struct {
		u64 status;
		const char *bits; // reported, or null: the boot goes on
	} cases[] = {
		{ 0x0, nullptr },
		{ 0x7, nullptr },     // SEV, SEV-ES, SNP
		{ 0x24387, nullptr }, // every supported feature
		{ 0xf, "0x8" },       // SNP with bit 3
		{ 0x7 | 1ull << 40, "0x10000000000" },
		{ 0x24387 | 0x50, "0x50" },
		{ 0x3 | 0x8 | 1ull << 40, nullptr }, // not SNP: the other bits do not matter here
	};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
		f = Firmware();
		SetUp();
		fake_sev_status = c.status;
		Outcome o = run_pe_entry(f);
		EXPECT_EQ(fake_sev_status_reads, 1) << "the faked status was not the one linked";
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
