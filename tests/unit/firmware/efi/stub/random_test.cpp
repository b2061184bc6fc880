// Randomised allocation against a model that lists every candidate slot,
// and the seed table from the random-number protocol, the seed variable and
// an earlier loader's table.
#include <gtest/gtest.h>

#include <random>

#include "services_fake.h"

using namespace fake;

namespace {

using Random = svc::ServicesTest;

// Sizes and addresses below are in bytes; memory descriptors count 4096-byte pages, so 1 MiB is
// 0x100 pages.
constexpr u64 MiB = 1ull << 20;

// Every slot in map order, mirrored memory only when it has any.
std::vector<u64> candidates(const std::vector<Desc> &map, u64 size, u64 align, u64 lo, u64 hi, bool sp_ok)
{
	std::vector<u64> all, mirrored;
	// Pages are the unit of allocation, so a size of 1 becomes 4096 before any slot is tested;
	// without this the model would accept slots too short for the last page.
	size = (size + 4095) & ~4095ull;
	for (const Desc &d : map) {
		if (d.type != EfiConventionalMemory || ((d.attr & EFI_MEMORY_SP) && !sp_ok))
			continue;
		// The start is rounded up to the alignment, and a slot counts only if its whole length
		// fits. With 2 MiB for both size and alignment, a range from 17 to 20 MiB yields 18 MiB
		// alone.
		for (u64 a = (d.start + align - 1) & ~(align - 1); a + size <= d.start + d.pages * 4096; a += align) {
			// hi is the last usable byte, not one past it, hence the -1: a slot ending exactly at
			// 40 MiB passes when hi is 40 MiB - 1.
			if (a < lo || a + size - 1 > hi)
				continue;
			all.push_back(a);
			if (d.attr & EFI_MEMORY_MORE_RELIABLE)
				mirrored.push_back(a);
		}
	}
	// One mirrored slot is enough to drop all the ordinary ones. The test is on slots that passed
	// every filter, so mirrored memory that is too small or out of range does not count.
	return mirrored.empty() ? all : mirrored;
}

TEST_F(Random, AllocationMatchesTheCandidateModel)
{
	// The fixed seed makes the rounds repeatable, so the round number from SCOPED_TRACE is enough
	// to find a failing map again.
	std::mt19937_64 rng(42);
	for (int round = 0; round < 300; round++) {
		std::vector<Desc> map;
		u64 at = 0;
		int n = 1 + rng() % 8;
		for (int i = 0; i < n; i++) {
			// at only moves forward, by the gap here and by the length below, so descriptors come
			// out sorted and never overlap. A gap of zero leaves neighbours touching, and they
			// still count as separate ranges in the model.
			at += (rng() % 4) * MiB + (rng() % 2) * 0x1000 * (rng() % 256);
			u64 pages = (rng() % (24 * 256)) + 1;
			u32 type = rng() % 3 ? EfiConventionalMemory : EfiBootServicesData;
			u64 attr = (rng() % 6 == 0 ? EFI_MEMORY_MORE_RELIABLE : 0) | (rng() % 7 == 0 ? EFI_MEMORY_SP : 0);
			map.push_back({ type, at, pages, attr });
			at += pages * 4096;
		}
		u64 size = (rng() % (6 * MiB)) + 1;
		// Alignments run from 4 KiB (1 << 12) to 2 MiB (1 << 21).
		u64 align = 1ull << (12 + rng() % 10);
		u64 lo = rng() % 2 ? 16 * MiB : 0;
		u64 hi = rng() % 3 ? ~0ull : 40 * MiB - 1;
		bool nosoftreserve = rng() % 2;
		// One round in four uses an extreme value, 0 or 0xffffffff, which must pick the first and
		// the last candidate; plain random numbers would hardly ever land there.
		u32 random = rng() % 4 == 0 ? (rng() % 2 ? 0 : 0xffffffff) : (u32)rng();

		SCOPED_TRACE(round);
		// Each round needs a fresh firmware, or the call counts checked below would add up across
		// rounds. The map goes in before reinstall() builds the tables, and the flag is set after
		// SetUp(), which resets the stub's state.
		SetUp();
		f.map = map;
		reinstall();
		stub_nosoftreserve = nosoftreserve;
		auto cand = candidates(map, size, align, lo, hi, nosoftreserve);
		// A marker value: when no slot exists, the address must come back untouched.
		u64 addr = 0xdead;
		efi_status_t st = random_allocate_pages(size, align, &addr, random, EfiLoaderCode, lo, hi);
		if (cand.empty()) {
			EXPECT_EQ(st, EFI_OUT_OF_RESOURCES);
			EXPECT_EQ(addr, 0xdeadu);
			EXPECT_EQ(f.calls["AllocatePages"], 0);
		} else {
			ASSERT_EQ(st, EFI_SUCCESS);
			// The 32-bit random number is scaled to an index: with 3 candidates, 0x80000000 gives
			// 3 * 0x80000000 >> 32 = 1 and 0xffffffff gives 2. The index therefore stays below the
			// candidate count.
			EXPECT_EQ(addr, cand[(cand.size() * random) >> 32]);
			EXPECT_EQ(f.calls["AllocatePages"], 1);
		}
		EXPECT_EQ(f.calls["AllocatePool"], f.calls["FreePool"]);
	}
}

// Each case asks for 2 MiB aligned to 2 MiB, at 16 MiB or above. The range 16 to 20 MiB has two
// slots, so 0x80000000 already selects the second; 17 to 19 MiB has none, because the slot at 18
// MiB would end at 20 MiB.
TEST_F(Random, SlotEdges)
{
	struct Case {
		u64 start, end;
		u32 random;
		efi_status_t st;
		u64 addr;
	} cases[] = {
		{ 16 * MiB, 20 * MiB, 0, EFI_SUCCESS, 16 * MiB },
		{ 16 * MiB, 20 * MiB, 0x80000000, EFI_SUCCESS, 18 * MiB },
		{ 16 * MiB, 20 * MiB, 0xffffffff, EFI_SUCCESS, 18 * MiB },
		{ 17 * MiB, 20 * MiB, 0, EFI_SUCCESS, 18 * MiB },
		{ 17 * MiB, 20 * MiB, 0xffffffff, EFI_SUCCESS, 18 * MiB },
		{ 17 * MiB, 19 * MiB, 0, EFI_OUT_OF_RESOURCES, 0 },
		{ 0, 2 * MiB, 0, EFI_OUT_OF_RESOURCES, 0 }, // below the minimum
	};
	for (auto &c : cases) {
		SetUp();
		f.map = { { EfiConventionalMemory, c.start, (c.end - c.start) / 4096 } };
		reinstall();
		u64 addr = 0;
		EXPECT_EQ(random_allocate_pages(2 * MiB, 2 * MiB, &addr, c.random, EfiLoaderCode, 16 * MiB, ~0ull), c.st);
		EXPECT_EQ(addr, c.addr);
	}

	// A map read failure is the result; a failed allocation is not retried.
	SetUp();
	f.map = { { EfiConventionalMemory, 16 * MiB, 0x1000 } };
	f.inject["GetMemoryMap"] = { 1, EFI_DEVICE_ERROR };
	reinstall();
	u64 addr = 0;
	// The firmware's device error does not come through as such: the caller sees EFI_LOAD_ERROR.
	EXPECT_EQ(random_allocate_pages(2 * MiB, 2 * MiB, &addr, 0, 1, 0, ~0ull), EFI_LOAD_ERROR);
	f.inject.clear();
	f.inject["AllocatePages"] = { 1, EFI_NOT_FOUND };
	EXPECT_EQ(random_allocate_pages(2 * MiB, 2 * MiB, &addr, 0, 1, 0, ~0ull), EFI_NOT_FOUND);
	// There was no SetUp() between the two calls, so a count of 1 also shows that the failed map
	// read never got as far as allocating.
	EXPECT_EQ(f.calls["AllocatePages"], 1);

	// A descriptor reaching the top of the address space does not wrap.
	SetUp();
	// Rounding the first start up to 2 MiB overflows to 0, which would look like a huge range of
	// slots at the bottom of memory. The second descriptor holds exactly one slot, so even the
	// highest random number must return 16 MiB.
	f.map = { { EfiConventionalMemory, 0xfffffffffff00000ull, 0x1000 }, { EfiConventionalMemory, 16 * MiB, 0x200 } };
	reinstall();
	EXPECT_EQ(random_allocate_pages(2 * MiB, 2 * MiB, &addr, 0xffffffff, 1, 0, ~0ull), EFI_SUCCESS);
	EXPECT_EQ(addr, 16 * MiB);
}

// FreePool that records what the table looked like when it was freed.
std::vector<std::pair<void *, bool>> freed; // pointer, previous table's bits all zero
// The block whose contents are checked on free, and its length including the 4-byte size field.
void *watched;
size_t freed_check_len;
efi_status_t EFIAPI recording_free_pool(void *p)
{
	// The scan starts after the size field, which need not be cleared. For a block other than the
	// watched one the loop never runs, so its flag is true and says nothing.
	bool zero = true;
	for (size_t i = 4; p == watched && i < freed_check_len; i++)
		zero &= ((u8 *)p)[i] == 0;
	freed.push_back({ p, zero });
	fake::fw->calls["FreePool"]++;
	free(p);
	return EFI_SUCCESS;
}

struct Seed : Random {
	const efi_guid_t guid = RANDOM_SEED_TABLE_GUID;
	ostri_efi_random_seed *prev = nullptr;
	void SetUp() override
	{
		Random::SetUp();
		freed.clear();
	}
	// Plants a bootloader's seed table as a configuration entry: 16 bytes of GUID, then the 8-byte
	// address. Call it after SetUp(), which replaces f. The test must free prev itself unless the
	// stub has done so.
	void with_previous(u32 size)
	{
		prev = (ostri_efi_random_seed *)malloc(4 + size);
		prev->size = size;
		memset(prev->bits, 0x77, size);
		memcpy(f.config, &guid, 16);
		u64 p = (u64)(uintptr_t)prev;
		memcpy(f.config + 16, &p, 8);
		f.nr_config = 1;
		freed_check_len = 4 + size;
		watched = prev;
		reinstall();
		// Has to follow reinstall(), which rebuilds the service table and would drop the recording
		// function again.
		record_frees();
	}
	void record_frees()
	{
		u64 fn = (u64)(uintptr_t)recording_free_pool;
		memcpy(f.bs + efi_services_method(EFI_BS_FREE_POOL).off64, &fn, 8);
	}
	const ostri_efi_random_seed *installed_seed()
	{
		for (auto &t : f.installed)
			if (memcmp(&t.first, &guid, 16) == 0)
				return (const ostri_efi_random_seed *)(uintptr_t)t.second;
		return nullptr;
	}
};

TEST_F(Seed, SourcesAndTheirOrder)
{
	struct Case {
		const char *what;
		bool rng;
		efi_status_t raw, deflt;
		int var_bytes;
		efi_status_t var_delete;
		u32 prev;
		// The size is the sum of the sources used: "all three" gives 32 + 8 + 100 = 140. A
		// previous seed of 600 bytes is over the 512 limit and adds nothing, and a variable that
		// cannot be deleted is not used either.
		u32 size; // installed table size, 0 = none installed
		bool prev_freed;
		const char *rng_calls;
	} cases[] = {
		{ "raw RNG", true, 0, 0, 0, 0, 0, 32, false, "raw 32" },
		{ "default after unsupported raw", true, EFI_UNSUPPORTED, 0, 0, 0, 0, 32, false, "raw 32,default 32" },
		{ "no default after another raw failure", true, EFI_DEVICE_ERROR, 0, 16, 0, 0, 16, false, "raw 32" },
		{ "RNG and variable", true, 0, 0, 16, 0, 0, 48, false, "raw 32" },
		{ "variable only", false, 0, 0, 20, 0, 0, 20, false, "" },
		{ "variable not deleted", true, 0, 0, 16, EFI_DEVICE_ERROR, 0, 32, false, "raw 32" },
		{ "previous 512 merged", true, 0, 0, 0, 0, 512, 544, true, "raw 32" },
		{ "previous 600 left", true, 0, 0, 0, 0, 600, 32, false, "raw 32" },
		{ "all three", true, 0, 0, 8, 0, 100, 140, true, "raw 32" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		if (c.prev)
			with_previous(c.prev);
		// No reinstall() is needed after these changes: the fakes read s through a pointer at the
		// time of each call.
		s.rng = c.rng;
		s.rng_raw_status = c.raw;
		s.rng_default_status = c.deflt;
		if (c.var_bytes)
			s.vars[u"RandomSeed"] = { std::vector<u8>(c.var_bytes, 0x5e) };
		if (c.var_delete)
			s.set_fails[u"RandomSeed"] = c.var_delete;

		EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS);
		const ostri_efi_random_seed *t = installed_seed();
		ASSERT_NE(t, nullptr);
		ASSERT_EQ(t->size, c.size);
		std::string calls;
		for (auto &l : s.rng_log)
			calls += (calls.empty() ? "" : ",") + l;
		EXPECT_EQ(calls, c.rng_calls);

		// Layout: RNG bytes, variable bytes, previous bytes.
		u32 off = 0;
		// RNG bytes are expected if the raw algorithm worked, or if it was unsupported and the
		// default one worked. Any other raw error rules them out, even though the default would
		// have succeeded.
		if (s.rng_log.size() && (c.raw == 0 || c.deflt == 0) && !(c.raw && c.raw != EFI_UNSUPPORTED)) {
			for (int i = 0; i < 32; i++)
				ASSERT_EQ(t->bits[off + i], 0xa5);
			off += 32;
		}
		if (c.var_bytes && !c.var_delete) {
			for (int i = 0; i < c.var_bytes; i++)
				ASSERT_EQ(t->bits[off + i], 0x5e);
			off += c.var_bytes;
			EXPECT_EQ(s.vars.count(u"RandomSeed"), 0u); // deleted
		}
		if (c.prev && c.prev <= 512) {
			for (u32 i = 0; i < c.prev; i++)
				ASSERT_EQ(t->bits[off + i], 0x77);
			off += c.prev;
		}
		// Every byte is accounted for, with no gap between the sources and nothing after the last.
		EXPECT_EQ(off, c.size);
		bool prev_freed = false;
		for (auto &fr : freed)
			if (fr.first == prev) {
				prev_freed = true;
				EXPECT_TRUE(fr.second) << "previous seed not wiped before it was freed";
			}
		EXPECT_EQ(prev_freed, c.prev_freed);
		if (c.prev && !c.prev_freed)
			free(prev);
		EXPECT_EQ(f.console, "");
	}
}

// A failed start takes its table back, wiped; the firmware's entry returns
// to what it was, or is removed when the previous table was carried over
// (and so freed) or there was none.
TEST_F(Seed, FailedStartTakesTheTableBack)
{
	// 100 bytes are merged into the new table and freed, so nothing is left to restore; 600 bytes
	// stay in their own table, whose address must return.
	struct Case {
		u32 prev;
		bool restored;
	} cases[] = { { 0, false }, { 100, false }, { 600, true } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.prev);
		SetUp();
		if (c.prev)
			with_previous(c.prev);
		else
			record_frees();
		s.rng = true;
		ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
		const ostri_efi_random_seed *t = installed_seed();
		ASSERT_NE(t, nullptr);
		// From here the new table is the watched one. Clearing the list drops the free of a merged
		// previous table, so exactly one entry may follow from the undo.
		watched = (void *)t;
		freed_check_len = 4 + t->size;
		freed.clear();
		stub_undo_all();
		ASSERT_EQ(freed.size(), 1u);
		EXPECT_EQ(freed[0].first, t);
		EXPECT_TRUE(freed[0].second) << "seed not wiped before it was freed";
		EXPECT_EQ(memcmp(&f.installed.back().first, &guid, 16), 0);
		// Installing a null address is how UEFI removes a configuration entry.
		EXPECT_EQ(f.installed.back().second, c.restored ? (u64)(uintptr_t)prev : 0u);
		if (c.restored)
			free(prev);
	}
}

