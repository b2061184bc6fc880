// Console conversion, leveled printing, load options to command line, the
// stub's option parser and the e820 conversion.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "fake_firmware.h"

using namespace fake;

namespace {

struct Text : ::testing::Test {
	Firmware f;
	void SetUp() override
	{
		reset_stub_state();
		install(f);
		// No entry point runs in these tests, so the system table that console output goes through
		// is set by hand.
		stub_system_table = f.systab_addr();
	}
};

TEST_F(Text, Utf8ToUtf16)
{
	// A newline gains a carriage return even when one is already there, hence the doubled one in
	// the second case. Bytes that form no valid UTF-8 come out one unit each. U+1F600 becomes a
	// surrogate pair: less 0x10000 it is 0xf600, whose upper bits give 0xd83d and whose low ten
	// bits give 0xde00.
	struct Case {
		const char *in;
		std::vector<u16> out;
	} cases[] = {
		{ "a\nb", { 'a', '\r', '\n', 'b' } },
		{ "a\r\nb", { 'a', '\r', '\r', '\n', 'b' } },
		{ "\xe2\x82\xac", { 0x20ac } },
		{ "\xf0\x9f\x98\x80", { 0xd83d, 0xde00 } },
		{ "\xc0\x80", { 0xc0, 0x80 } },
		{ "\xed\xa0\x80", { 0xed, 0xa0, 0x80 } },
		{ "\xff", { 0xff } },
		{ "\xe2\x82", { 0xe2, 0x82 } },
		{ "\xf4\x90\x80\x80", { 0xf4, 0x90, 0x80, 0x80 } }, // above 0x10FFFF
		{ "\xe0\x80\xaf", { 0xe0, 0x80, 0xaf } },           // overlong 3-byte
		{ "", {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.in);
		f.console_units.clear();
		f.output_chunks.clear();
		console_puts_utf8(c.in);
		EXPECT_EQ(f.console_units, c.out);
		// An empty string must not reach the firmware at all; the other short strings go out in
		// one call.
		EXPECT_EQ(f.output_chunks.size(), c.out.empty() ? 0u : 1u);
	}

	f.output_chunks.clear();
	std::string letters(300, 'x');
	console_puts_utf8(letters.c_str());
	// Long text is split into calls of at most 126 units: 126 + 126 + 48 = 300.
	EXPECT_EQ(f.output_chunks, (std::vector<size_t>{ 126, 126, 48 }));
}

TEST_F(Text, LevelsAndThresholds)
{
	// A message shows when its level is below the threshold, so at 4 errors pass and warnings do
	// not. Text without a level passes at 0 but not at -1, and gets no "EFI stub: " prefix. In the
	// last case "9" is no level, so the marker is printed as ordinary text.
	struct Case {
		s32 threshold;
		const char *fmt;
		const char *shown; // nullptr: suppressed, result 0
	} cases[] = {
		{ 7, STUB_ERR "ERROR: e\n", "EFI stub: ERROR: e\r\n" },
		{ 7, STUB_WARN "WARNING: w\n", "EFI stub: WARNING: w\r\n" },
		{ 7, STUB_INFO "i\n", "EFI stub: i\r\n" },
		{ 7, STUB_DEBUG "DEBUG: d\n", nullptr },
		{ 10, STUB_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n" },
		{ 4, STUB_WARN "WARNING: w\n", nullptr },
		{ 4, STUB_INFO "i\n", nullptr },
		{ 4, STUB_ERR "ERROR: e\n", "EFI stub: ERROR: e\r\n" },
		{ 0, "plain\n", "plain\r\n" },
		{ -1, "plain\n", nullptr },
		{ 7, STUB_CONT "more\n", "more\r\n" },
		{ 7, "\x01"
		     "9x",
		  "\x01"
		  "9x" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fmt);
		stub_loglevel = c.threshold;
		f.console.clear();
		int r = stub_printk("%s", "");
		(void)r;
		f.console.clear();
		r = stub_printk(c.fmt);
		if (c.shown) {
			EXPECT_EQ(f.console, c.shown);
		} else {
			EXPECT_EQ(f.console, "");
			EXPECT_EQ(r, 0);
		}
	}

	stub_loglevel = 7;
	// 255 characters is the longest message that goes out whole. One more keeps the first 255,
	// adds the notice and returns -1 instead of a length.
	std::string s255(255, 'a'), s256(256, 'b');
	f.console.clear();
	EXPECT_EQ(stub_printk("%s", s255.c_str()), 255);
	EXPECT_EQ(f.console, s255);
	f.console.clear();
	EXPECT_EQ(stub_printk("%s", s256.c_str()), -1);
	EXPECT_EQ(f.console, std::string(255, 'b') + "[Message truncated]\r\n");
}

std::string cmdline_of(Firmware &f, const std::u16string &opts, int *len = nullptr)
{
	f.load_options = opts;
	install(f);
	// Starting at -1 makes a length that was not written visible to the caller.
	int n = -1;
	char *s = convert_load_options_to_cmdline((u64)(uintptr_t)f.loaded_image, &n);
	if (len)
		*len = n;
	// A null result becomes a visible text, so that it cannot pass for an empty command line.
	return s ? std::string(s) : std::string("<null>");
}

TEST_F(Text, LoadOptionsToCommandLine)
{
	// The first newline ends the command line.
	EXPECT_EQ(cmdline_of(f, u"quiet nokaslr\nmore words"), "quiet nokaslr");
	EXPECT_EQ(cmdline_of(f, u""), "");
	int n = 0;
	EXPECT_EQ(cmdline_of(f, u"a\xd800", &n), "a"); // high surrogate at the end dropped, not counted
	// The length includes the terminating NUL: one for "a" and one for the NUL.
	EXPECT_EQ(n, 2);
	EXPECT_EQ(cmdline_of(f, u"a\xd800z"), "a\xef\xbf\xbdz"); // lone surrogate: U+FFFD
	EXPECT_EQ(cmdline_of(f, u"\xd83d\xde00"), "\xf0\x9f\x98\x80");
	EXPECT_EQ(cmdline_of(f, u"\x00e9"), "\xc3\xa9");
	EXPECT_EQ(cmdline_of(f, u"\x07ff\x0800"), "\xdf\xbf\xe0\xa0\x80"); // last two-byte, first three-byte

	// Too long: cut at the last unquoted white space before byte 2048.
	std::u16string s(3000, u'a');
	s[2040] = u' ';
	f.console.clear();
	int len = 0;
	EXPECT_EQ(cmdline_of(f, s, &len), std::string(2040, 'a'));
	// The 2040 characters before the blank plus the NUL.
	EXPECT_EQ(len, 2041);
	EXPECT_NE(f.console.find("EFI stub: ERROR: Command line is too long: truncated to 2040 bytes"), std::string::npos);

	std::u16string nospace(3000, u'b');
	// Without white space there is nowhere to cut, so nothing is kept rather than half an option.
	EXPECT_EQ(cmdline_of(f, nospace), "");

	std::u16string quoted = u"x=\"" + std::u16string(2100, u'q') + u" w\"";
	quoted[500] = u' ';
	EXPECT_EQ(cmdline_of(f, quoted), ""); // spaces inside quotes are no cut point

	// 2047 bytes and the NUL fill the 2048 exactly, so nothing is cut.
	std::u16string exact(2047, u'c');
	EXPECT_EQ(cmdline_of(f, exact).size(), 2047u);
}

// Builds a load option record: attributes, length of the device path, description with its NUL,
// two path nodes, then the optional data. It is returned as 16-bit units so that it can be passed
// off as load options.
std::u16string load_option_record(u32 attributes, const std::u16string &desc, const std::u16string &optional)
{
	std::string b;
	auto put = [&](const void *p, size_t n) { b.append((const char *)p, n); };
	put(&attributes, 4);
	// This counts the bytes of the path nodes alone; the description and the optional data are not
	// part of it.
	u16 fpl = 4 + 4; // one node + end node
	put(&fpl, 2);
	put(desc.c_str(), (desc.size() + 1) * 2);
	u8 node[4] = { 4, 4, 4, 0 };
	put(node, 4);
	u8 end[4] = { 0x7f, 0xff, 4, 0 };
	put(end, 4);
	put(optional.data(), optional.size() * 2);
	// The size is rounded up to whole units. The parts written above all have even sizes, so no
	// padding byte is added here.
	std::u16string r((b.size() + 1) / 2, 0);
	memcpy(r.data(), b.data(), b.size());
	return r;
}

TEST_F(Text, LoadOptionQuirk)
{
	std::u16string rec = load_option_record(1, u"Boot entry", u"opt=12345");
	f.console.clear();
	EXPECT_EQ(cmdline_of(f, rec), "opt=12345");
	EXPECT_NE(f.console.find("WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor"),
		  std::string::npos);
	EXPECT_NE(f.console.find("WARNING: [Firmware Bug]: Using OptionalData as a workaround"), std::string::npos);
	f.console.clear();
	EXPECT_EQ(cmdline_of(f, rec), "opt=12345");
	EXPECT_EQ(f.console, ""); // once only

	// LOAD_OPTION_FORCE_RECONNECT is outside the accepted attributes.
	std::u16string forced = load_option_record(2, u"Boot entry", u"opt");
	u64 p = (u64)(uintptr_t)forced.data();
	u32 size = (u32)forced.size() * 2;
	// Called directly, so that both the pointer and the size can be seen to stay as they were.
	apply_load_option_quirk(&p, &size);
	EXPECT_EQ(p, (u64)(uintptr_t)forced.data());
	EXPECT_EQ(size, forced.size() * 2);
}

// What apply_load_option_quirk takes for a whole EFI_LOAD_OPTION record;
// anything else leaves the options as they are.
TEST_F(Text, LoadOptionRecordRules)
{
	const std::vector<u8> node = { 4, 4, 4, 0 }, end = { 0x7f, 0xff, 4, 0 };
	// Each rejected case breaks one rule of the record: the attribute bits, the exact length of
	// the path, nodes of at least 4 bytes, or an end node that lies wholly inside the announced
	// size.
	struct Case {
		const char *what;
		u32 attributes;
		int path_len_delta; // FilePathListLength minus the bytes of the nodes
		std::vector<std::vector<u8>> nodes;
		size_t optional_units;
		int size_delta; // announced size minus the record's bytes; above 0 the size itself
		bool recognised;
	} cases[] = {
		{ "one node and the end node", 1, 0, { node, end }, 3, 0, true },
		{ "every accepted attribute", 0x1f09, 0, { node, end }, 3, 0, true },
		{ "attribute 0x4", 0x4, 0, { node, end }, 3, 0, false },
		{ "attribute 0x2000", 0x2001, 0, { node, end }, 3, 0, false },
		{ "attribute 0x80000000", 0x80000001, 0, { node, end }, 3, 0, false },
		{ "path length 4 beyond the nodes", 1, 4, { node, end }, 3, 0, false },
		{ "path length 4 short of the nodes", 1, -4, { node, end }, 3, 0, false },
		{ "path length 1 short of the nodes", 1, -1, { node, end }, 3, 0, false },
		{ "end node with bit 7 of its type", 1, 0, { node, { 0xff, 0xff, 4, 0 } }, 3, 0, true },
		{ "end-of-instance node does not end the walk", 1, 0, { node, { 0x7f, 0x01, 4, 0 }, end }, 3, 0, true },
		{ "node of type 0x7e before the end", 1, 0, { { 0x7e, 0xff, 4, 0 }, end }, 3, 0, true },
		{ "end node longer than its header", 1, 0, { node, { 0x7f, 0xff, 6, 0, 0, 0 } }, 3, 0, true },
		{ "node of length 0", 1, 0, { { 4, 4, 0, 0 }, end }, 3, 0, false },
		// Walked with a length of 3 it would read as a node of type 0 and the end.
		{ "node of length 3", 1, 0, { { 4, 4, 3, 0, 0xff, 4, 0 }, end }, 3, 0, false },
		{ "end node reaching past the size", 1, 0, { node, { 0x7f, 0xff, 8, 0 } }, 0, 0, false },
		{ "end node ending exactly at the size", 1, 0, { node, end }, 0, 0, true },
		{ "no end node inside the size", 1, 0, { node, node }, 0, 0, false },
		{ "end node cut by the size", 1, 0, { node, end }, 0, -2, false },
		{ "whole record announced as 5 bytes", 1, 0, { node, end }, 3, 5, false },
		{ "description's NUL cut by the size", 1, 0, { node, end }, 3, 6 + 12 - 1, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string b;
		auto put = [&](const void *p, size_t n) { b.append((const char *)p, n); };
		put(&c.attributes, 4);
		size_t nodes = 0;
		for (const auto &n : c.nodes)
			nodes += n.size();
		// A nonzero delta makes the record lie about its path length, while the nodes themselves
		// stay intact.
		u16 fpl = (u16)(nodes + c.path_len_delta);
		put(&fpl, 2);
		// Five letters and the NUL, 12 bytes. With the 6 bytes before it the description ends at
		// byte 18, so an announced size of 6 + 12 - 1 = 17 cuts its NUL.
		put(u"Entry", 12);
		size_t path_at = b.size();
		for (const auto &n : c.nodes)
			put(n.data(), n.size());
		size_t optional_at = b.size();
		for (size_t i = 0; i < c.optional_units; i++)
			put(u"x", 2);
		// The filler is not zero, so a walk that runs past the announced size meets junk instead
		// of something like a terminator.
		b.append(64, '\xee'); // bytes beyond the announced size
		u32 record = (u32)optional_at + 2 * (u32)c.optional_units;
		// A positive size_delta replaces the size, while zero or a negative one is added to the
		// true size: -2 cuts the last two bytes of the end node.
		u32 size = c.size_delta > 0 ? (u32)c.size_delta : record + c.size_delta;
		ASSERT_GE(optional_at, path_at);

		u64 p = (u64)(uintptr_t)b.data();
		u32 sz = size;
		apply_load_option_quirk(&p, &sz);
		if (c.recognised) {
			EXPECT_EQ(sz, 2 * c.optional_units);
			// With no optional data the pointer becomes 0 instead of pointing just behind the
			// record.
			EXPECT_EQ(p, c.optional_units ? (u64)(uintptr_t)(b.data() + optional_at) : 0u);
		} else {
			EXPECT_EQ(p, (u64)(uintptr_t)b.data());
			EXPECT_EQ(sz, size);
		}
	}
}

TEST_F(Text, StubOptions)
{
	// The later option wins: a second efi= without nochunk clears the first one's, and quiet after
	// efi=debug ends at 4. In mem_encrypt=off,on the "on" counts. A bare "--" ends the parsing,
	// but "--=x" is an ordinary option.
	struct Case {
		const char *cmdline;
		u8 nokaslr, nochunk, nosoftreserve, pci_dma, no5lvl, noinitrd;
		s32 loglevel, mem_encrypt;
	} cases[] = {
		{ "nokaslr quiet", 1, 0, 0, 0, 0, 0, 4, 0 },
		{ "efi=nochunk efi=debug", 0, 0, 0, 0, 0, 0, 10, 0 },
		{ "efi=debug quiet", 0, 0, 0, 0, 0, 0, 4, 0 },
		{ "efi=nochunk,nosoftreserve,disable_early_pci_dma", 0, 1, 1, 1, 0, 0, 7, 0 },
		{ "efi=disable_early_pci_dma,no_disable_early_pci_dma", 0, 0, 0, 0, 0, 0, 7, 0 },
		{ "mem_encrypt=off,on", 0, 0, 0, 0, 0, 0, 7, 1 },
		{ "mem_encrypt=off", 0, 0, 0, 0, 0, 0, 7, -1 },
		{ "mem_encrypt", 0, 0, 0, 0, 0, 0, 7, 0 },
		{ "-- nokaslr", 0, 0, 0, 0, 0, 0, 7, 0 },
		{ "--=x nokaslr", 1, 0, 0, 0, 0, 0, 7, 0 },
		{ "nokaslr=1 no5lvl noinitrd", 1, 0, 0, 0, 1, 1, 7, 0 },
		{ "root=\"a b\" quiet", 0, 0, 0, 0, 0, 0, 4, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmdline);
		// The options are kept in globals, so each case has to start from the defaults.
		reset_stub_state();
		install(f);
		stub_system_table = f.systab_addr();
		ASSERT_EQ(parse_stub_options(c.cmdline), EFI_SUCCESS);
		EXPECT_EQ(stub_nokaslr, c.nokaslr);
		EXPECT_EQ(stub_nochunk, c.nochunk);
		EXPECT_EQ(stub_nosoftreserve, c.nosoftreserve);
		EXPECT_EQ(soft_reserve_enabled(), !c.nosoftreserve);
		EXPECT_EQ(stub_disable_pci_dma, c.pci_dma);
		EXPECT_EQ(stub_no5lvl, c.no5lvl);
		EXPECT_EQ(stub_noinitrd, c.noinitrd);
		EXPECT_EQ(stub_loglevel, c.loglevel);
		EXPECT_EQ(stub_mem_encrypt, c.mem_encrypt);
	}

	// Only the first 2047 bytes are seen.
	reset_stub_state();
	stub_system_table = f.systab_addr();
	std::string longline(2047 - 7, 'a');
	std::string at_limit = longline + " quiet"; // ends at byte 2046
	// 2040 letters and three blanks put "quiet" at bytes 2043 to 2047. The parser sees "quie",
	// which is no option, and the level stays at 7.
	std::string beyond = longline + "   quiet"; // "quiet" crosses byte 2047
	ASSERT_EQ(parse_stub_options(at_limit.c_str()), EFI_SUCCESS);
	EXPECT_EQ(stub_loglevel, 4);
	reset_stub_state();
	install(f);
	stub_system_table = f.systab_addr();
	ASSERT_EQ(parse_stub_options(beyond.c_str()), EFI_SUCCESS);
	EXPECT_EQ(stub_loglevel, 7);
	// A missing command line is no error.
	EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
}

TEST_F(Text, MemoryTypesToE820)
{
	// Indexed by EFI memory type. The loader and boot-services types 1 to 4 are free by now and
	// count as RAM, like type 7 and the unaccepted type 15.
	const u32 want[16] = { 2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7, 1 };
	for (u32 t = 0; t < 16; t++)
		EXPECT_EQ(efi_memory_type_to_e820(t, 0), want[t]) << t;
	// The attribute alone turns ordinary RAM into soft-reserved memory, and nosoftreserve turns it
	// back.
	EXPECT_EQ(efi_memory_type_to_e820(EfiConventionalMemory, EFI_MEMORY_SP), (u32)E820_TYPE_SOFT_RESERVED);
	stub_nosoftreserve = 1;
	EXPECT_EQ(efi_memory_type_to_e820(EfiConventionalMemory, EFI_MEMORY_SP), (u32)E820_TYPE_RAM);
}

TEST_F(Text, E820MergeRules)
{
	static boot_params bp;
	std::vector<efi_memory_desc_t> m = {
		{ 7, 0, 0x100000, 0, 0x100, 0 }, // [1M, 2M)
		{ 20, 0, 0x900000, 0, 1, 0 },    // unknown: no entry, no barrier
		{ 4, 0, 0x200000, 0, 0x100, 0 }, // merges
		{ 9, 0, 0x300000, 0, 0x10, 0 },  // ACPI reclaim
		{ 7, 0, 0x310000, 0, 0x10, 0 },  // new RAM entry
		{ 7, 0, 0x330000, 0, 0x10, 0 },  // gap: new entry
		{ 15, 0, 0x340000, 0, 0x10, 0 }, // unaccepted: RAM, merges
	};
	memset(&bp, 0, sizeof(bp));
	// The vector is the map itself, so the stride is the 40 bytes of the structure and not the 48
	// that the fake firmware uses. The conversion has to step by this field.
	bp.efi_info.efi_memdesc_size = 40;
	bp.efi_info.efi_memmap_size = (u32)(m.size() * 40);
	bp.efi_info.efi_memmap = (u32)(uintptr_t)m.data();
	bp.efi_info.efi_memmap_hi = (u32)((uintptr_t)m.data() >> 32);
	ASSERT_EQ(efi_convert_memmap_to_e820(&bp, nullptr, 0), EFI_SUCCESS);
	ASSERT_EQ(bp.e820_entries, 4);
	EXPECT_EQ(bp.e820_table[0].addr, 0x100000u);
	// Two ranges of 0x100 pages, 1 MiB each, joined across the unknown descriptor between them.
	EXPECT_EQ(bp.e820_table[0].size, 0x200000u);
	EXPECT_EQ(bp.e820_table[1].type, (u32)E820_TYPE_ACPI);
	EXPECT_EQ(bp.e820_table[2].addr, 0x310000u);
	EXPECT_EQ(bp.e820_table[3].addr, 0x330000u);
	// The RAM at 0x330000 and the unaccepted memory right behind it, 0x10000 bytes each.
	EXPECT_EQ(bp.e820_table[3].size, 0x20000u);
	EXPECT_EQ(bp.e820_table[3].type, (u32)E820_TYPE_RAM);
	EXPECT_EQ(bp.alt_mem_k, 0x8000u);

	// The extension goes to the tail of an existing setup_data list.
	std::vector<efi_memory_desc_t> big;
	for (u64 i = 0; i < 130; i++)
		big.push_back({ (u32)(i % 2 ? 9 : 7), 0, i * 0x10000, 0, 1, 0 });
	static setup_data first, second, third;
	memset(&bp, 0, sizeof(bp));
	first = second = third = {};
	first.type = second.type = third.type = 3;
	first.next = (u64)(uintptr_t)&second;
	second.next = (u64)(uintptr_t)&third;
	bp.hdr.setup_data = (u64)(uintptr_t)&first;
	bp.efi_info.efi_memdesc_size = 40;
	bp.efi_info.efi_memmap_size = 130 * 40;
	bp.efi_info.efi_memmap = (u32)(uintptr_t)big.data();
	bp.efi_info.efi_memmap_hi = (u32)((uintptr_t)big.data() >> 32);
	std::vector<u8> ext(16 + 20 * 10);
	// Room for the 16-byte header and one entry, where two are needed. The refusal must leave the
	// list as it was, which the next two checks confirm.
	EXPECT_EQ(efi_convert_memmap_to_e820(&bp, (setup_data *)ext.data(), 16 + 20 * 1), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(bp.hdr.setup_data, (u64)(uintptr_t)&first);
	EXPECT_EQ(third.next, 0u);
	memset(&bp.e820_table, 0, sizeof(bp.e820_table));
	ASSERT_EQ(efi_convert_memmap_to_e820(&bp, (setup_data *)ext.data(), (u32)ext.size()), EFI_SUCCESS);
	EXPECT_EQ(bp.e820_entries, 128);
	EXPECT_EQ(second.next, (u64)(uintptr_t)&third);
	// The record is linked behind the last node, and the link from the second to the third is
	// untouched.
	EXPECT_EQ(third.next, (u64)(uintptr_t)ext.data());
	setup_data *x = (setup_data *)ext.data();
	// Two entries of 20 bytes, descriptors 128 and 129.
	EXPECT_EQ(x->len, 40u);
	EXPECT_EQ(((boot_e820_entry *)x->data)[1].addr, 129u * 0x10000);

	// Exactly 128 entries fit the page: no extension record.
	memset(&bp, 0, sizeof(bp));
	bp.efi_info.efi_memdesc_size = 40;
	bp.efi_info.efi_memmap_size = 128 * 40;
	bp.efi_info.efi_memmap = (u32)(uintptr_t)big.data();
	bp.efi_info.efi_memmap_hi = (u32)((uintptr_t)big.data() >> 32);
	ASSERT_EQ(efi_convert_memmap_to_e820(&bp, (setup_data *)ext.data(), (u32)ext.size()), EFI_SUCCESS);
	EXPECT_EQ(bp.e820_entries, 128);
	EXPECT_EQ(bp.hdr.setup_data, 0u);
}

// efi_info takes its 64-bit values in halves, whatever the addresses.
TEST_F(Text, EfiInfoFromTheMapRecord)
{
	void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(page, MAP_FAILED);
	// Below 4 GiB the upper half would be 0, and a stub that forgot to store it would still pass.
	ASSERT_GT((u64)(uintptr_t)page, 0xffffffffull) << "the record must lie above 4 GiB";
	stub_memory_map *m = (stub_memory_map *)page;
	// The descriptor size of 56 differs from the 48 and 40 used elsewhere, so a size built into
	// the code instead of taken from the record would show.
	m->map_size = 0x123 * 56;
	m->desc_size = 56;
	m->desc_ver = 3;
	// efi_info has to name the descriptors, not the start of the record.
	const u64 mm = (u64)(uintptr_t)m->map;
	static boot_params bp;
	for (u8 is64 : { 1, 0 }) {
		SCOPED_TRACE((int)is64);
		memset(&bp, 0, sizeof(bp));
		efi_stub_exit_context ctx = { &bp, &bp.efi_info };
		// A made-up address whose halves differ, so that swapped halves are noticed. It is just
		// stored in efi_info.
		stub_system_table = 0x89abcdef12345678ull;
		firmware_is_64bit = is64;
		EXPECT_EQ(fill_efi_info_from_memmap(m, &ctx), EFI_SUCCESS);
		// Put back at once, since the flag is global.
		firmware_is_64bit = 1;
		EXPECT_EQ(bp.efi_info.efi_loader_signature, is64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE);
		EXPECT_EQ(bp.efi_info.efi_systab, 0x12345678u);
		EXPECT_EQ(bp.efi_info.efi_systab_hi, 0x89abcdefu);
		EXPECT_EQ(bp.efi_info.efi_memmap, (u32)mm);
		EXPECT_EQ(bp.efi_info.efi_memmap_hi, (u32)(mm >> 32));
		EXPECT_EQ(bp.efi_info.efi_memmap_size, 0x123u * 56);
		EXPECT_EQ(bp.efi_info.efi_memdesc_size, 56u);
		EXPECT_EQ(bp.efi_info.efi_memdesc_version, 3u);
	}
	munmap(page, 4096);
}

TEST_F(Text, MemoryMapRecordAndPages)
{
	f.map.clear();
	for (int i = 0; i < 60; i++)
		f.map.push_back({ EfiConventionalMemory, (u64)i << 24, 16 });
	install(f);
	stub_memory_map *m = nullptr;
	ASSERT_EQ(get_memory_map(&m, false), EFI_SUCCESS);
	// 60 descriptors of 48 bytes are 2880, and room for 8 more adds 384.
	EXPECT_EQ(m->buff_size, 3264u);
	EXPECT_EQ(m->map_size, 60u * 48);
	EXPECT_EQ(m->desc_size, 48u);

	// Each get_memory_map makes two calls, a probe for the size and the read, so number 3 is the
	// second run's probe. A probe without a buffer is expected to fail; success gives no usable
	// size and ends in EFI_LOAD_ERROR.
	f.inject["GetMemoryMap"] = { 3, EFI_SUCCESS }; // probe answered with success
	EXPECT_EQ(get_memory_map(&m, false), EFI_LOAD_ERROR);

	// Install mode: a failed read removes the published entry again.
	f.installed.clear();
	// The failed run above stopped at its probe, so the next run's probe is number 4 and its read
	// number 5.
	f.inject["GetMemoryMap"] = { 5, EFI_DEVICE_ERROR };
	EXPECT_EQ(get_memory_map(&m, true), EFI_DEVICE_ERROR);
	// The table is installed before the read, so two installs are seen: the record, then a null
	// address that withdraws it.
	ASSERT_EQ(f.installed.size(), 2u);
	EXPECT_EQ(f.installed[1].second, 0u);

	f.freed_pages.clear();
	// A size of 0 makes no firmware call, and 4097 bytes round up to 2 pages, so one call is
	// recorded for the two releases.
	release_pages(0, 0x1000);
	release_pages(4097, 0x2000);
	ASSERT_EQ(f.freed_pages.size(), 1u);
	EXPECT_EQ(f.freed_pages[0].second, 2u);
}

} // namespace
