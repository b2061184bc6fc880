// The x86 accessors land in their callers in the linked boot stage: each
// caller holds the instructions itself (no call to a host replacement, no
// stray out-of-line copy), in the order its source uses them.
#include "priv_trap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
	{ "kaslr_get_random_long", "Rdrand Rdrand" }, // the first try sits apart from the retry loop
	{ "sev_vmgexit", "Vmgexit" },
	{ "sev_pvalidate", "Pvalidate" },
	{ "sev_rmpadjust", "Rmpadjust" },
	{ "sev_xgetbv", "Xgetbv" },
	{ "sev_svsm_vmgexit", "Vmgexit" },
	{ "sev_irq_save", "Cli" },
	{ "sev_irq_restore", "Sti" },
	{ "sev_cbit_probe", "MovFromCr MovToCr Rdrand MovFromCr MovToCr MovToCr MovToCr" },
	{ "sev_cbit_mismatch_halt", "Hlt" },
};

// Unprivileged instructions the accessors hold, recognised by their bytes.
struct Form {
	const char *name;
	std::vector<uint8_t> bytes; // the whole instruction, or its opcode when reg is set
	int reg = -1;               // ModRM reg field of an opcode with a memory or register operand
};

const Form kForms[] = {
	{ "Rdtsc", { 0x0f, 0x31 } },
	{ "Mfence", { 0x0f, 0xae, 0xf0 } },
	{ "Clflush", { 0x0f, 0xae }, 7 },
	{ "Pause", { 0xf3, 0x90 } },
	{ "RepMovsq", { 0xf3, 0x48, 0xa5 } },
	{ "RepMovsb", { 0xf3, 0xa4 } },
	{ "RepStosb", { 0xf3, 0xaa } },
	{ "Pushf", { 0x9c } },
	{ "Popf", { 0x9d } },
	{ "Fninit", { 0xdb, 0xe3 } },
	{ "MovFromSreg1", { 0x8c }, 1 }, // mov %cs
};

const char *form_of(std::vector<uint8_t> b)
{
	for (const Form &f : kForms) {
		if (f.reg < 0) {
			if (b == f.bytes)
				return f.name;
			continue;
		}
		// Operand-size and REX prefixes may precede the opcode.
		size_t i = 0;
		while (i < b.size() && (b[i] == 0x66 || (b[i] & 0xf0) == 0x40))
			i++;
		if (b.size() >= i + f.bytes.size() + 1 && std::equal(f.bytes.begin(), f.bytes.end(), b.begin() + i) &&
		    ((b[i + f.bytes.size()] >> 3) & 7) == f.reg && (f.name[0] != 'C' || b[i + f.bytes.size()] < 0xc0))
			return f.name;
	}
	return nullptr;
}

struct FormCase {
	const char *function;
	const char *forms; // in order, as kForms names them
};

const FormCase kFormCases[] = {
	{ "kaslr_get_random_long", "Rdtsc" },
	{ "change_page_flags", "Mfence Clflush" },
	{ "eflag_can_toggle", "Pushf Popf Pushf Popf" },
	{ "cpu_fpu_init_words", "Fninit" },
	{ "serial_put_byte", "Pause" },
	{ "serial_write_unconfigured", "Pause" },
	{ "stub_catch_exceptions", "MovFromSreg1" },
	{ "memset", "RepStosb" },
	{ "decompress_and_load_kernel", "RepMovsq RepMovsb" },
	{ "sev_irq_save", "Pushf" },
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

TEST(ArchInline, CallersHoldTheUnprivilegedInstructions)
{
	for (const FormCase &c : kFormCases) {
		std::string error;
		std::vector<std::vector<uint8_t>> insns = insn_bytes_of_file(BOOTSTAGE_ELF, c.function, INSN_MODE_64, &error);
		EXPECT_EQ(error, "") << c.function;
		std::string forms;
		for (const auto &b : insns)
			if (const char *name = form_of(b))
				forms += (forms.empty() ? "" : " ") + std::string(name);
		EXPECT_EQ(forms, c.forms) << c.function;
	}
}

TEST(ArchInline, NoHostReplacementInTheImage)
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
	EXPECT_EQ(image.find("x86_host_"), std::string::npos) << "a host replacement is named in the boot stage";
}

} // namespace