TEST_F(Seed, NothingObtained)
{
	// Neither protocol nor variable: the LocateProtocol status, no message.
	EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);
	EXPECT_EQ(f.calls["AllocatePool"], 0);
	EXPECT_EQ(f.console, "");

	// Protocol failing, previous table kept: both warnings.
	SetUp();
	with_previous(16);
	s.rng = true;
	s.rng_raw_status = EFI_DEVICE_ERROR;
	EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
	EXPECT_EQ(installed_seed(), nullptr);
	EXPECT_EQ(f.console,
		  "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
		  "EFI stub: WARNING: Retaining bootloader-supplied seed only");
	// The single free is the stub's own unused buffer; the bootloader's table must survive with
	// its size and its last byte intact.
	ASSERT_EQ(freed.size(), 1u);
	EXPECT_NE(freed[0].first, prev);
	EXPECT_EQ(prev->size, 16u);
	EXPECT_EQ(prev->bits[15], 0x77);
	free(prev);

	// Installation failure: same warning, table freed.
	SetUp();
	s.rng = true;
	f.inject["InstallConfigurationTable"] = { 1, EFI_OUT_OF_RESOURCES };
	EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(f.console, "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n");
	EXPECT_EQ(f.calls["FreePool"], 1);

	// Allocation failure.
	SetUp();
	s.rng = true;
	f.inject["AllocatePool"] = { 1, EFI_OUT_OF_RESOURCES };
	EXPECT_EQ(install_random_seed_table(), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(f.console, "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n");
}

// Without the protocol the caller's value stays as it was. The request names no algorithm, which
// the fake logs as "default".
TEST_F(Seed, RngBytesForPlacement)
{
	u64 v = 7;
	EXPECT_EQ(get_rng_bytes(8, &v), EFI_NOT_FOUND);
	EXPECT_EQ(v, 7u);
	s.rng = true;
	EXPECT_EQ(get_rng_bytes(8, &v), EFI_SUCCESS);
	EXPECT_EQ(v, 0xa5a5a5a5a5a5a5a5ull);
	EXPECT_EQ(s.rng_log.back(), "default 8");
}

} // namespace
