// Measurements through TCG2 or the confidential-computing protocol, entry
// sizing of crypto-agile logs, and the event-log copy for the kernel.
#include <gtest/gtest.h>

#include "proto_world.h"

namespace {

const efi_guid_t tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
const efi_guid_t cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
const efi_guid_t tcg2_final_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
const efi_guid_t log_guid = TPM_EVENT_LOG_TABLE_GUID;

// Writes the low byte first whatever the host's order, and without the padding a struct could
// bring in: 0x8f3b22ec becomes ec 22 3b 8f.
void put32(std::vector<u8> &v, u32 x)
{
	for (int i = 0; i < 4; i++)
		v.push_back((u8)(x >> (8 * i)));
}
void put16(std::vector<u8> &v, u16 x)
{
	v.push_back((u8)x);
	v.push_back((u8)(x >> 8));
}

// Log header event (SHA-1 layout) announcing the given {id, size} algorithms.
std::vector<u8> id_event_log(std::vector<std::pair<u16, u16>> algs, const char *sig = "Spec ID Event03")
{
	// `sig` must have exactly 15 characters, as 16 bytes are taken including the terminating zero.
	// The body is built first because the outer header has to state its length; two algorithms
	// give 37 bytes, and 69 with the 32-byte header.
	std::vector<u8> d;
	d.insert(d.end(), sig, sig + 16);
	put32(d, 0);                       // platform class
	d.insert(d.end(), { 0, 2, 0, 2 }); // minor, major, errata, uintnsize
	put32(d, (u32)algs.size());
	for (auto &a : algs) {
		put16(d, a.first);
		put16(d, a.second);
	}
	d.push_back(0); // vendor info size
	std::vector<u8> e;
	put32(e, 0);
	put32(e, 3);
	e.insert(e.end(), 20, 0);
	put32(e, (u32)d.size());
	e.insert(e.end(), d.begin(), d.end());
	return e;
}

// Crypto-agile entry with the given digests and event bytes.
std::vector<u8> event2(u32 pcr, u32 type, std::vector<std::pair<u16, u16>> digests, u32 event_size)
{
	// The length is 12 bytes, plus 2 and the digest size for each algorithm, plus 4, plus the
	// event. With SHA-1 and SHA-256 that is 12 + 22 + 34 + 4 = 72 before event bytes.
	std::vector<u8> e;
	put32(e, pcr);
	put32(e, type);
	put32(e, (u32)digests.size());
	for (auto &d : digests) {
		// The entry carries the algorithm's id but not its digest size, so a reader can step over
		// digests only with the sizes from the log header event.
		put16(e, d.first);
		e.insert(e.end(), d.second, 0xab);
	}
	put32(e, event_size);
	e.insert(e.end(), event_size, 0x5a);
	return e;
}

const std::vector<std::pair<u16, u16>> sha1_256 = { { 4, 20 }, { 11, 32 } };

// The object itself plays the protocol: the stub calls through the leading u64 slots and passes
// the object's address back as the first argument. Those four must stay first and in this order,
// while the members behind them are the test's own controls and recordings.
struct FakeTcg {
	u64 get_capability, get_event_log, hash_log_extend, map_pcr; // map_pcr: CC layout only
	std::vector<u8> log;
	u64 last_off = 0; // offset of the last entry (0 with empty log)
	bool last_zero = false;
	std::set<u32> failing_formats;
	efi_status_t hash_status = EFI_SUCCESS, map_status = EFI_SUCCESS;
	u32 mr = 3;
	std::vector<u32> formats;
	std::vector<u8> record;
	// `flags` starts at 1 so that a later 0 proves that hash_fn() ran and was given 0.
	u64 data = 0, len = 0, flags = 1;

