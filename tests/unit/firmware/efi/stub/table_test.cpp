// The unaccepted-memory table of the UEFI stub: creation from the memory map
// against the fake firmware, recording of type-15 ranges, acceptance on
// demand, and the bitmap routines against a plain bit-array model.
#include "accept_record.h"
#include "fake_firmware.h"
#include "fake_firmware32.h"

#include <boot/unaccepted.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <random>

using namespace fake;

namespace {

constexpr u64 MiB = 1ull << 20, GiB = 1ull << 30;
const efi_guid_t kGuid = EFI_GUID(0xd5d1de3c, 0x105c, 0x44f9, 0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31);

bool same_guid(const efi_guid_t &a, const efi_guid_t &b) { return !memcmp(&a, &b, sizeof(a)); }

// Both the fake firmware and the bytes of the memory map belong to the fixture, so pointers handed
// to the stub stay valid until the test ends. The tests follow one pattern: adjust `f`, then call
// create().
struct Table : ::testing::Test {
	Firmware f;
	std::vector<u8> map_buf;

	// Tests also call this by hand to start a second scenario. It resets the stub's globals but
	// leaves `f` alone, which is why such tests assign a fresh Firmware right afterwards.
	void SetUp() override
	{
		reset_stub_state();
		accepted_ranges.clear();
		unaccepted_memory_table = nullptr;
	}
	// The global may point at an array on a test's own stack, as in ExistingTableReusedOrRefused,
	// so it must not outlive the test.
	void TearDown() override { unaccepted_memory_table = nullptr; }

	// The result points into map_buf and is valid until the next make_map(). Descriptors lie
	// desc_size bytes apart, not sizeof(efi_memory_desc_t), as firmware may use larger entries
	// than the struct.
	stub_memory_map *make_map(const std::vector<Desc> &descs, u32 desc_size = 48)
	{
		// The 0xee fill stays in the gap behind each descriptor, so code that steps by the struct
		// size instead of desc_size reads junk rather than harmless zeros.
		map_buf.assign(sizeof(stub_memory_map) + descs.size() * desc_size, 0xee);
		auto *m = (stub_memory_map *)map_buf.data();
		m->map_size = descs.size() * desc_size;
		m->desc_size = desc_size;
		for (size_t i = 0; i < descs.size(); i++) {
			efi_memory_desc_t d = {};
			d.type = descs[i].type;
			d.phys_addr = descs[i].start;
			d.num_pages = descs[i].pages;
			memcpy(m->map + i * desc_size, &d, sizeof(d));
		}
		return m;
	}

	// Returns the status of create_unaccepted_table(), called inside run() against `f`. Anything a
	// test wants the firmware to hold, such as configuration entries or injected failures, has to
	// be set on `f` before this call.
	efi_status_t create(const std::vector<Desc> &descs)
	{
		install(f);
		stub_system_table = f.systab_addr();
		stub_memory_map *m = make_map(descs);
		// The error preset shows up in the caller's comparison if the call never gets as far as
		// storing its status. The pair carries input and result through the single void pointer
		// that run() passes on.
		std::pair<stub_memory_map *, efi_status_t> arg{ m, EFI_LOAD_ERROR };
		EXPECT_EQ(run([](void *p) {
				  auto *a = (std::pair<stub_memory_map *, efi_status_t> *)p;
				  a->second = create_unaccepted_table((u32)(a->first->map_size / a->first->desc_size),
								      a->first);
			  },
			      &arg),
			  RUNNING);
		return arg.second;
	}

