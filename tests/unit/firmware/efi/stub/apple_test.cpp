// SMBIOS lookup and the Apple firmware quirks: device properties into a
// setup_data record, set-OS for the listed models, under 64-bit and 32-bit
// firmware.
#include <gtest/gtest.h>

#include "fake_firmware32.h"
#include "proto_world.h"

namespace {

// One log for the protocol fakes and the pool, so a test can check the order of calls across them.
std::vector<std::string> calls;

/* PI SMBIOS protocol: Add, UpdateString, Remove, GetNext. */
struct FakeSmbios {
	// Four function slots that must stay first in the struct, because the code under test calls
	// through this address. GetNext is the fourth.
	u64 fns[4] = {};
	std::vector<u8> table; // records back to back
	efi_status_t status = EFI_SUCCESS;
	// The inputs of the last call. Their start values differ from what the code is expected to
	// pass, so a call that never arrives is noticed.
	u16 handle_in = 0;
	u8 type_in = 0;
	u64 producer_in = 1;
	// Searches from the start of the table each time and ignores the incoming handle, so it
	// returns the first record of the wanted type, or simply the first record when type is null.
	static efi_status_t EFIAPI get_next(FakeSmbios *s, u16 *handle, const u8 *type, u64 *record, u64 producer)
	{
		calls.push_back("GetNext");
		s->handle_in = *handle;
		s->type_in = type ? *type : 0xff;
		s->producer_in = producer;
		if (s->status)
			return s->status;
		size_t i = 0;
		while (i + 4 <= s->table.size()) {
			u8 *r = &s->table[i];
			// Strings begin behind the formatted area, whose length is in byte 1. Two zero bytes
			// in a row end them, and the next record starts right after. The scan relies on add
			// having written both.
			size_t j = i + r[1];
			while (s->table[j] || s->table[j + 1])
				j++;
			if (!type || r[0] == *type) {
				*record = (u64)(uintptr_t)r;
				memcpy(handle, r + 2, 2);
				return EFI_SUCCESS;
			}
			i = j + 2;
		}
		return EFI_NOT_FOUND;
	}
	FakeSmbios() { fns[3] = (u64)(uintptr_t)get_next; }
	// Builds a record in SMBIOS layout: type, length including the 4-byte header, little-endian
	// handle, formatted bytes, then the strings with a zero each and one more zero at the end.
	void add(u8 type, u16 handle, std::vector<u8> formatted, std::vector<std::string> strings)
	{
		std::vector<u8> r = { type, (u8)(4 + formatted.size()), (u8)handle, (u8)(handle >> 8) };
		r.insert(r.end(), formatted.begin(), formatted.end());
		for (const std::string &s : strings)
			r.insert(r.end(), s.c_str(), s.c_str() + s.size() + 1);
		// Without strings the record still ends in two zeros, or get_next would run into the
		// following record.
		if (strings.empty())
			r.push_back(0);
		r.push_back(0);
		table.insert(table.end(), r.begin(), r.end());
	}
	// A type-1 record naming product by string number 2.
	void system(const std::string &product)
	{
		// The type-0 record comes first, so a search for type 1 has to step over a record and its
		// strings.
		add(0, 0, { 1, 2, 0, 0 }, { "Vendor", "1.0" });
		add(1, 1, { 1, 2, 3, 4 }, { "Apple Inc.", product, "1.0", "serial" });
	}
};

/* Device properties: version, three unused functions, read-all. */
struct FakeProps {
	// version, unused and get_all mirror the protocol layout and must stay first and in this
	// order; the fields behind them belong to the fake alone.
	u64 version = 0x10000;
	u64 unused[3] = {};
	u64 get_all;
	std::vector<u32> sizes = { 300 };       // size needed at the n-th call (last repeats)
	efi_status_t fail_status = EFI_SUCCESS; // answer of a call with a big enough buffer
	std::vector<std::pair<bool, u32>> seen; // buffer given, size given
	static efi_status_t EFIAPI get_all_fn(FakeProps *p, u8 *buf, u32 *size)
	{
		calls.push_back("GetAll");
		size_t k = p->seen.size();
		p->seen.push_back({ buf != nullptr, *size });
		// The n-th call takes the n-th size and later calls repeat the last one. With { 300, 320 }
		// the sizing call is told 300, and the read with 300 bytes is told 320.
		u32 need = p->sizes[std::min(k, p->sizes.size() - 1)];
		if (!buf || *size < need) {
			*size = need;
			return EFI_BUFFER_TOO_SMALL;
		}
		// Checked only once the buffer is big enough, so it models a failing read and not a
		// failing size query.
		if (p->fail_status)
			return p->fail_status;
		// The pattern depends on the size too, so data from a read of another length would not
		// match.
		for (u32 i = 0; i < need; i++)
			buf[i] = (u8)(i * 7 + need);
		*size = need;
		return EFI_SUCCESS;
	}
	FakeProps() : get_all((u64)(uintptr_t)get_all_fn) {}
};

/* Set-OS: u64 version, set-version, set-vendor; string argument only. */
struct FakeSetOs {
	u64 version = 2;
	u64 set_version, set_vendor;
	// Static, because the protocol functions get only a string and no pointer to the fake.
	static efi_status_t version_status, vendor_status;
	static efi_status_t EFIAPI version_fn(const char *s)
	{
		calls.push_back(std::string("version:") + s);
		return version_status;
	}
	static efi_status_t EFIAPI vendor_fn(const char *s)
	{
		calls.push_back(std::string("vendor:") + s);
		return vendor_status;
	}
	FakeSetOs() : set_version((u64)(uintptr_t)version_fn), set_vendor((u64)(uintptr_t)vendor_fn) {}
};
efi_status_t FakeSetOs::version_status, FakeSetOs::vendor_status;

// pool_fail_at counts from 1; 0 never matches, since the counter is raised before the comparison.
int pool_allocs, pool_fail_at;
efi_status_t EFIAPI counting_pool(u32 type, u64 size, void **buf)
{
	calls.push_back("AllocatePool");
	if (type != EfiLoaderData)
		return EFI_INVALID_PARAMETER;
	if (++pool_allocs == pool_fail_at)
		return EFI_OUT_OF_RESOURCES;
	*buf = malloc(size);
	// Fills the block with 0xee, so that a header field the code forgets to set, such as next,
	// does not pass for zero.
	memset(*buf, 0xee, size);
	return EFI_SUCCESS;
}

const efi_guid_t smbios_guid = EFI_SMBIOS_PROTOCOL_GUID;
const efi_guid_t props_guid = APPLE_PROPERTIES_PROTOCOL_GUID;
const efi_guid_t set_os_guid = APPLE_SET_OS_PROTOCOL_GUID;

struct Apple : ::testing::Test {
	fake::Firmware f;
	world::World wd;
	FakeSmbios smbios;
	FakeProps props;
	FakeSetOs setos;
	boot_params bp = {};
	// The system table points at this string's characters, so it has to live as long as the
	// fixture.
	std::u16string vendor = u"Apple";
	void SetUp() override
	{
		fake::reset_stub_state();
		world::install(f, wd);
		// Replaces AllocatePool in the boot services table, so that allocations are logged and one
		// of them can be refused.
		u64 fn = (u64)(uintptr_t)counting_pool;
		memcpy(f.bs + efi_services_method(EFI_BS_ALLOCATE_POOL).off64, &fn, 8);
		set_vendor(vendor);
		calls.clear();
		pool_allocs = pool_fail_at = 0;
		FakeSetOs::version_status = FakeSetOs::vendor_status = EFI_SUCCESS;
		offer(smbios_guid, &smbios);
		offer(props_guid, &props);
		offer(set_os_guid, &setos);
		smbios.system("MacBookPro14,3");
	}
	// Stores the copy before taking its address, as the assignment may move the characters.
	void set_vendor(const std::u16string &v)
	{
		vendor = v;
		u64 p = (u64)(uintptr_t)vendor.c_str();
		memcpy(f.systab + EFI_ST_FW_VENDOR.off64, &p, 8);
	}
	void offer(const efi_guid_t &g, void *p) { wd.located[world::guid_key(g)] = (u64)(uintptr_t)p; }
	void withdraw(const efi_guid_t &g) { wd.located.erase(world::guid_key(g)); }
	int count(const std::string &what) const { return (int)std::count(calls.begin(), calls.end(), what); }
	std::vector<std::string> set_os_calls() const
	{
		std::vector<std::string> r;
		for (const std::string &c : calls)
			if (c.rfind("version:", 0) == 0 || c.rfind("vendor:", 0) == 0)
				r.push_back(c);
		return r;
	}
	// Follows the next links from the boot parameters to the zero that ends the list, giving the
	// records in list order.
	std::vector<setup_data *> chain() const
	{
		std::vector<setup_data *> r;
		for (u64 p = bp.hdr.setup_data; p; p = ((setup_data *)(uintptr_t)p)->next)
			r.push_back((setup_data *)(uintptr_t)p);
		return r;
	}
};

TEST_F(Apple, RecordStrings)
{
	// The length byte 8 puts the strings at offset 8: "A", "BC", then the final zero. Number 0 is
	// treated like 1, number 3 lands on the final zero and gives an empty string, and 4 is past
	// the end.
	const u8 rec[] = { 1, 8, 0, 0, 1, 2, 3, 9, 'A', 0, 'B', 'C', 0, 0 };
	struct {
		u8 number;
		const char *want; // nullptr: none
	} cases[] = { { 0, "A" }, { 1, "A" }, { 2, "BC" }, { 3, "" }, { 4, nullptr }, { 9, nullptr } };
	for (auto &c : cases) {
		u8 field = c.number;
		const char *s = smbios_record_string(rec, &field);
		if (!c.want)
			EXPECT_EQ(s, nullptr) << int(c.number);
		else {
			ASSERT_NE(s, nullptr) << int(c.number);
			EXPECT_STREQ(s, c.want) << int(c.number);
			EXPECT_GE(s, (const char *)rec + 8); // never inside the formatted area
		}
	}
	// The field may sit in the record itself; a record without strings.
	EXPECT_STREQ(smbios_record_string(rec, rec + 5), "BC");
	// The length byte is 6 and no strings follow, only two zeros. String 1 is then empty and
	// string 2 does not exist.
	const u8 bare[] = { 1, 6, 0, 0, 1, 0, 0, 0 };
	EXPECT_STREQ(smbios_record_string(bare, bare + 4), "");
	u8 two = 2;
	EXPECT_EQ(smbios_record_string(bare, &two), nullptr);
	EXPECT_EQ(smbios_record_string(nullptr, &two), nullptr);
}

TEST_F(Apple, FindRecordThroughTheProtocolOnly)
{
	const u8 *r = find_smbios_record(1);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], 1);
	EXPECT_EQ(count("GetNext"), 1);
	// The PI specification's start value, which asks for the first matching record.
	EXPECT_EQ(smbios.handle_in, 0xfffe);
	EXPECT_EQ(smbios.type_in, 1);
	EXPECT_EQ(smbios.producer_in, 0u);
	EXPECT_EQ(find_smbios_record(17), nullptr);

	smbios.status = EFI_DEVICE_ERROR;
	EXPECT_EQ(find_smbios_record(1), nullptr);

	// SMBIOS 2 and 3 entry points as configuration tables are not read.
	static u8 ep2[32] = { '_', 'S', 'M', '_' }, ep3[24] = { '_', 'S', 'M', '3', '_' };
	const efi_guid_t g2 = EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
	const efi_guid_t g3 = EFI_GUID(0xf2fd1544, 0x9794, 0x4a2c, 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94);
	// A configuration table entry is a 16-byte GUID and an 8-byte pointer, so the second entry
	// starts at 24 and its pointer at 40.
	memcpy(f.config, &g2, 16);
	u64 a2 = (u64)(uintptr_t)ep2, a3 = (u64)(uintptr_t)ep3, n = 2;
	memcpy(f.config + 16, &a2, 8);
	memcpy(f.config + 24, &g3, 16);
	memcpy(f.config + 40, &a3, 8);
	memcpy(f.systab + EFI_ST_NR_TABLES.off64, &n, 8);
	withdraw(smbios_guid);
	calls.clear();
	EXPECT_EQ(find_smbios_record(1), nullptr);
	EXPECT_TRUE(calls.empty());
}

