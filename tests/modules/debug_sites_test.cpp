// Dynamic-debug records, jump entries and lock-prefix sites: their layout
// in the file and their use by the host.
#include <ostri/dynamic_debug.h>

#include <cstring>

#include "modhost.h"
#include "module_file.h"

namespace {

// Checks the built file without loading it, so a field that needs a relocation is judged by its
// relocation entry and not by its bytes.
TEST(DebugSitesFile, RecordsJumpEntriesAndLocks)
{
	module_file m;
	ASSERT_TRUE(m.load(MODULE_DIR "/modtest_dbg"));
	int dd = m.sec("__dyndbg"), jt = m.sec("__jump_table"), sl = m.sec(".smp_locks");
	// These must stop the test, because the indexes are cast to size_t and used to subscript the
	// section list below.
	ASSERT_GE(dd, 0);
	ASSERT_GE(jt, 0);
	ASSERT_GE(sl, 0);
	EXPECT_EQ(m.elf.sections()[size_t(dd)].hdr.sh_flags, uint64_t(SHF_ALLOC | SHF_WRITE));
	EXPECT_EQ(m.elf.sections()[size_t(dd)].hdr.sh_addralign, 8u);
	EXPECT_EQ(m.elf.sections()[size_t(jt)].hdr.sh_flags, uint64_t(SHF_ALLOC | SHF_WRITE));
	EXPECT_EQ(m.elf.sections()[size_t(jt)].hdr.sh_addralign, 8u);
	EXPECT_EQ(m.elf.sections()[size_t(sl)].hdr.sh_addralign, 4u);

	auto recs = m.data("__dyndbg");
	// One 56-byte record for each of the two call sites in dbg_run; the copies below rely on this
	// size.
	ASSERT_EQ(recs.size(), 2 * 56u);
	auto rrel = m.relocs(dd);
	const unsigned lines[] = { 123, 456 };
	for (unsigned k = 0; k < 2; k++) {
		_ddebug d;
		memcpy(&d, recs.data() + 56 * k, 56);
		EXPECT_EQ(d.lineno, lines[k]);
		EXPECT_EQ(d.class_id, 63u);
		EXPECT_EQ(d.flags, 0u);
		EXPECT_EQ(d.key.enabled, 0);
		auto str = [&](uint64_t off) {
			// The string pointers are found by their offset in the section: for the second
			// record's function name that is 56 * 1 + 8 = 64. The relocation's target then holds
			// the text.
			auto t = rrel[56 * k + off];
			auto data = m.elf.section_data(t.section);
			return std::string(reinterpret_cast<const char *>(data.data() + t.offset));
		};
		EXPECT_EQ(str(0), "modtest_dbg");
		EXPECT_EQ(str(8), "dbg_run");
		EXPECT_EQ(str(16), "tests/modules/dbg/modtest_dbg");
		EXPECT_EQ(str(24), k ? "state %lu\n" : "value %d\n");
	}

	auto jrel = m.relocs(jt);
	ASSERT_EQ(m.data("__jump_table").size(), 32u);
	// Entries are 16 bytes: 32-bit code and target references at +0 and +4, a 64-bit key reference
	// at +8.
	for (uint64_t e = 0; e < 32; e += 16) {
		auto code = jrel[e], target = jrel[e + 4], key = jrel[e + 8];
		EXPECT_EQ(code.type, unsigned(R_X86_64_PC32));
		EXPECT_EQ(target.type, unsigned(R_X86_64_PC32));
		EXPECT_EQ(key.type, unsigned(R_X86_64_PC64));
		EXPECT_EQ(m.section_name(key.section), "__dyndbg");
		// The modulo accepts either record: 42 and 98 both leave 42.
		EXPECT_EQ(key.offset % 56, 40 + 2) << "static key + 2";
		auto text = m.elf.section_data(code.section);
		const uint8_t nop5[] = { 0x0F, 0x1F, 0x44, 0x00, 0x00 };
		// A site that starts disabled must hold a nop, so that execution falls through past the
		// print.
		EXPECT_EQ(memcmp(text.data() + code.offset, nop5, 5), 0);
		EXPECT_EQ(m.section_name(target.section), ".text");
	}

	auto lrel = m.relocs(sl);
	EXPECT_EQ(lrel.size(), 4u); // set, clear, test-and-set, test-and-clear
	for (auto &[off, t] : lrel) {
		auto text = m.elf.section_data(t.section);
		// Each entry must point at the lock prefix byte itself, not at the instruction after it.
		EXPECT_EQ(text[size_t(t.offset)], 0xF0);
	}
}

TEST(DebugSitesHost, EnabledSitesPrintAndBitsChange)
{
	modhost_init(SIG_CERT);
	std::string error;
	ASSERT_EQ(modhost_load_file(MODULE_DIR "/modtest_dbg", nullptr, error), 0) << error;
	auto run = reinterpret_cast<void (*)(net_device *, int)>(modhost_module_symbol("modtest_dbg", "dbg_run"));
	auto tas = reinterpret_cast<bool (*)(long)>(modhost_module_symbol("modtest_dbg", "dbg_test_and_set"));
	auto *state = static_cast<unsigned long *>(modhost_module_symbol("modtest_dbg", "dbg_state"));
	net_device dev = {};
	strcpy(dev.name, "eth9");
	modhost_clear_log();
	run(&dev, 1);
	// Sites start disabled, yet the bit operation between them still runs.
	EXPECT_TRUE(modhost_log().empty());
	EXPECT_EQ(*state, 1u);
	EXPECT_EQ(modhost_dyndbg_enable("modtest_dbg", true), 2);
	run(&dev, 0);
	ASSERT_EQ(modhost_log().size(), 2u);
	EXPECT_EQ(modhost_log()[0], "<7>eth9: value 0\n");
	// The bit is cleared before the second message reads it, hence state 0.
	EXPECT_EQ(modhost_log()[1], "<7>eth9: state 0\n");
	EXPECT_EQ(modhost_dyndbg_enable("modtest_dbg", false), 2);
	run(&dev, 1);
	EXPECT_EQ(modhost_log().size(), 2u);
	EXPECT_FALSE(tas(5));
	EXPECT_TRUE(tas(5));
	// Bit 0 comes from the last run(&dev, 1) and bit 5 from tas(5): 0x01 | 0x20.
	EXPECT_EQ(*state, 0x21u);
}

} // namespace