	// An entry is 24 bytes: the 16-byte GUID, then the table's 64-bit address. The table itself is
	// not copied, so it must live as long as the stub may look at it.
	void add_config(const efi_guid_t &g, void *table)
	{
		memcpy(f.config + 24 * f.nr_config, &g, 16);
		u64 t = (u64)(uintptr_t)table;
		memcpy(f.config + 24 * f.nr_config + 16, &t, 8);
		f.nr_config++;
	}
};

TEST_F(Table, NoUnacceptedMemoryNoTable)
{
	EXPECT_EQ(create({ { EfiConventionalMemory, 0x100000, 0x100 }, { EfiACPIReclaimMemory, 0x200000, 4 } }),
		  EFI_SUCCESS);
	EXPECT_EQ(unaccepted_memory_table, nullptr);
	EXPECT_TRUE(f.installed.empty());
	EXPECT_EQ(f.calls["AllocatePool"], 0);
}

// The higher range comes first in the map, so the base has to be the lowest start, not the first
// one seen. 2 GiB in 2 MiB units gives 1024 bits, hence a size of 128 bytes.
TEST_F(Table, CreatedCoveringTheSpanAndEmpty)
{
	// 4 GiB .. +2 MiB and 5 GiB .. 6 GiB: a span of 2 GiB, 1024 units.
	EXPECT_EQ(create({ { EfiUnacceptedMemoryType, 5 * GiB, GiB / 4096 },
			   { EfiConventionalMemory, 0x100000, 0x100 },
			   { EfiUnacceptedMemoryType, 4 * GiB, 2 * MiB / 4096 } }),
		  EFI_SUCCESS);
	efi_unaccepted_memory *t = unaccepted_memory_table;
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->version, 1u);
	EXPECT_EQ(t->unit_size, 2 * MiB);
	EXPECT_EQ(t->phys_base, 4 * GiB);
	EXPECT_EQ(t->size, 128u);
	// Creation just sizes the table. Bits are set later, when ranges are recorded, so a set bit
	// here would be wrong even though the map lists unaccepted memory.
	for (u64 i = 0; i < t->size; i++)
		ASSERT_EQ(t->bitmap[i], 0) << i;
	ASSERT_EQ(f.installed.size(), 1u);
	EXPECT_TRUE(same_guid(f.installed[0].first, kGuid));
	EXPECT_EQ(f.installed[0].second, (u64)(uintptr_t)t);

	// Unaligned ends round outwards; a bitmap of whole bytes.
	SetUp();
	Firmware g;
	f = g;
	// The range runs from 3 MiB to 35 MiB. Rounded outwards it is 2 to 36 MiB, which makes 17
	// units, and 17 bits need 3 bytes.
	EXPECT_EQ(create({ { EfiUnacceptedMemoryType, 3 * MiB, 0x2000000 / 4096 } }), EFI_SUCCESS);
	ASSERT_NE(unaccepted_memory_table, nullptr);
	EXPECT_EQ(unaccepted_memory_table->phys_base, 2 * MiB);
	EXPECT_EQ(unaccepted_memory_table->size, 3u) << "36 MiB of span: 17 units";
}

TEST_F(Table, ExistingTableReusedOrRefused)
{
	// The header takes 24 bytes, with the version at offset 0 and the unit size at 4. Base and
	// size stay zero and the unit is not 2 MiB, so a match with the map plays no part in reusing
	// the table.
	alignas(8) u8 v1[24 + 4] = {};
	u32 one = 1, unit = 0x1000;
	memcpy(v1, &one, 4);
	memcpy(v1 + 4, &unit, 4);
	add_config(kGuid, v1);
	// The snapshot proves that the existing table is adopted without a single byte being written
	// to it.
	std::vector<u8> before(v1, v1 + sizeof(v1));
	EXPECT_EQ(create({ { EfiUnacceptedMemoryType, 4 * GiB, 0x1000 } }), EFI_SUCCESS);
	EXPECT_EQ((void *)unaccepted_memory_table, (void *)v1);
	EXPECT_EQ(std::vector<u8>(v1, v1 + sizeof(v1)), before);
	EXPECT_TRUE(f.installed.empty());

	SetUp();
	Firmware g;
	f = g;
	u32 two = 2;
	memcpy(v1, &two, 4);
	add_config(kGuid, v1);
	// Even with an empty map the unknown version is refused, so the check does not depend on there
	// being unaccepted memory.
	EXPECT_EQ(create({}), EFI_UNSUPPORTED);
	EXPECT_NE(f.console.find("EFI stub: ERROR: Unknown version of unaccepted memory table"), std::string::npos)
		<< f.console;
}