TEST_F(Apple, VendorMustBeExactlyApple)
{
	// clang-format off
	struct {
		const char16_t *vendor;
		bool acts;
	} cases[] = { { u"Apple", true }, { u"Apple Inc.", false }, { u"Apples", false },
		      { u"apple", false }, { u"Appl", false }, { u"", false }, { u"Other Firmware", false } };
	// clang-format on
	for (auto &c : cases) {
		wd.log.clear();
		calls.clear();
		bp = {};
		set_vendor(c.vendor);
		apple_firmware_quirks(&bp);
		// True if any protocol was looked up. Another vendor string must end the quirks before the
		// first lookup, not just before the record is added.
		bool located = std::count(wd.log.begin(), wd.log.end(), "LocateProtocol") > 0;
		EXPECT_EQ(located, c.acts) << std::string(c.vendor, c.vendor + std::char_traits<char16_t>::length(c.vendor));
		EXPECT_EQ(bp.hdr.setup_data != 0, c.acts);
		EXPECT_EQ(set_os_calls().size(), c.acts ? 2u : 0u);
	}
	EXPECT_EQ(f.console, "");
}

TEST_F(Apple, PropertiesRecordAppendedAtTheEnd)
{
	// As the head of an empty list.
	apple_firmware_quirks(&bp);
	auto c = chain();
	ASSERT_EQ(c.size(), 1u);
	EXPECT_EQ(c[0]->type, SETUP_TYPE_APPLE_PROPERTIES);
	EXPECT_EQ(c[0]->len, 300u);
	EXPECT_EQ(c[0]->next, 0u);
	for (u32 i = 0; i < 300; i++)
		ASSERT_EQ(c[0]->data[i], (u8)(i * 7 + 300)) << i;
	ASSERT_EQ(props.seen.size(), 2u);
	// The first call passes no buffer and size 0 just to learn the size; the second reads into the
	// block allocated for it.
	EXPECT_EQ(props.seen[0], std::make_pair(false, 0u));
	EXPECT_EQ(props.seen[1], std::make_pair(true, 300u));
	EXPECT_EQ(count("AllocatePool"), 1);
	// The block is not freed on success, because the setup_data list now points at it.
	EXPECT_EQ(std::count(wd.log.begin(), wd.log.end(), "FreePool"), 0);

	// Behind the last of two existing records.
	static setup_data first = {}, second = {};
	// Initialised as next, type and length. The new record has to go behind second, with both old
	// ones left in place.
	first = { (u64)(uintptr_t)&second, 3, 0 };
	second = { 0, 1, 0 };
	bp = {};
	bp.hdr.setup_data = (u64)(uintptr_t)&first;
	apple_firmware_quirks(&bp);
	c = chain();
	ASSERT_EQ(c.size(), 3u);
	EXPECT_EQ(c[0], &first);
	EXPECT_EQ(c[1], &second);
	EXPECT_EQ(c[2]->type, SETUP_TYPE_APPLE_PROPERTIES);
	EXPECT_EQ(c[2]->next, 0u);
	EXPECT_EQ(f.console, "");
}

