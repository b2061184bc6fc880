// RSDP discovery and the SRAT walk over hand-built ACPI tables.
#include "fakes.h"

#include <gtest/gtest.h>

namespace {

constexpr u64 M = 0x100000, G = 0x40000000;

// Builds a 36-byte RSDP in fake low memory. good and good_ext spoil one checksum each, so a test
// can break the 20-byte sum or the 36-byte sum on its own.
void put_rsdp(u64 pa, u8 revision, u32 rsdt, u64 xsdt, bool good = true, bool good_ext = true)
{
	u8 *p = fake::low(pa);
	memset(p, 0, 36);
	memcpy(p, "RSD PTR ", 8);
	p[15] = revision;
	memcpy(p + 16, &rsdt, 4);
	u32 len = 36;
	memcpy(p + 20, &len, 4);
	memcpy(p + 24, &xsdt, 8);
	u8 sum = 0;
	for (int i = 0; i < 20; i++)
		sum += p[i];
	// Byte 8 is still zero while the first 20 bytes are summed, so storing the negated sum makes
	// them add up to 0 modulo 256; with good false they add up to 1.
	p[8] = (u8)(-sum + (good ? 0 : 1));
	// The second sum covers byte 8, so it has to be taken after that byte is stored. A record with
	// a spoiled first checksum therefore still has a correct extended one.
	sum = 0;
	for (int i = 0; i < 36; i++)
		sum += p[i];
	p[32] = (u8)(-sum + (good_ext ? 0 : 1));
}

// The functions under test take no arguments: they find their input through pg.bp and fake low
// memory. Each test therefore starts from fake::reset() and pg.use(), and only then plants its
// tables.
struct Rsdp : ::testing::Test {
	fake::page pg;
	void SetUp() override
	{
		fake::reset();
		pg.use();
	}
};

TEST_F(Rsdp, PresetAddressWinsWithoutReadingAnything)
{
	pg.bp.acpi_rsdp_addr = 0x12345000;
	pg.bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE; // no systab: would be fatal
	EXPECT_EQ(find_acpi_rsdp(), 0x12345000u);
}

TEST_F(Rsdp, BiosScan)
{
	// EBDA at 0x9fc00 holds one; the F-segment another.
	u16 seg = 0x9fc0;
	// The word at 0x40e is a real-mode segment, so 0x9fc0 means address 0x9fc00 and the record at
	// 0x9fc40 lies 0x40 bytes into the EBDA. It must win over the valid one at 0xf5a60.
	memcpy(fake::low(0x40e), &seg, 2);
	put_rsdp(0x9fc40, 0, 0x1000, 0);
	put_rsdp(0xf5a60, 0, 0x1000, 0);
	EXPECT_EQ(find_acpi_rsdp(), 0x9fc40u);

	// A segment of 0x40 or below is not an EBDA.
	seg = 0x40;
	// Taken as a segment, 0x40 would point at 0x400, where a valid RSDP is planted next. Getting
	// 0xf5a60 back shows that the area was not searched.
	memcpy(fake::low(0x40e), &seg, 2);
	put_rsdp(0x400, 0, 0x1000, 0);
	EXPECT_EQ(find_acpi_rsdp(), 0xf5a60u);

	// Bad checksums are skipped and the scan goes on 16 bytes later.
	put_rsdp(0xe0000, 0, 0x1000, 0, false);
	// This overwrites the tail of the 36-byte record at 0xe0000, including bytes 16 to 19 of its
	// first checksum range. The sum there goes from 1 to 1 - 0x10 + 0x09 = 0xfa, still not zero,
	// so that record stays invalid.
	put_rsdp(0xe0010, 2, 0x1000, 0x2000, true, false);
	put_rsdp(0xe0040, 2, 0x1000, 0x2000);
	EXPECT_EQ(find_acpi_rsdp(), 0xe0040u);

	// Misaligned candidates are never seen.
	memset(fake::low(0xe0000), 0, 0x100);
	// The valid records left at 0xe0040 and 0xf5a60 must both go, or the scan would find one of
	// them and the misaligned record would prove nothing.
	memset(fake::low(0xf5a60), 0, 0x40);
	put_rsdp(0xe0008, 0, 0x1000, 0);
	EXPECT_EQ(find_acpi_rsdp(), 0u);
}

struct EfiSystab {
	std::vector<u8> systab = std::vector<u8>(128);
	std::vector<u8> config;
	void add(const u8 *guid, u64 table)
	{
		size_t o = config.size();
		config.resize(o + 24);
		memcpy(&config[o], guid, 16);
		memcpy(&config[o + 16], &table, 8);
	}
	// Call this after the last add(): it stores the entry count and the address of config's
	// buffer, which a later resize can move. The object must also outlive the lookup, since the
	// boot page holds only its address.
	void install(fake::page &pg)
	{
		u32 n = (u32)(config.size() / 24);
		u64 c = config.empty() ? 0 : fake::pa(config.data());
		memcpy(&systab[104], &n, 4);
		memcpy(&systab[112], &c, 8);
		u64 a = fake::pa(systab.data());
		pg.bp.efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
		pg.bp.efi_info.efi_systab = (u32)a;
		pg.bp.efi_info.efi_systab_hi = (u32)(a >> 32);
	}
};

TEST_F(Rsdp, EfiConfigurationTable)
{
	static const u8 other[16] = { 1, 2, 3 };
	// A valid RSDP in the BIOS area makes the two sources tell apart: any 0x7fe1xxxx result came
	// from the EFI table, and 0xf0000 came from the scan.
	put_rsdp(0xf0000, 0, 0x1000, 0);

	EfiSystab t1;
	t1.add(other, 0x111);
	t1.add(efi_acpi_10_table_guid, 0x7fe14000);
	t1.install(pg);
	EXPECT_EQ(find_acpi_rsdp(), 0x7fe14000u);

	EfiSystab t2;
	// The ACPI 1.0 entry comes first and the 2.0 entry must still win, so the lookup cannot simply
	// stop at the first ACPI GUID.
	t2.add(efi_acpi_10_table_guid, 0x7fe14000);
	t2.add(efi_acpi_20_table_guid, 0x7fe15000);
	t2.install(pg);
	EXPECT_EQ(find_acpi_rsdp(), 0x7fe15000u);

	EfiSystab t3;
	t3.add(other, 0x111);
	t3.install(pg);
	EXPECT_EQ(find_acpi_rsdp(), 0xf0000u); // falls back to the scan
}

TEST_F(Rsdp, EfiAdvertisedButTablesMissingIsFatal)
{
	pg.bp.efi_info.efi_loader_signature = EFI32_LOADER_SIGNATURE;
	EXPECT_EQ(fake::catch_fatal([] { find_acpi_rsdp(); }),
		  "EFI support advertised, but unable to locate system table.");

	EfiSystab t;
	t.install(pg); // configuration table address 0
	EXPECT_EQ(fake::catch_fatal([] { find_acpi_rsdp(); }), "EFI config table not found.");
}

// ---- SRAT ----

struct Tables {
	// Growing the outer vector moves the inner ones but keeps their heap buffers, so pointers
	// returned by table() stay valid while this object lives.
	std::vector<std::vector<u8>> store;
	u8 *table(const char sig[4], u32 len)
	{
		// The 64 spare bytes lie beyond the declared length. make_srat() relies on them when trim
		// makes the declared length smaller than what it writes.
		store.emplace_back(len + 64, 0);
		u8 *p = store.back().data();
		memcpy(p, sig, 4);
		memcpy(p + 4, &len, 4);
		return p;
	}
	u8 *root(bool x, std::vector<u64> entries)
	{
		// An XSDT entry takes 8 bytes and an RSDT entry 4; for the latter only the low half of
		// each u64 is copied, so the address must fit 32 bits.
		u32 es = x ? 8 : 4;
		u8 *p = table(x ? "XSDT" : "RSDT", 36 + es * (u32)entries.size());
		for (size_t i = 0; i < entries.size(); i++)
			memcpy(p + 36 + es * i, &entries[i], es);
		return p;
	}
};

struct Sub {
	u8 type, len;
	u64 base, size;
	u32 flags;
};

// A len of 0 is stored as 0 but still takes up 40 bytes here. trim lowers only the length in the
// header: two 40-byte entries with trim 8 declare 120 bytes, while the second entry spans 88 to
// 128 and so crosses the end.
u8 *make_srat(Tables &t, const std::vector<Sub> &subs, int trim = 0)
{
	u32 len = 48;
	for (auto &s : subs)
		len += s.len ? s.len : 40;
	u8 *p = t.table("SRAT", len - trim);
	u8 *q = p + 48;
	for (auto &s : subs) {
		q[0] = s.type;
		q[1] = s.len;
		// The flags end at byte 32, so a shorter entry gets only its type and length and cannot
		// spill into the next one.
		if (s.type == 1 && s.len >= 32) {
			memcpy(q + 8, &s.base, 8);
			memcpy(q + 16, &s.size, 8);
			memcpy(q + 28, &s.flags, 4);
		}
		q += s.len ? s.len : 40;
	}
	return p;
}

struct Srat : Rsdp {
	Tables t;
	// The RSDP lives in low memory; tables at host addresses, so the RSDT
	// (32-bit entries) is given low-memory copies where needed.
	void rsdp_to(u64 rsdt_low, u8 *xsdt, u8 revision = 2)
	{
		put_rsdp(0xf0000, revision, (u32)rsdt_low, fake::pa(xsdt));
		pg.bp.acpi_rsdp_addr = 0xf0000;
	}
	std::vector<phys_range> regions(int n)
	{
		// A negative count would put the end iterator before the beginning, so it is treated as
		// empty.
		return std::vector<phys_range>(immovable_regions, immovable_regions + std::max(n, 0));
	}
};

TEST_F(Srat, MemoryAffinityWalk)
{
	// Flag value 2 marks memory as hot-pluggable and drops the region, while value 1 keeps it. A
	// zero-length entry discards even the regions already gathered, whereas a short or overrunning
	// one loses only itself.
	const struct {
		const char *name;
		std::vector<Sub> subs;
		int trim;
		std::vector<phys_range> want;
		int want_count;
	} cases[] = {
		{ "plain", { { 0, 16 }, { 1, 40, 0, G, 0 }, { 1, 40, G, 3 * G, 0 } }, 0, { { 0, G }, { G, 3 * G } }, 2 },
		{ "hotplug and empty skipped", { { 1, 40, 0, G, 2 }, { 1, 40, G, 0, 0 }, { 1, 40, 4 * G, G, 1 } }, 0, { { 4 * G, G } }, 1 },
		{ "zero length ignores the SRAT", { { 1, 40, 0, G, 0 }, { 3, 0 } }, 0, {}, 0 },
		{ "short memory entry skipped", { { 1, 24, 0, G, 0 }, { 1, 40, 2 * G, G, 0 } }, 0, { { 2 * G, G } }, 1 },
		{ "entry past the table skipped", { { 1, 40, 0, G, 0 }, { 1, 40, 2 * G, G, 0 } }, 8, { { 0, G } }, 1 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The array is global, so regions from the previous case would otherwise still be there to
		// compare against.
		memset(immovable_regions, 0, sizeof(immovable_regions));
		u8 *srat = make_srat(t, c.subs, c.trim);
		// The null entry and the APIC table come before the SRAT, so the search has to step over
		// both.
		rsdp_to(0, t.root(true, { 0, fake::pa(t.table("APIC", 44)), fake::pa(srat) }));
		int n = collect_immovable_regions();
		EXPECT_EQ(n, c.want_count);
		EXPECT_EQ(regions(n), c.want);
	}
}

TEST_F(Srat, RegionLimit)
{
	// 2047 regions are accepted in full, but one more gives 0 rather than a truncated list. The
	// extra hot-pluggable entry would push the first case over the limit if it were counted.
	for (int count : { 2047, 2048 }) {
		SCOPED_TRACE(count);
		std::vector<Sub> subs;
		subs.push_back({ 1, 40, 0, M, 2 }); // hot-pluggable: not counted
		for (int i = 0; i < count; i++)
			subs.push_back({ 1, 40, (u64)i * G, M, 0 });
		rsdp_to(0, t.root(true, { fake::pa(make_srat(t, subs)) }));
		EXPECT_EQ(collect_immovable_regions(), count == 2048 ? 0 : 2047);
	}
}

TEST_F(Srat, RootTableChoiceAndOptions)
{
	// The XSDT leads to one region and the RSDT to two, so the returned count tells which root
	// table was used.
	u8 *srat_x = make_srat(t, { { 1, 40, 0, G, 0 } });
	u8 *xsdt = t.root(true, { fake::pa(srat_x) });
	// RSDT and its SRAT in low memory (32-bit addresses).
	u8 *srat_r_host = make_srat(t, { { 1, 40, 8 * G, G, 0 }, { 1, 40, 10 * G, G, 0 } });
	memcpy(fake::low(0x10000), srat_r_host, 48 + 80);
	u8 *rsdt = fake::low(0x20000);
	memcpy(rsdt, "RSDT", 4);
	u32 len = 40, e = 0x10000;
	memcpy(rsdt + 4, &len, 4);
	memcpy(rsdt + 36, &e, 4);

	rsdp_to(0x20000, xsdt);
	EXPECT_EQ(collect_immovable_regions(), 1);

	pg.cmdline("acpi=rsdt");
	EXPECT_EQ(collect_immovable_regions(), 2);
	pg.cmdline("acpi=off");
	EXPECT_EQ(collect_immovable_regions(), 0);
	// The option value has to match as a whole: "offx" neither disables ACPI nor selects the RSDT,
	// so the XSDT's count of 1 returns.
	pg.cmdline("acpi=offx");
	EXPECT_EQ(collect_immovable_regions(), 1);

	pg.cmdline("");
	rsdp_to(0x20000, xsdt, 1); // ACPI 1.0: RSDT whatever the XSDT says
	EXPECT_EQ(collect_immovable_regions(), 2);
	rsdp_to(0x20000, nullptr);
	EXPECT_EQ(collect_immovable_regions(), 2);

	// "acpi_rsdp=" replaces the stored pointer (hex, not validated).
	put_rsdp(0xe0000, 2, 0x20000, fake::pa(xsdt));
	// Valid RSDPs lie at 0xe0000 and 0xf0000, yet a zero pointer gives no regions:
	// collect_immovable_regions() does not fall back to the BIOS scan.
	pg.bp.acpi_rsdp_addr = 0;
	EXPECT_EQ(collect_immovable_regions(), 0);
	pg.cmdline("acpi_rsdp=0xe0000");
	EXPECT_EQ(collect_immovable_regions(), 1);
	pg.cmdline("acpi_rsdp=e0000");
	EXPECT_EQ(collect_immovable_regions(), 1);
	pg.cmdline("acpi_rsdp=zz");
	EXPECT_EQ(collect_immovable_regions(), 0);

	// A root table too short for one entry is not read.
	pg.cmdline("");
	pg.bp.acpi_rsdp_addr = 0xf0000;
	// The header takes 36 bytes and one RSDT entry 4, so 39 is one byte short of a single entry.
	len = 39;
	memcpy(rsdt + 4, &len, 4);
	pg.cmdline("acpi=rsdt");
	EXPECT_EQ(collect_immovable_regions(), 0);
}

// Pointers that cannot be memory (non-canonical, wrapping) are never
// followed: the table behind them counts as absent.
TEST_F(Srat, UnreadablePointersAreTakenAsAbsent)
{
	u8 *srat = make_srat(t, { { 1, 40, 0, G, 0 } });
	// The first address has bit 63 set without the bits below it; the second wraps past 2^64 once
	// a table header's length is added.
	const u64 bad[] = { 0x8000000000001000ull, 0xfffffffffffffff0ull };
	for (u64 p : bad) {
		SCOPED_TRACE(p);
		put_rsdp(0xf0000, 2, 0, p); // the root table
		pg.bp.acpi_rsdp_addr = 0xf0000;
		EXPECT_EQ(collect_immovable_regions(), 0);
		// A bad entry is passed over and the walk goes on to the good SRAT after it.
		rsdp_to(0, t.root(true, { p, fake::pa(srat) })); // a root entry
		EXPECT_EQ(collect_immovable_regions(), 1);
	}
}

TEST_F(Srat, ImmovableRegionsConfinePlacement)
{
	// The e820 table offers 4 GiB, but the SRAT marks everything above 1 GiB hot-pluggable, so
	// only the first GiB may be chosen.
	u8 *srat = make_srat(t, { { 1, 40, 0, G, 0 }, { 1, 40, G, 3 * G, 2 } });
	rsdp_to(0, t.root(true, { fake::pa(srat) }));
	pg.bp.hdr.init_size = 0x3c7e000;
	pg.e820({ { 0, 4 * G, 1 } });
	fake::s.tsc = true;
	u64 out = 16 * M, virt = 16 * M;
	for (int i = 0; i < 50; i++) {
		fake::s.tsc_value = i * 0x1234567ull;
		// The slot totals are globals that outlive a call, so each round clears them before trying
		// another TSC value.
		slot_area_count = 0;
		slot_total = 0;
		out = 16 * M;
		choose_kernel_location(16 * M + 0x2e5f2cc, 0, &out, 0x3c00000, &virt);
		ASSERT_LE(out + 0x3c00000, G);
	}
}

} // namespace