TEST_F(Table, FirmwareFailures)
{
	f.inject["AllocatePool"] = { 1, EFI_OUT_OF_RESOURCES };
	EXPECT_EQ(create({ { EfiUnacceptedMemoryType, 4 * GiB, 0x1000 } }), EFI_OUT_OF_RESOURCES);
	EXPECT_NE(f.console.find("EFI stub: ERROR: Failed to allocate unaccepted memory config table"),
		  std::string::npos);
	EXPECT_EQ(unaccepted_memory_table, nullptr);

	SetUp();
	Firmware g;
	f = g;
	f.inject["InstallConfigurationTable"] = { 1, EFI_INVALID_PARAMETER };
	EXPECT_EQ(create({ { EfiUnacceptedMemoryType, 4 * GiB, 0x1000 } }), EFI_INVALID_PARAMETER);
	EXPECT_NE(f.console.find("EFI stub: ERROR: Failed to install unaccepted memory config table!"),
		  std::string::npos);
	// Once installing has failed, the allocation must be given back and the global must stay null;
	// otherwise later accept calls would follow a pointer to freed memory.
	EXPECT_EQ(f.calls["FreePool"], 1) << "the table is freed";
	EXPECT_EQ(unaccepted_memory_table, nullptr);
}

// A table at phys_base 4 GiB, unit 2 MiB, 128 bytes (2 GiB coverage).
struct Bits : ::testing::Test {
	// Header, bitmap and eight guard bytes lie in one buffer. The alignment is needed because the
	// buffer is accessed through a struct with 64-bit fields.
	alignas(8) u8 buf[24 + 128 + 8] = {};
	efi_unaccepted_memory *t = (efi_unaccepted_memory *)buf;

