// Checks on what a loader hands to the boot stage, on boot_params pages
// whose e820 table describes host buffers (physical address = host address).
#include <gtest/gtest.h>

#include <boot/bootcheck.h>
#include <boot/console.h>

#include "boot_fatal_trap.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// Tests the loader-data checks from the bottom up: first ranges and addresses against the e820
// table, then the setup_data chain and the command line, and last the messages that
// check_boot_data stops with. Params supplies a zeroed page and fills its e820 table; Chain adds a
// host buffer which that table describes, so records placed in it count as memory and can really
// be read. The chain is examined in two ways that must agree: setup_data_chain_ok names the fault,
// while walk_count follows the same links silently and shows how far a reader gets. The globals
// defined here are shared by the tests, and their values carry over from one to the next.
const u8 *boot_host_payload;
u32 compressed_payload_size;
u32 decompressed_payload_size;
extern u64 boot_check_image_size, boot_check_payload_offset;
}

namespace {

u64 addr(const void *p) { return (u64)(uintptr_t)p; }

// Owns one zeroed, page-aligned boot_params page and frees it on destruction. Fields a test does
// not set stay zero, which the checks take as absent.
struct Params {
	boot_params *bp;
	Params()
	{
		bp = static_cast<boot_params *>(aligned_alloc(4096, 4096));
		memset(bp, 0, 4096);
	}
	~Params() { free(bp); }
	void add(u64 start, u64 size, u32 type = E820_TYPE_RAM)
	{
		// The entry is built aside and copied bytewise, so its slot in the table needs no
		// particular alignment. Nothing bounds the count here; callers add only a handful of
		// entries.
		boot_e820_entry e = { start, size, (e820_type)type };
		memcpy(&bp->e820_table[bp->e820_entries++], &e, sizeof(e));
	}
};

TEST(Memory, RangesAgainstTheE820Table)
{
	Params p;
	p.add(0, 0x9fc00);
	p.add(0x9fc00, 0x400, 2); // reserved, adjoining
	p.add(0x100000, 0x1ff00000);
	p.add(0x100000000ull, 0x40000000);
	p.add(0xfffffffffffff000ull, 0x2000); // runs past 2^64
	// The column any accepts every e820 type, ram only RAM. The range 0x9fb00 + 0x200 ends at
	// 0x9fd00, past the RAM end 0x9fc00 but inside the adjoining reserved entry, so it passes the
	// first and fails the second. 0x13fffffff is the last byte of the entry that ends at
	// 0x140000000.
	struct {
		u64 start, size;
		bool any, ram;
	} cases[] = {
		{ 0x1000, 0x10, true, true },
		{ 0x9fb00, 0x200, true, false },  // RAM then reserved
		{ 0x9ff00, 0x200, false, false }, // into the hole at 0xa0000
		{ 0xa0000, 1, false, false },
		{ 0x100000, 0x1ff00000, true, true },   // exactly one entry
		{ 0x100000, 0x1ff00001, false, false }, // one byte more
		{ 0x1ffffff0, 0x20, false, false },
		{ 0x13fffffff, 1, true, true },
		{ 0x140000000, 1, false, false },
		{ 0xfffffffffffffff0ull, 0x20, false, false }, // wraps
		{ 0xfffffffffffff000ull, 0x10, false, false }, // beyond 2^52
	};
	for (auto &c : cases) {
		EXPECT_EQ(phys_range_in_memory(p.bp, c.start, c.size, false), c.any) << std::hex << c.start;
		EXPECT_EQ(phys_range_in_memory(p.bp, c.start, c.size, true), c.ram) << std::hex << c.start;
	}

	// A count beyond the table is clamped, an empty table not consulted.
	p.bp->e820_entries = 200;
	EXPECT_TRUE(phys_range_in_memory(p.bp, 0x1000, 0x10, true));
	p.bp->e820_entries = 0;
	EXPECT_TRUE(phys_range_in_memory(p.bp, 0x7f0000000ull, 0x10, true));
	// Even with no table to consult, the physical limit holds: 16 bytes starting 8 below it end 8
	// bytes too far.
	EXPECT_FALSE(phys_range_in_memory(p.bp, PHYS_ADDR_LIMIT - 8, 0x10, false));
}

TEST(Memory, AddressProblemsAreNamed)
{
	Params p;
	p.add(0x100000, 0x1000000);
	// The rows fit a 57-bit canonical rule. 0x0100000000000000 sets bit 56 without the bits above
	// it and is non-canonical; 0xff00000000000000 sets bits 56 to 63 alike, so it gets as far as
	// the physical limit. The last row starts inside the entry, but 0x10ffff8 + 16 = 0x1100008 is
	// 8 bytes past its end at 0x1100000.
	struct {
		u64 addr, size;
		const char *why;
	} cases[] = {
		{ 0x200000, 16, nullptr },
		{ 0x8000000000001000ull, 16, "non-canonical address" },
		{ 0x0100000000000000ull, 16, "non-canonical address" },
		{ 0xfffffffffffffff8ull, 16, "wraps past the end of the address space" },
		{ 0xff00000000000000ull, 16, "beyond the physical address space" },
		{ 0x7f0000000ull, 16, "outside the memory the e820 table describes" },
		{ 0x10ffff8, 16, "outside the memory the e820 table describes" },
	};
	for (auto &c : cases) {
		const char *why = phys_address_problem(p.bp, c.addr, c.size);
		EXPECT_STREQ(why, c.why) << std::hex << c.addr;
	}
}

// setup_data records in one host buffer that the e820 table describes.
struct Chain : Params {
	// Must keep its size once linked: the e820 entry and the next fields hold absolute addresses
	// into this storage.
	std::vector<u8> mem = std::vector<u8>(0x10000);
	Chain() { add(addr(mem.data()), mem.size()); }
	u64 at(u32 off) { return addr(mem.data()) + off; }
	setup_data *rec(u32 off) { return reinterpret_cast<setup_data *>(mem.data() + off); }
	// Links the records in the order given, which need not be ascending, and ends the chain with a
	// zero next. The list must not be empty, because its first offset becomes the head.
	void link(std::vector<u32> offs)
	{
		bp->hdr.setup_data = at(offs[0]);
		for (size_t i = 0; i < offs.size(); i++) {
			setup_data *r = rec(offs[i]);
			r->next = i + 1 < offs.size() ? at(offs[i + 1]) : 0;
			r->type = 0x10 + (u32)i;
			r->len = 32;
		}
	}
	u32 walk_count()
	{
		u32 n = 0;
		// Passes the number of records visited so far with each step; that index is what lets a
		// looping chain be cut.
		for (u64 a = setup_data_first(bp); a; a = setup_data_following(bp, a, ++n))
			;
		return n;
	}
};

TEST(SetupData, ChainFaults)
{
	// The index is the position at which the walk fails. In "cycle to the middle" record 2 links
	// back to 0x800, so position 3 repeats record 1. In "header at the end" only 8 bytes remain
	// after 0xfff8, too few for the 16-byte header. An oversized length condemns record 0 itself,
	// hence good is 0.
	struct {
		const char *name;
		std::vector<u32> offs;
		int damaged; // record whose next is replaced, -1 none
		u64 next;    // replacement (an offset below 0x10000 is relative)
		u32 len0;    // length of record 0 (0: keep)
		u32 index, earlier, good;
		const char *why;
	} cases[] = {
		{ "sound", { 0x100, 0x800, 0x400 }, -1, 0, 0, 0, 0, 3, nullptr },
		{ "self", { 0x100 }, 0, 0x100, 0, 1, 0, 0, "repeats" },
		{ "cycle", { 0x100, 0x800, 0x400 }, 2, 0x100, 0, 3, 0, 0, "repeats" },
		{ "cycle to the middle", { 0x100, 0x800, 0x400 }, 2, 0x800, 0, 3, 1, 0, "repeats" },
		{ "non-canonical", { 0x100, 0x800 }, 1, 0x8000000000001000ull, 0, 2, 0, 2, "non-canonical address" },
		{ "wraps", { 0x100 }, 0, 0xfffffffffffffff8ull, 0, 1, 0, 1, "wraps past the end of the address space" },
		{ "outside", { 0x100 }, 0, 0x7f0000000ull, 0, 1, 0, 1, "outside the memory the e820 table describes" },
		{ "header at the end", { 0x100 }, 0, 0xfff8, 0, 1, 0, 1, "outside the memory the e820 table describes" },
		{ "length beyond", { 0x100, 0x800 }, -1, 0, 0xffff0000u, 0, 0, 0, "outside the memory the e820 table describes" },
	};
	for (auto &c : cases) {
		Chain ch;
		ch.link(c.offs);
		// Small replacements are offsets into the buffer, whose address is known only at run time;
		// larger ones are used as absolute addresses.
		if (c.damaged >= 0)
			ch.rec(c.offs[c.damaged])->next = c.next < 0x10000 ? ch.at((u32)c.next) : c.next;
		if (c.len0)
			ch.rec(c.offs[0])->len = c.len0;
		setup_data_fault f{};
		bool ok = setup_data_chain_ok(ch.bp, &f);
		EXPECT_EQ(ok, c.why == nullptr) << c.name;
		if (c.why) {
			EXPECT_STREQ(f.why, c.why) << c.name;
			EXPECT_EQ(f.index, c.index) << c.name;
			EXPECT_EQ(f.repeats, !strcmp(c.why, "repeats")) << c.name;
			if (!strcmp(c.why, "repeats"))
				EXPECT_EQ(f.earlier, c.earlier) << c.name;
		}
		// The quiet walk stops at the first record it cannot read; a loop
		// is cut by the record bound.
		u32 n = ch.walk_count();
		// The sound case has a null why, so an empty string stands in before strcmp sees it.
		if (!strcmp(c.why ? c.why : "", "repeats"))
			EXPECT_EQ(n, SETUP_DATA_MAX_RECORDS) << c.name;
		else
			EXPECT_EQ(n, c.good) << c.name;
	}
}

TEST(SetupData, LongChainIsCut)
{
	Chain ch;
	std::vector<u32> offs;
	// Each record takes 16 bytes of header plus 32 of data, so a stride of 48 packs them without
	// overlap. With the limit of 256, 260 records fill 12480 bytes, well inside the 64 KiB buffer,
	// so length is the only fault.
	for (u32 i = 0; i < SETUP_DATA_MAX_RECORDS + 4; i++)
		offs.push_back(i * 48);
	ch.link(offs);
	setup_data_fault f{};
	EXPECT_FALSE(setup_data_chain_ok(ch.bp, &f));
	EXPECT_EQ(f.index, SETUP_DATA_MAX_RECORDS);
	EXPECT_STREQ(f.why, "chain longer than 256 records");
	EXPECT_EQ(ch.walk_count(), SETUP_DATA_MAX_RECORDS);
}

TEST(CommandLine, UsableOnlyInMemory)
{
	Chain ch;
	ch.bp->hdr.cmd_line_ptr = 0;
	EXPECT_EQ(usable_cmd_line_address(ch.bp), 0u);
	u64 good = ch.at(0x2000);
	ch.bp->hdr.cmd_line_ptr = (u32)good;
	ch.bp->ext_cmd_line_ptr = (u32)(good >> 32);
	EXPECT_EQ(usable_cmd_line_address(ch.bp), good);
	// The third address is the first byte after the buffer, which pins the end of the e820 entry
	// as exclusive. Zero is the answer for an unusable address just as for an absent one.
	for (u64 bad : { (u64)0x7f0000000ull, (u64)0x8000000000001000ull, ch.at(0) + 0x10000 }) {
		ch.bp->hdr.cmd_line_ptr = (u32)bad;
		ch.bp->ext_cmd_line_ptr = (u32)(bad >> 32);
		EXPECT_EQ(usable_cmd_line_address(ch.bp), 0u) << std::hex << bad;
	}
}

// The messages boot_stage_main stops with once the consoles are up.
std::string stop_message(const boot_params *bp, u64 output = 0)
{
	// Stays empty unless a fatal stop fills it.
	std::string msg;
	if (!boot_catch_fatal([&] { check_boot_data(bp, output); }, &msg))
		return "";
	return msg;
}

TEST(Report, NamesTheDamagedField)
{
	Chain ch;
	EXPECT_EQ(stop_message(ch.bp), "");

	ch.link({ 0x100, 0x800 });
	ch.rec(0x800)->next = ch.at(0x800);
	EXPECT_EQ(
		stop_message(ch.bp),
		"setup_data record 1 at 0x" + [&] {
			char b[32];
			snprintf(b, sizeof(b), "%llx", (unsigned long long)ch.at(0x800));
			return std::string(b);
		}() + ": next points at itself");
	ch.rec(0x800)->next = ch.at(0x100);
	// Only the tail is compared, since the start of the message carries a run-time address.
	EXPECT_NE(stop_message(ch.bp).find(": repeats record 0 (the chain loops)"), std::string::npos);
	ch.rec(0x800)->next = 0x8000000000001000ull;
	EXPECT_EQ(stop_message(ch.bp), "setup_data record 2 at 0x8000000000001000: non-canonical address");
	ch.bp->hdr.setup_data = 0;

	// The command line must end (NUL) before memory does.
	u64 cl = ch.at(0x10000 - 8);
	// The string starts 8 bytes before the end of the described memory and fills all of them,
	// leaving no room for a terminator. Overwriting the last byte with NUL makes it 7 characters
	// long and acceptable.
	memset(ch.mem.data() + 0x10000 - 8, 'a', 8);
	ch.bp->hdr.cmd_line_ptr = (u32)cl;
	ch.bp->ext_cmd_line_ptr = (u32)(cl >> 32);
	EXPECT_NE(stop_message(ch.bp).find(": runs past the end of memory at 0x"), std::string::npos);
	ch.mem[0x10000 - 1] = 0;
	EXPECT_EQ(stop_message(ch.bp), "");
	ch.bp->hdr.cmd_line_ptr = 0x7f000000;
	ch.bp->ext_cmd_line_ptr = 0;
	EXPECT_EQ(stop_message(ch.bp), "Command line at 0x7f000000: outside the memory the e820 table describes");
	ch.bp->hdr.cmd_line_ptr = 0;

	// The initrd range.
	ch.bp->hdr.ramdisk_image = 0x7f000000;
	ch.bp->hdr.ramdisk_size = 0x100000;
	EXPECT_EQ(stop_message(ch.bp), "initrd [0x7f000000, +0x100000): outside the memory the e820 table describes");
	// The address still points outside memory here; a zero size alone makes the check pass over
	// it.
	ch.bp->hdr.ramdisk_size = 0;
	EXPECT_EQ(stop_message(ch.bp), "") << "no initrd: the address alone is not used";

	// Firmware-table pointers a loader passed on.
	ch.bp->acpi_rsdp_addr = 0x344ffe83c8ac5639ull;
	EXPECT_EQ(stop_message(ch.bp), "ACPI RSDP address 0x344ffe83c8ac5639: non-canonical address");
	ch.bp->acpi_rsdp_addr = ch.at(0x3000);
	EXPECT_EQ(stop_message(ch.bp), "");
	ch.bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
	ch.bp->efi_info.efi_systab = 0x7f000000;
	EXPECT_EQ(stop_message(ch.bp),
		  "EFI system table at 0x7f000000: outside the memory the e820 table describes");
	// The bad table address stays in place, so the empty result shows that the signature decides
	// whether it is looked at.
	ch.bp->efi_info.efi_loader_signature = 0;
	EXPECT_EQ(stop_message(ch.bp), "") << "no EFI loader: the field is not used";
}

TEST(Report, HeaderValuesOnlyWhenTheEntriesFlaggedThem)
{
	Params p;
	p.add(0x100000, 0x1ff00000);
	boot_check_image_size = 0x9e000;
	p.bp->hdr.kernel_alignment = 0x200000;
	p.bp->hdr.init_size = 0x6f9008;
	boot_header_fault = 0;
	EXPECT_EQ(stop_message(p.bp, 0x1000000), "") << "the entries placed the copy: nothing to say";

	boot_header_fault = 1;
	// Each row breaks one rule and keeps to those tested before it. A zero alignment counts as not
	// a power of two, and 0x1000 is a multiple of 4 KiB but below the image size 0x9e000 set
	// above.
	struct {
		u32 align, init_size;
		const char *msg;
	} cases[] = {
		{ 0x300000, 0x6f9000, "Setup header: kernel_alignment 0x300000 is not a power of two" },
		{ 0, 0x6f9000, "Setup header: kernel_alignment 0x0 is not a power of two" },
		{ 0x200000, 0x6f9008, "Setup header: init_size 0x6f9008 is not a multiple of 4 KiB" },
		{ 0x200000, 0x1000, "Setup header: init_size 0x1000 is smaller than the image (0x9e000)" },
		{ 0x200000, 0x40000000,
		  "Setup header: init_size 0x40000000: buffer [0x1000000, 0x41000000) is not in RAM" },
	};
	for (auto &c : cases) {
		p.bp->hdr.kernel_alignment = c.align;
		p.bp->hdr.init_size = c.init_size;
		EXPECT_EQ(stop_message(p.bp, 0x1000000), c.msg);
	}
	// The flag is a global; left set, it would have header values judged in later tests as well.
	boot_header_fault = 0;
}

TEST(Report, PayloadFieldsThatDoNotDescribeTheImageOnlyWarn)
{
	Params p;
	boot_check_payload_offset = 0x484;
	compressed_payload_size = 0x964d;
	p.bp->hdr.payload_offset = 0x484;
	p.bp->hdr.payload_length = 0x964d;
	EXPECT_EQ(stop_message(p.bp), "");
	p.bp->hdr.payload_length = 0x964e;
	EXPECT_EQ(stop_message(p.bp), "") << "a warning, not a stop";
}

} // namespace