	static efi_status_t EFIAPI get_log_fn(FakeTcg *t, u32 format, u64 *start, u64 *last, u8 *trunc)
	{
		// Noted before the refusal below, so `formats` shows failed requests too and reveals the
		// order in which formats were tried.
		t->formats.push_back(format);
		if (t->failing_formats.count(format))
			return EFI_INVALID_PARAMETER;
		*start = (u64)(uintptr_t)t->log.data();
		*last = t->last_zero ? 0 : *start + t->last_off;
		*trunc = 0;
		return EFI_SUCCESS;
	}
	static efi_status_t EFIAPI hash_fn(FakeTcg *t, u64 flags, u64 data, u64 len, const u8 *rec)
	{
		t->flags = flags;
		t->data = data;
		t->len = len;
		u32 size;
		// A record begins with its own total length, which tells how much to copy. The copy lets a
		// test look at the record after the stub has returned, and it is taken even when
		// hash_status reports a failure.
		memcpy(&size, rec, 4);
		t->record.assign(rec, rec + size);
		return t->hash_status;
	}
	static efi_status_t EFIAPI map_fn(FakeTcg *t, u32 pcr, u32 *mr)
	{
		// Register 9 is the one these measurements use, and any other makes the mapping fail. The
		// answer differs from 9, so a test can tell a mapped register from an unmapped one.
		if (pcr != 9)
			return EFI_INVALID_PARAMETER;
		*mr = t->mr;
		return t->map_status;
	}
	FakeTcg()
	{
		get_capability = 0;
		get_event_log = (u64)(uintptr_t)get_log_fn;
		hash_log_extend = (u64)(uintptr_t)hash_fn;
		map_pcr = (u64)(uintptr_t)map_fn;
	}
	u64 addr() { return (u64)(uintptr_t)this; }
};

struct Tpm : ::testing::Test {
	fake::Firmware f;
	world::World wd;
	FakeTcg tcg;
	void SetUp() override
	{
		fake::reset_stub_state();
		world::install(f, wd);
	}
	// Publishes the one fake under the given GUID. Both protocols can share it because the fourth
	// slot matters just for the confidential-computing layout.
	void offer(const efi_guid_t &g) { wd.located[world::guid_key(g)] = tcg.addr(); }
	// Returns the first match in order of installation, or null. A test that installs several
	// times has to clear f.installed in between to see the newest table.
	const ostri_efi_tpm_eventlog *installed_log()
	{
		for (auto &t : f.installed)
			if (!memcmp(&t.first, &log_guid, 16))
				return (const ostri_efi_tpm_eventlog *)(uintptr_t)t.second;
		return nullptr;
	}
	void add_config(const efi_guid_t &g, const void *table)
	{
		u8 *e = f.config + 24 * f.nr_config++;
		memcpy(e, &g, 16);
		u64 a = (u64)(uintptr_t)table;
		memcpy(e + 16, &a, 8);
		u64 n = f.nr_config;
		// The firmware is already set up by SetUp(), so the entry count in the system table has to
		// be updated as well for the new entry to be counted.
		memcpy(f.systab + EFI_ST_NR_TABLES.off64, &n, 8);
	}
};

TEST_F(Tpm, TaggedEventRecords)
{
	offer(tcg2_guid);
	static const u8 data[5] = { 1, 2, 3, 4, 5 };
	// The sizes add up as 4 for the length, 14 for the header, 8 for id and text length, and the
	// text with its terminator. "Ostri initrd" takes 13, which makes 39; the other text takes 26,
	// which makes 52.
	struct Case {
		u32 index;
		u32 size, id;
		const char *text;
	} cases[] = { { 0, 39, 0x8f3b22ec, "Ostri initrd" }, { 1, 52, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions" } };
	for (const Case &c : cases) {
		ASSERT_EQ(measure_tagged_event((u64)(uintptr_t)data, 5, c.index), EFI_SUCCESS);
		const std::vector<u8> &r = tcg.record;
		ASSERT_EQ(r.size(), c.size);
		std::vector<u8> want;
		put32(want, c.size);
		// The header's own size, 14, leaves out the leading length field: 4 + 2 + 4 + 4.
		put32(want, 14);
		put16(want, 1);
		put32(want, 9);
		put32(want, 6);
		put32(want, c.id);
		put32(want, (u32)strlen(c.text) + 1);
		want.insert(want.end(), c.text, c.text + strlen(c.text) + 1);
		EXPECT_EQ(r, want);
		EXPECT_EQ(tcg.flags, 0u);
		// The caller's address goes through unchanged. The data is hashed by the protocol and is
		// not part of the record.
		EXPECT_EQ(tcg.data, (u64)(uintptr_t)data);
		EXPECT_EQ(tcg.len, 5u);
	}
	EXPECT_EQ(f.console, "");
}

TEST_F(Tpm, ConfidentialComputingRegisterAndFailures)
{
	offer(cc_guid);
	ASSERT_EQ(measure_tagged_event(0x1000, 16, 1), EFI_SUCCESS);
	u32 mr;
	// The register follows the length (4), header size (4) and version (2), so it is at offset 10.
	// It must be the mapped 3, not the 9 used with TCG2.
	memcpy(&mr, tcg.record.data() + 10, 4);
	EXPECT_EQ(mr, 3u);

	tcg.map_status = EFI_DEVICE_ERROR;
	// Emptied first, so that the check below proves that no hash call follows a failed mapping.
	tcg.record.clear();
	EXPECT_EQ(measure_tagged_event(0x1000, 16, 1), EFI_DEVICE_ERROR);
	EXPECT_TRUE(tcg.record.empty());
	EXPECT_EQ(f.console, "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");

	f.console.clear();
	tcg.map_status = EFI_SUCCESS;
	tcg.hash_status = EFI_OUT_OF_RESOURCES;
	EXPECT_EQ(measure_tagged_event(0x1000, 16, 0), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(f.console, "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n");

	// Neither protocol: silent.
	wd.located.clear();
	f.console.clear();
	EXPECT_EQ(measure_tagged_event(0x1000, 16, 0), EFI_UNSUPPORTED);
	EXPECT_EQ(f.console, "");
}

TEST_F(Tpm, EntrySizes)
{
	std::vector<u8> first = id_event_log(sha1_256);
	// A size of 0 means the entry cannot be measured. The second case has an event size of 0 and
	// is still valid at 72 bytes; it is type 0 together with size 0 that is rejected.
	struct Case {
		const char *what;
		std::vector<u8> first, entry;
		s32 size;
	} cases[] = {
		{ "two digests, 10-byte event", first, event2(9, 6, sha1_256, 10), 82 },
		{ "the header entry's own successor", first, event2(0, 1, sha1_256, 0), 72 },
		{ "count differs from num_algs", first, event2(9, 6, { { 4, 20 } }, 10), 0 },
		{ "unknown algorithm", first, event2(9, 6, { { 4, 20 }, { 12, 48 } }, 10), 0 },
		{ "type 0 and size 0", first, event2(9, 0, sha1_256, 0), 0 },
		{ "bad signature", id_event_log(sha1_256, "Spec ID Event02"), event2(9, 6, sha1_256, 10), 0 },
		{ "no algorithms", id_event_log({}), event2(9, 6, {}, 10), 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(event_log_entry_size(c.entry.data(), c.first.data()), c.size);
	}
	std::vector<u8> bad_first = first;
	// The digest starts at offset 8, behind register and type, so this changes its last byte. A
	// check that stops early would miss it.
	bad_first[8 + 19] = 1; // digest not zero
	EXPECT_EQ(event_log_entry_size(event2(9, 6, sha1_256, 10).data(), bad_first.data()), 0);
}

TEST_F(Tpm, LogCopyVersion2WithFinalEvents)
{
	offer(tcg2_guid);
	std::vector<u8> head = id_event_log(sha1_256), e1 = event2(9, 6, sha1_256, 10), e2 = event2(8, 13, sha1_256, 33);
	tcg.log = head;
	tcg.log.insert(tcg.log.end(), e1.begin(), e1.end());
	// The firmware reports where the last entry starts, not where the log ends. The stub has to
	// size that entry itself: it starts at 69 + 82 = 151 and has 105 bytes, 256 in all.
	tcg.last_off = tcg.log.size();
	tcg.log.insert(tcg.log.end(), e2.begin(), e2.end());

	// Final events: two entries, then one that cannot be sized.
	std::vector<u8> final_table(16, 0);
	// The table has a 16-byte header with the entry count at byte 8. The third entry lists one
	// digest where the log announces two, so the sum stops at 73 + 74 although the count says
	// three.
	final_table[8] = 3;
	for (auto &e : { event2(9, 6, sha1_256, 1), event2(9, 6, sha1_256, 2), event2(9, 6, { { 4, 20 } }, 3) })
		final_table.insert(final_table.end(), e.begin(), e.end());
	add_config(tcg2_final_guid, final_table.data());

	install_tpm_event_log_table();
	const ostri_efi_tpm_eventlog *t = installed_log();
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->version, 2);
	EXPECT_EQ(t->size, tcg.log.size());
	EXPECT_EQ(memcmp(t->log, tcg.log.data(), tcg.log.size()), 0);
	EXPECT_EQ(t->final_events_preboot_size, 73u + 74u);
	// Version 2 was granted, so the older format must not be requested at all.
	EXPECT_EQ(tcg.formats, (std::vector<u32>{ 2 }));
	free((void *)t);
}

TEST_F(Tpm, LogCopyCases)
{
	struct Case {
		const char *what;
		bool cc, fail_v2, last_zero, bad_sig;
		u8 version;
		int size; // -1: whole log; -2: log without its last entry
	} cases[] = {
		{ "v2 refused: TCG 1.2 copy", false, true, false, false, 1, -1 },
		{ "last entry 0", false, false, true, false, 2, 0 },
		{ "unrecognised header drops the last entry", false, false, false, true, 2, -2 },
		{ "confidential computing", true, false, false, false, 2, -1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The fixture is shared by all cases. Without this, installed_log() would find the table
		// of an earlier case, which has been freed.
		f.installed.clear();
		wd.located.clear();
		offer(c.cc ? cc_guid : tcg2_guid);
		tcg.formats.clear();
		tcg.failing_formats.clear();
		if (c.fail_v2)
			tcg.failing_formats.insert(2);
		tcg.last_zero = c.last_zero;
		std::vector<u8> last_entry;
		if (c.version == 1) {
			// TCG 1.2 entries: 32-byte header with the event size at 28.
			tcg.log.assign(32, 0);
			tcg.log[28] = 5;
			tcg.log.insert(tcg.log.end(), 5, 0x11);
			// The first entry is 32 + 5 = 37 bytes, so the last one starts at 37. With its 32 + 7
			// bytes the copy must come to 76.
			tcg.last_off = tcg.log.size();
			std::vector<u8> e(32, 0);
			e[28] = 7;
			e.insert(e.end(), 7, 0x22);
			tcg.log.insert(tcg.log.end(), e.begin(), e.end());
		} else {
			tcg.log = id_event_log(sha1_256, c.bad_sig ? "Spec ID Event02" : "Spec ID Event03");
			tcg.last_off = tcg.log.size();
			std::vector<u8> e = event2(9, 6, sha1_256, 10);
			tcg.log.insert(tcg.log.end(), e.begin(), e.end());
		}
		install_tpm_event_log_table();
		const ostri_efi_tpm_eventlog *t = installed_log();
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->version, c.version);
		// With the bad signature the last entry cannot be sized, so the copy ends where that entry
		// begins. A last entry of 0 gives an empty log, yet the table is still installed.
		u32 want = c.size == -1 ? (u32)tcg.log.size() : c.size == -2 ? (u32)tcg.last_off
									     : (u32)c.size;
		EXPECT_EQ(t->size, want);
		EXPECT_EQ(memcmp(t->log, tcg.log.data(), want), 0);
		EXPECT_EQ(t->final_events_preboot_size, 0u);
		if (c.fail_v2)
			EXPECT_EQ(tcg.formats, (std::vector<u32>{ 2, 1 }));
		free((void *)t);
	}
}

// A failed start takes its copy back: freed, and the firmware's entry as it
// was before (a loader's own table, or none).
TEST_F(Tpm, FailedStartTakesTheTableBack)
{
	static const u8 loader_table[16] = {};
	for (bool loader_had_one : { false, true }) {
		SCOPED_TRACE(loader_had_one ? "loader's table" : "no table");
		SetUp();
		offer(tcg2_guid);
		tcg.log = id_event_log(sha1_256);
		tcg.last_off = tcg.log.size();
		std::vector<u8> e = event2(9, 6, sha1_256, 10);
		tcg.log.insert(tcg.log.end(), e.begin(), e.end());
		if (loader_had_one)
			add_config(log_guid, loader_table);

		install_tpm_event_log_table();
		const ostri_efi_tpm_eventlog *t = installed_log();
		ASSERT_NE(t, nullptr);
		// Counted before the undo, so that any earlier frees do not disturb the check for exactly
		// one more. The undo releases the copy itself, so `t` must be neither read nor freed
		// afterwards.
		size_t frees = std::count(wd.log.begin(), wd.log.end(), "FreePool");
		stub_undo_all();
		EXPECT_EQ(std::count(wd.log.begin(), wd.log.end(), "FreePool"), (long)frees + 1);
		ASSERT_FALSE(f.installed.empty());
		EXPECT_EQ(memcmp(&f.installed.back().first, &log_guid, 16), 0);
		// Undoing is itself an installation under the same GUID: with the loader's pointer if
		// there was one, otherwise with null, which in UEFI removes the entry.
		EXPECT_EQ(f.installed.back().second, loader_had_one ? (u64)(uintptr_t)loader_table : 0u);
	}
}

TEST_F(Tpm, NoLogNoTable)
{
	install_tpm_event_log_table(); // no protocol
	offer(tcg2_guid);
	// With both formats refused there is no log to copy. Like the missing protocol, this is no
	// error and prints nothing.
	tcg.failing_formats = { 1, 2 };
	install_tpm_event_log_table();
	EXPECT_EQ(installed_log(), nullptr);
	EXPECT_EQ(f.console, "");

	// Allocation failure: the error, no table.
	tcg.failing_formats.clear();
	tcg.log = id_event_log(sha1_256);
	wd.fail["AllocatePool"] = EFI_OUT_OF_RESOURCES;
	install_tpm_event_log_table();
	EXPECT_EQ(installed_log(), nullptr);
	EXPECT_EQ(f.console, "EFI stub: ERROR: Unable to allocate memory for event log\r\n");

	// Installation refused: the copy is freed, silently.
	wd.fail.clear();
	f.console.clear();
	wd.fail["InstallConfigurationTable"] = EFI_OUT_OF_RESOURCES;
	install_tpm_event_log_table();
	EXPECT_EQ(f.console, "");
	// The free must be the last firmware call logged, which shows that it comes after the refused
	// installation.
	EXPECT_EQ(wd.log.back(), "FreePool");
}

} // namespace