	// Fills in the header and the guard bytes but not the bitmap, so a test that calls this again
	// has to clear the bitmap itself.
	void SetUp() override
	{
		accepted_ranges.clear();
		t->version = 1;
		t->unit_size = 2 * MiB;
		t->phys_base = 4 * GiB;
		t->size = 128;
		memset(buf + 24 + 128, 0xcc, 8);
		unaccepted_memory_table = t;
	}
	void TearDown() override
	{
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(buf[24 + 128 + i], 0xcc) << "written past the bitmap";
		unaccepted_memory_table = nullptr;
	}
	// Bit i sits in byte i / 8 at position i % 8, lowest bit first: bit 10 is mask 0x04 of byte 1.
	// Returning indices makes a failed comparison readable.
	std::vector<int> set_bits()
	{
		std::vector<int> v;
		for (int i = 0; i < 1024; i++)
			if (t->bitmap[i / 8] >> (i % 8) & 1)
				v.push_back(i);
		return v;
	}
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST_F(Bits, RecordRanges)
{
	const u64 B = 4 * GiB;
	// Whole units inside the coverage become bits, and the rest is accepted at once. For B+1 to
	// B+5 MiB, unit 1 (B+2 to B+4) gets its bit and the 1 MiB at either side is accepted. The
	// first case differs: its 3 MiB are accepted outright although unit 0 lies fully inside.
	struct {
		u64 start, end;
		Ranges accepted;
		std::vector<int> bits;
	} cases[] = {
		{ B, B + 3 * MiB, { { B, B + 3 * MiB } }, {} },
		{ B + 4 * MiB, B + 8 * MiB, {}, { 2, 3 } },
		{ B + MiB, B + 5 * MiB, { { B + MiB, B + 2 * MiB }, { B + 4 * MiB, B + 5 * MiB } }, { 1 } },
		{ B - 4 * MiB, B + 4 * MiB, { { B - 4 * MiB, B } }, { 0, 1 } },
		{ B - 8 * MiB, B - 2 * MiB, { { B - 8 * MiB, B - 2 * MiB } }, {} },
		{ B + 2 * GiB - 2 * MiB, B + 2 * GiB + 4 * MiB, { { B + 2 * GiB, B + 2 * GiB + 4 * MiB } }, { 1023 } },
		// Wholly beyond the coverage: accepted, nothing else touched.
		{ 7 * GiB, 7 * GiB + 4 * MiB, { { 7 * GiB, 7 * GiB + 4 * MiB } }, {} },
	};
	for (auto &c : cases) {
		SetUp();
		memset(t->bitmap, 0, 128);
		record_unaccepted_range(c.start, c.end);
		EXPECT_EQ(accepted_ranges, c.accepted) << std::hex << c.start;
		EXPECT_EQ(set_bits(), c.bits) << std::hex << c.start;
	}
}

TEST_F(Bits, AcceptRangeOneCallPerRun)
{
	const u64 B = 4 * GiB;
	// Units 3 and 4 form one run, B+6 to B+10 MiB, and unit 7 another, B+14 to B+16 MiB. Two
	// accept calls are expected, not three.
	bitmap_set_bits(t->bitmap, 3, 2);
	bitmap_set_bits(t->bitmap, 7, 1);
	accept_memory_range(B, B + 10 * 2 * MiB);
	EXPECT_EQ(accepted_ranges, (Ranges{ { B + 6 * MiB, B + 10 * MiB }, { B + 14 * MiB, B + 16 * MiB } }));
	EXPECT_TRUE(set_bits().empty());
	accepted_ranges.clear();
	// The first pass cleared the bits, so repeating the same range must not accept anything twice.
	accept_memory_range(B, B + 20 * MiB);
	EXPECT_TRUE(accepted_ranges.empty());

	// Units the range only touches are accepted whole; others stay.
	bitmap_set_bits(t->bitmap, 0, 6);
	// The range cuts into unit 1 (B+2 to B+4 MiB) and unit 2 (B+4 to B+6 MiB). Both are accepted
	// in full because a bit cannot describe half a unit.
	accept_memory_range(B + 3 * MiB, B + 5 * MiB);
	EXPECT_EQ(accepted_ranges, (Ranges{ { B + 2 * MiB, B + 6 * MiB } }));
	EXPECT_EQ(set_bits(), (std::vector<int>{ 0, 3, 4, 5 }));

	// Below phys_base or with no table: nothing.
	accepted_ranges.clear();
	accept_memory_range(0, B - 1);
	// Bits 0, 3, 4 and 5 are still set here, so the empty result comes from the missing table and
	// not from an empty bitmap.
	unaccepted_memory_table = nullptr;
	accept_memory_range(B, B + 2 * GiB);
	EXPECT_TRUE(accepted_ranges.empty());
	unaccepted_memory_table = t;

	// A range reaching past the coverage stops at its end.
	bitmap_set_bits(t->bitmap, 1020, 4);
	// The start is unit 1022, so 1020 and 1021 keep their bits. The end far beyond the table must
	// be cut to 1024 units, or the search would run past the bitmap.
	accept_memory_range(B + 2 * GiB - 4 * MiB, 64 * GiB);
	EXPECT_EQ(accepted_ranges, (Ranges{ { B + 2 * GiB - 4 * MiB, B + 2 * GiB } }));
	EXPECT_EQ(set_bits(), (std::vector<int>{ 0, 3, 4, 5, 1020, 1021 }));
}

// Bitmaps ending at a page boundary with nothing mapped behind them: any read
// past the last byte faults.
struct Guarded {
	u8 *page;
	u8 *bits;
	explicit Guarded(size_t bytes)
	{
		page = (u8 *)mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		mprotect(page + 4096, 4096, PROT_NONE);
		// The last byte of the bitmap is the last one before the forbidden page. With 13 bytes the
		// bitmap starts at offset 4083, so the routines also meet an unaligned start. `bytes` may
		// be at most 4096.
		bits = page + 4096 - bytes;
	}
	~Guarded() { munmap(page, 8192); }
};

TEST(BitmapRoutines, AgainstABitArray)
{
	// The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
	std::mt19937_64 rng(7);
	for (size_t bytes : { 1, 7, 8, 13, 64, 100 }) {
		Guarded g(bytes);
		u64 nbits = bytes * 8;
		std::vector<bool> model(nbits);
		memset(g.bits, 0, bytes);
		for (int round = 0; round < 400; round++) {
			u32 first = (u32)(rng() % nbits);
			// The count may be 0 and may reach exactly the last bit: with 8 bits and first = 5 it
			// lies between 0 and 3.
			u32 count = (u32)(rng() % (nbits - first + 1));
			bool set = rng() & 1;
			if (set)
				bitmap_set_bits(g.bits, first, count);
			else
				bitmap_clear_bits(g.bits, first, count);
			for (u32 i = first; i < first + count; i++)
				model[i] = set;
			// The whole bitmap is compared, not just the changed run, to catch neighbouring bits
			// being disturbed.
			for (u64 i = 0; i < nbits; i++)
				ASSERT_EQ((g.bits[i / 8] >> (i % 8)) & 1, model[i] ? 1 : 0)
					<< "bytes " << bytes << " bit " << i;

			// `from` may lie beyond `limit`. The model loops then do not run, and the expected
			// answer is `limit`, the same as for nothing found.
			u64 limit = rng() % (nbits + 1), from = rng() % (nbits + 2);
			u64 want_set = limit, want_clear = limit;
			for (u64 i = from; i < limit; i++)
				if (model[i]) {
					want_set = i;
					break;
				}
			for (u64 i = from; i < limit; i++)
				if (!model[i]) {
					want_clear = i;
					break;
				}
			ASSERT_EQ(bitmap_find_next_set(g.bits, limit, from), want_set) << limit << " " << from;
			ASSERT_EQ(bitmap_find_next_clear(g.bits, limit, from), want_clear) << limit << " " << from;
		}
	}
	Guarded g(8);
	memset(g.bits, 0xff, 8);
	// Bit 10 is set in memory but lies outside the limit. The next check starts at 50 and must
	// still return 10, not the start position.
	EXPECT_EQ(bitmap_find_next_set(g.bits, 10, 10), 10u);
	EXPECT_EQ(bitmap_find_next_set(g.bits, 10, 50), 10u);
}

// The whole UEFI flow: the table is created before the exit and filled from
// the final map after it, without firmware calls.
TEST_F(Table, FilledFromTheFinalMap)
{
	f.map = { { EfiConventionalMemory, 0x100000, 0x7f00 },
		  { EfiUnacceptedMemoryType, 0x8000000, 0x4000000 / 4096 }, // 64 MiB: bits
		  { EfiUnacceptedMemoryType, 0x10100000, 0x300000 / 4096 }, // 3 MiB: accepted
		  { EfiConventionalMemory, 0x20000000, 0x10000 } };
	f.load_options = u"nokaslr";
	ASSERT_EQ(run_pe_entry(f), JUMPED) << f.console;
	efi_unaccepted_memory *t = unaccepted_memory_table;
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->phys_base, 0x8000000u);
	bool found = false;
	for (auto &[g, a] : f.installed)
		found |= same_guid(g, kGuid) && a == (u64)(uintptr_t)t;
	EXPECT_TRUE(found);
	// 64 MiB from the base fill units 0 to 31. The loop goes to the end of the last byte, so
	// padding bits are checked to be clear as well.
	for (u64 i = 0; i < t->size * 8; i++)
		EXPECT_EQ((t->bitmap[i / 8] >> (i % 8)) & 1, i < 32 ? 1 : 0) << i;
	EXPECT_EQ(accepted_ranges, (Ranges{ { 0x10100000, 0x10400000 } }));
	EXPECT_TRUE(f.calls_after_exit.empty());
}

