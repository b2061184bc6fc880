// The 7514 module file: its debug records, exports, parameter, lock sites
// and imports as a loader sees them.
#include <ostri/dynamic_debug.h>
#include <ostri/module_abi.h>

#include <cstring>
#include <iterator>
#include <set>

#include "module_file.h"

namespace {

// Parses the module file afresh for each test. A failed load is fatal in SetUp, so the test body
// does not run on an empty file.
struct Lib7514File : ::testing::Test {
	void SetUp() override { ASSERT_TRUE(m.load(MODULE_DIR "/7514")); }
	std::string str_at(const module_file::target &t)
	{
		// Copies the NUL-terminated text a relocation points at. The target must be a defined
		// symbol, because an undefined one carries section -1 and no usable offset.
		auto d = m.elf.section_data(t.section);
		return std::string(reinterpret_cast<const char *>(d.data() + t.offset));
	}
	module_file m;
};

TEST_F(Lib7514File, DebugRecordsInOrder)
{
	struct {
		const char *function;
		const char *format;
		unsigned line;
	} expect[] = {
		{ "ei_rx_overrun", "Receiver overrun\n", 802 },
		{ "ei_receive", "bogus packet size: %d, status=%#2x nxpg=%#2x\n", 720 },
		{ "__ei_interrupt", "interrupt(isr=%#2.2x)\n", 454 },
		{ "__ei_start_xmit", "No Tx buffers free! tx1=%d tx2=%d last=%d\n", 364 },
		{ "__ei_start_xmit", "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", 360 },
		{ "__ei_start_xmit", "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", 352 },
		{ "__ei_tx_timeout", "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n", 270 },
	};
	int dd = m.sec("__dyndbg");
	ASSERT_GE(dd, 0);
	auto recs = m.data("__dyndbg");
	ASSERT_EQ(recs.size(), 7 * 56u);
	// Pointer fields are filled in by relocations, so the four strings of a record are looked up
	// by field offset (0, 8, 16, 24) instead of being read from its bytes.
	auto rel = m.relocs(dd);
	for (unsigned k = 0; k < 7; k++) {
		SCOPED_TRACE(k);
		_ddebug d;
		memcpy(&d, recs.data() + 56 * k, 56);
		EXPECT_EQ(d.lineno, expect[k].line);
		EXPECT_EQ(d.class_id, 63u);
		EXPECT_EQ(d.flags, 0u);
		EXPECT_EQ(str_at(rel[56 * k + 0]), "7514");
		EXPECT_EQ(str_at(rel[56 * k + 8]), expect[k].function);
		EXPECT_EQ(str_at(rel[56 * k + 16]), "drivers/net/ethernet/7514/lib7514");
		EXPECT_EQ(str_at(rel[56 * k + 24]), expect[k].format);
	}
	// One jump entry per record, keyed to its static key + 2.
	std::multiset<int64_t> keys;
	// Jump entries are 16 bytes with the key field at offset 8. A multiset keeps duplicates, so
	// two entries sharing a key would show up in the counts below.
	for (auto &[off, t] : m.relocs(m.sec("__jump_table")))
		if (off % 16 == 8) keys.insert(t.offset);
	ASSERT_EQ(keys.size(), 7u);
	// The key sits 40 bytes into its 56-byte record: record 1 gives 56 + 40 + 2 = 98.
	for (unsigned k = 0; k < 7; k++) EXPECT_EQ(keys.count(56 * k + 40 + 2), 1u);
}

// .modinfo, string by string: the module's own keys with their exact text,
// then the build's tail.  "*" stands for a value checked by its form.
TEST_F(Lib7514File, ModuleInformationStrings)
{
	struct {
		const char *key;
		const char *value;
	} expect[] = {
		{ "license", "GPL" },
		{ "description", "National Semiconductor 7514 core driver" },
		{ "parm", "msg_enable:Debug message level (see ostri/netdevice for bitmap)" },
		{ "parmtype", "msg_enable:int" },
		{ "srcversion", "*" },
		{ "depends", "" },
		{ "retpoline", "Y" },
		{ "intree", "Y" },
		{ "name", "7514" },
		{ "vermagic", "6.11.0-1-tamsu-unofficial SMP preempt mod_unload modversions " },
	};
	auto mi = m.data(".modinfo");
	ASSERT_FALSE(mi.empty());
	// Checked before the split, which builds each string up to its NUL and would otherwise run
	// past the section.
	ASSERT_EQ(mi.back(), 0) << "last string unterminated";
	std::vector<std::string> strings;
	for (size_t i = 0; i < mi.size();) {
		std::string one(reinterpret_cast<const char *>(mi.data() + i));
		strings.push_back(one);
		i += one.size() + 1;
	}
	// Fatal on a mismatch, since the loop uses one index for both lists.
	ASSERT_EQ(strings.size(), std::size(expect));
	for (size_t k = 0; k < strings.size(); k++) {
		SCOPED_TRACE(expect[k].key);
		// The equals sign is part of the comparison, so "parm" does not match a "parmtype" string.
		std::string prefix = std::string(expect[k].key) + "=";
		ASSERT_EQ(strings[k].compare(0, prefix.size(), prefix), 0) << strings[k];
		std::string value = strings[k].substr(prefix.size());
		if (std::string(expect[k].value) != "*") {
			EXPECT_EQ(value, expect[k].value);
			continue;
		}
		EXPECT_EQ(value.size(), 23u) << value;
		for (char ch : value) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << value;
	}
}

TEST_F(Lib7514File, ExportsParameterLocksAndImports)
{
	// __ksymtab sorted by name.
	std::vector<std::string> names;
	// Entries are 12 bytes with the name reference at offset 4. The map iterates by offset, so the
	// names come out in table order; byte order puts capitals before the underscore and that
	// before small letters.
	for (auto &[off, t] : m.relocs(m.sec("__ksymtab")))
		if (off % 12 == 4) names.push_back(str_at(t));
	std::vector<std::string> sorted = { "NS7514_init", "__alloc_ei_netdev", "ei_close", "ei_get_stats",
					    "ei_interrupt", "ei_netdev_ops", "ei_open", "ei_poll",
					    "ei_set_multicast_list", "ei_start_xmit", "ei_tx_timeout" };
	EXPECT_EQ(names, sorted);

	// msg_enable: mode 0444, level -1, variable in .bss.
	auto param = m.data("__param");
	ASSERT_EQ(param.size(), 40u);
	kernel_param kp;
	memcpy(&kp, param.data(), sizeof kp);
	EXPECT_EQ(kp.perm, 0444);
	EXPECT_EQ(kp.level, -1);
	// Indexing a missing offset inserts an empty target, so an absent relocation fails the symbol
	// comparisons below instead of going unnoticed.
	auto prel = m.relocs(m.sec("__param"));
	EXPECT_EQ(str_at(prel[0]), "msg_enable");
	EXPECT_EQ(prel[8].symbol, "__this_module");
	EXPECT_EQ(prel[16].symbol, "param_ops_int");
	EXPECT_EQ(m.section_name(prel[32].section), ".bss");

	// Five lock-prefixed bit operations on the queue state.
	auto locks = m.relocs(m.sec(".smp_locks"));
	EXPECT_EQ(locks.size(), 5u);
	// The recorded address must hit the x86 lock prefix byte itself, not the instruction after it.
	for (auto &[off, t] : locks) EXPECT_EQ(m.elf.section_data(t.section)[size_t(t.offset)], 0xF0);

	// 37 imports, then module_layout.
	auto vers = m.data("__versions");
	ASSERT_EQ(vers.size(), 38 * 64u);
	// Entries are 64 bytes with the name at offset 8, so the last of the 38 starts at 37 * 64 =
	// 2368.
	EXPECT_STREQ(reinterpret_cast<const char *>(vers.data() + 37 * 64 + 8), "module_layout");
}

} // namespace
