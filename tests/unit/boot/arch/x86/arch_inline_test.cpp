// The x86 accessors land in their callers in the linked boot stage: each
// caller holds the instructions itself (no call to a host seam, no stray
// out-of-line copy), in the order its source uses them.
#include "priv_trap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Case {
	const char *function;
	const char *kinds; // privileged instructions in order, as priv_scan_file names them
};

const Case kCases[] = {
	{ "cpu_has_la57", "Cpuid Cpuid" },
	{ "load_cpu_flags", "Cpuid Cpuid Cpuid Cpuid Cpuid" },
	{ "tdx_cpuid_signature", "Cpuid" },
	{ "cpu_fpu_init_words", "MovFromCr MovToCr" },
	{ "configure_paging_levels", "MovFromCr MovFromCr MovFromCr MovToCr MovToCr MovToCr" },
	{ "switch_paging_levels", "MovFromCr MovFromCr Lgdt" },
	{ "install_boot_idt", "Lidt" },
	{ "stub_release_exceptions", "Lidt" },
	{ "teardown_exception_handling", "Lidt" },
	{ "handle_unexpected_exception", "Cli Hlt MovFromCr" },
	{ "sev_rdmsr", "Rdmsr" },
	{ "sev_wrmsr", "Wrmsr" },
	{ "sev_halt_forever", "Hlt" },
	{ "port_in_byte", "In" },
	{ "port_out_byte", "Out" },
	{ "port_out_word", "Out" },
	{ "boot_fatal_error", "Hlt" },
};

TEST(ArchInline, CallersHoldTheInstructions)
{
	for (const Case &c : kCases) {
		std::string error;
		std::string kinds = priv_scan_file(BOOTSTAGE_ELF, c.function, INSN_MODE_64, &error);
		EXPECT_EQ(error, "") << c.function;
		EXPECT_EQ(kinds, c.kinds) << c.function;
	}
}

TEST(ArchInline, NoHostSeamInTheImage)
{
	FILE *f = fopen(BOOTSTAGE_ELF, "rb");
	ASSERT_NE(f, nullptr) << "cannot open " << BOOTSTAGE_ELF;
	std::vector<char> data;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		data.insert(data.end(), buf, buf + n);
	fclose(f);
	std::string image(data.begin(), data.end());
	EXPECT_EQ(image.find("x86_host_"), std::string::npos) << "a host seam is named in the boot stage";
}

} // namespace