// The same under 32-bit firmware: the table comes from the 32-bit pool and
// is installed through the thunk.
TEST(TableMixed, WholeBootThroughThe32BitTables)
{
	// There is no fixture here, so the globals are reset by hand.
	reset_stub_state();
	accepted_ranges.clear();
	unaccepted_memory_table = nullptr;
	fake32::Firmware32 f;
	Firmware rec;
	fake::fw = &rec;
	firmware_is_64bit = 0;
	f.load_options = u"nokaslr";
	f.map = { { EfiConventionalMemory, 0x100000, 0x7f00 },
		  { EfiUnacceptedMemoryType, 0x8000000, 0x800000 / 4096 },
		  { EfiConventionalMemory, 0x8800000, 0x10000 } };
	f.install();
	stub_system_table = (u64)(uintptr_t)f.systab;
	Outcome o = fake32::run_low([](void *p) {
		auto *x = (fake32::Firmware32 *)p;
		pe_entry_body(0x77, (u64)(uintptr_t)x->systab);
	},
				    &f);
	// Restored before the first ASSERT, because a failing one leaves the test at once and later
	// tests would run in 32-bit mode.
	firmware_is_64bit = 1;
	ASSERT_EQ(o, JUMPED) << f.console;
	efi_unaccepted_memory *t = unaccepted_memory_table;
	ASSERT_NE(t, nullptr);
	// 32-bit firmware cannot name an address above 4 GiB. This also makes the cast to u32 in the
	// search below lossless.
	EXPECT_LT((u64)(uintptr_t)t, 1ull << 32);
	bool found = false;
	for (u32 a : f.installed_tables)
		found |= a == (u32)(uintptr_t)t;
	EXPECT_TRUE(found);
	EXPECT_EQ(t->phys_base, 0x8000000u);
	EXPECT_EQ(t->size, 1u);
	// 8 MiB are four units, hence the four low bits of a single byte.
	EXPECT_EQ(t->bitmap[0], 0x0f);
	EXPECT_TRUE(accepted_ranges.empty());
	EXPECT_TRUE(f.calls_after_exit.empty());
	unaccepted_memory_table = nullptr;
}

} // namespace