TEST_F(Apple, PropertiesCases)
{
	// A refused allocation counts in allocs too. Growing twice with { 10, 20, 4000 } allocates 10,
	// 20 and 4000 bytes and frees the first two; the final read repeats the last size and
	// succeeds.
	struct Case {
		const char *name;
		u64 version;
		std::vector<u32> sizes;
		int pool_fail_at;
		efi_status_t fail_status;
		u32 want_len; // 0: no record
		int allocs, frees;
		const char *console;
	} cases[] = {
		{ "grows once", 0x10000, { 300, 320 }, 0, EFI_SUCCESS, 320, 2, 1, "" },
		{ "grows twice", 0x10000, { 10, 20, 4000 }, 0, EFI_SUCCESS, 4000, 3, 2, "" },
		{ "size 0", 0x10000, { 0 }, 0, EFI_SUCCESS, 0, 0, 0, "" },
		{ "version", 0x20000, { 300 }, 0, EFI_SUCCESS, 0, 0, 0, "EFI stub: ERROR: Unsupported properties proto version\r\n" },
		{ "no pool", 0x10000, { 300 }, 1, EFI_SUCCESS, 0, 1, 0, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n" },
		{ "no pool on regrowth", 0x10000, { 300, 320 }, 2, EFI_SUCCESS, 0, 2, 1, "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n" },
		{ "read fails", 0x10000, { 300 }, 0, EFI_DEVICE_ERROR, 0, 1, 1, "" },
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		bp = {};
		calls.clear();
		wd.log.clear();
		f.console.clear();
		pool_allocs = 0;
		pool_fail_at = k.pool_fail_at;
		props.version = k.version;
		props.sizes = k.sizes;
		props.fail_status = k.fail_status;
		// Must be emptied for each case, because its length picks the entry of sizes.
		props.seen.clear();
		apple_firmware_quirks(&bp);
		auto c = chain();
		if (k.want_len) {
			ASSERT_EQ(c.size(), 1u);
			EXPECT_EQ(c[0]->len, k.want_len);
			EXPECT_EQ(c[0]->data[k.want_len - 1], (u8)((k.want_len - 1) * 7 + k.want_len));
		} else {
			EXPECT_TRUE(c.empty());
		}
		EXPECT_EQ(count("AllocatePool"), k.allocs);
		EXPECT_EQ(std::count(wd.log.begin(), wd.log.end(), "FreePool"), k.frees);
		EXPECT_EQ(f.console, k.console);
		// An unknown version is refused before any function of the protocol is called, as its
		// layout could differ.
		if (k.version != 0x10000)
			EXPECT_EQ(count("GetAll"), 0);
		// Nothing here keeps set-OS from running.
		EXPECT_EQ(set_os_calls().size(), 2u);
	}

	// No properties protocol: no record, set-OS still runs.
	withdraw(props_guid);
	bp = {};
	calls.clear();
	apple_firmware_quirks(&bp);
	EXPECT_EQ(bp.hdr.setup_data, 0u);
	EXPECT_EQ(set_os_calls().size(), 2u);
}

TEST_F(Apple, SetOsForTheListedModelsOnly)
{
	const char *listed[] = { "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
				 "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4" };
	// Near misses: a listed name with more characters, with fewer, or in lower case. Only an exact
	// match counts.
	const char *unlisted[] = { "MacBookPro14,31", "MacBookPro14,", "MacBookPro14", "MacBookPro12,1",
				   "macbookpro14,3", "", "MacBookAir8,1" };
	withdraw(props_guid);
	// Runs the quirks for one product name and returns how many protocols were looked up.
	auto run = [&](const std::string &product) {
		smbios.table.clear();
		smbios.system(product);
		wd.log.clear();
		calls.clear();
		apple_firmware_quirks(&bp);
		return std::count(wd.log.begin(), wd.log.end(), "LocateProtocol");
	};
	// The vendor has to be set before the version.
	const std::vector<std::string> both = { "vendor:Apple Inc.", "version:Mac OS X 10.9" };
	for (const char *p : listed) {
		EXPECT_EQ(run(p), 3) << p; // properties, SMBIOS, set-OS
		EXPECT_EQ(set_os_calls(), both) << p;
	}
	for (const char *p : unlisted) {
		EXPECT_EQ(run(p), 2) << p; // set-OS never looked up
		EXPECT_TRUE(set_os_calls().empty()) << p;
	}
	EXPECT_EQ(f.console, "");
}

TEST_F(Apple, SetOsVersionsAndFailures)
{
	// Version 0 offers nothing, 1 only the version call, 2 and above both. A failing vendor call
	// is reported but does not stop the version call; at version 1 the vendor status has no
	// effect.
	struct Case {
		u64 version;
		efi_status_t vendor_status, version_status;
		std::vector<std::string> want;
		const char *console;
	} cases[] = {
		{ 0, EFI_SUCCESS, EFI_SUCCESS, {}, "" },
		{ 1, EFI_SUCCESS, EFI_SUCCESS, { "version:Mac OS X 10.9" }, "" },
		{ 2, EFI_SUCCESS, EFI_SUCCESS, { "vendor:Apple Inc.", "version:Mac OS X 10.9" }, "" },
		{ 7, EFI_SUCCESS, EFI_SUCCESS, { "vendor:Apple Inc.", "version:Mac OS X 10.9" }, "" },
		{ 2, EFI_UNSUPPORTED, EFI_SUCCESS, { "vendor:Apple Inc.", "version:Mac OS X 10.9" }, "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n" },
		{ 2, EFI_SUCCESS, EFI_DEVICE_ERROR, { "vendor:Apple Inc.", "version:Mac OS X 10.9" }, "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n" },
		{ 1, EFI_UNSUPPORTED, EFI_DEVICE_ERROR, { "version:Mac OS X 10.9" }, "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n" },
	};
	withdraw(props_guid);
	for (const Case &k : cases) {
		SCOPED_TRACE(k.version);
		calls.clear();
		f.console.clear();
		setos.version = k.version;
		FakeSetOs::vendor_status = k.vendor_status;
		FakeSetOs::version_status = k.version_status;
		apple_firmware_quirks(&bp);
		EXPECT_EQ(set_os_calls(), k.want);
		EXPECT_EQ(f.console, k.console);
	}
}

TEST_F(Apple, SetOsNeedsTheRecordAndTheProtocol)
{
	withdraw(props_guid);
	// No type-1 record, a product string number past the strings, no
	// SMBIOS protocol, no set-OS protocol: silently nothing.
	smbios.table.clear();
	smbios.add(0, 0, { 1, 2, 0, 0 }, { "Vendor" });
	apple_firmware_quirks(&bp);
	smbios.table.clear();
	// The product field names string 4, but the record has only two. Number 3 would still give an
	// empty string; 4 gives none.
	smbios.add(1, 1, { 1, 4, 3, 4 }, { "Apple Inc.", "MacBookPro14,3" });
	apple_firmware_quirks(&bp);
	smbios.table.clear();
	smbios.system("MacBookPro14,3");
	withdraw(smbios_guid);
	apple_firmware_quirks(&bp);
	offer(smbios_guid, &smbios);
	withdraw(set_os_guid);
	apple_firmware_quirks(&bp);
	// calls is not cleared between the four runs, so this covers all of them.
	EXPECT_TRUE(set_os_calls().empty());
	EXPECT_EQ(f.console, "");
	EXPECT_EQ(bp.hdr.setup_data, 0u);
}

/* 32-bit firmware: the properties protocol in its 32-bit layout. */
enum : u32 {
	// Not real code: a made-up 32-bit function address that hook32 recognises when the stub calls
	// it.
	FN_GET_ALL = 0x5000
};
struct Props32State {
	u8 *proto;
	u32 need = 200;
	std::vector<efi_guid_t> located;
	int get_all_calls = 0;
};
// Global, because the hook is a plain function with no context argument.
Props32State p32;

// s holds the 32-bit stack arguments of the firmware call, s[0] first. Returning true means the
// call was answered here; false leaves it to the fake firmware.
bool hook32(u32 func, const u32 *s, u32 *result)
{
	if (func == (u32)fake32::FN_BS + (u32)EFI_BS_LOCATE_PROTOCOL) {
		efi_guid_t g;
		memcpy(&g, (const void *)(uintptr_t)s[0], 16);
		p32.located.push_back(g);
		// Only the properties protocol is found; any other GUID gets a null interface and the
		// 32-bit code for not found, whose error bit is bit 31.
		bool props = !memcmp(&g, &props_guid, 16);
		u32 iface = props ? (u32)(uintptr_t)p32.proto : 0;
		// Writes four bytes, the width of a pointer under this firmware; eight would overwrite
		// what lies behind it.
		memcpy((void *)(uintptr_t)s[2], &iface, 4);
		*result = props ? 0 : 0x8000000e;
		return true;
	}
	if (func == FN_GET_ALL) {
		EXPECT_EQ(s[0], (u32)(uintptr_t)p32.proto);
		u32 *size = (u32 *)(uintptr_t)s[2];
		p32.get_all_calls++;
		// The same handshake as in the 64-bit fake: no buffer or too small a one returns the
		// needed size.
		if (!s[1] || *size < p32.need) {
			*size = p32.need;
			*result = 0x80000005;
			return true;
		}
		memset((void *)(uintptr_t)s[1], 0x5a, p32.need);
		*size = p32.need;
		*result = 0;
		return true;
	}
	return false;
}

TEST(Apple32, PropertiesOnlyNoSetOs)
{
	fake::reset_stub_state();
	fake::Firmware rec;
	fake::fw = &rec;
	firmware_is_64bit = 0;
	fake32::Firmware32 f;
	f.install();
	f.hook = hook32;
	stub_system_table = (u64)(uintptr_t)f.systab;
	static const char16_t apple[] = u"Apple";
	// Taken from the arena, since the system table holds only a 32-bit address for it.
	u8 *v = fake32::arena().alloc(sizeof(apple), 2);
	memcpy(v, apple, sizeof(apple));
	u32 va = (u32)(uintptr_t)v;
	memcpy(f.systab + EFI_ST_FW_VENDOR.off32, &va, 4);
	// version (UINTN), three unused functions, read-all at 16.
	p32 = {};
	p32.proto = fake32::arena().alloc(20, 4);
	u32 words[5] = { 0x10000, 0, 0, 0, FN_GET_ALL };
	memcpy(p32.proto, words, sizeof(words));

	// Static, so that the lambda can use it without a capture.
	static boot_params bp;
	bp = {};
	ASSERT_EQ(fake32::run_low([](void *) { apple_firmware_quirks(&bp); }, nullptr), fake::RUNNING);
	// Put back before the checks below, whose ASSERTs can leave the test early, so that later
	// tests see 64-bit firmware again.
	firmware_is_64bit = 1;

	ASSERT_NE(bp.hdr.setup_data, 0u);
	setup_data *r = (setup_data *)(uintptr_t)bp.hdr.setup_data;
	EXPECT_EQ(r->type, SETUP_TYPE_APPLE_PROPERTIES);
	EXPECT_EQ(r->len, 200u);
	EXPECT_EQ(r->next, 0u);
	EXPECT_EQ(r->data[0], 0x5a);
	EXPECT_EQ(r->data[199], 0x5a);
	// Only the properties protocol was looked up: no SMBIOS, no set-OS.
	ASSERT_EQ(p32.located.size(), 1u);
	EXPECT_EQ(memcmp(&p32.located[0], &props_guid, 16), 0);
	// One call for the size and one for the data.
	EXPECT_EQ(p32.get_all_calls, 2);
	EXPECT_EQ(f.console, "");
}

} // namespace
