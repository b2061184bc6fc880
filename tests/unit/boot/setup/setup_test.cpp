// Host tests of the real-mode setup's logic over a scripted machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline_cases.h"
#include "serial_option_cases.h"
#include "string_cases.h"

#include "fake_machine.h" // includes boot.h last: its renames follow

using fake::m;

namespace {

struct SetupTest : ::testing::Test {
	void SetUp() override { fake::reset(); }
	void TearDown() override {}

	void cmdline(const std::string &s, u32 addr = 0x20000)
	{
		m->put_cmdline(addr, s);
		boot_params.hdr.cmd_line_ptr = addr;
	}
};

std::string fmt(const char *f, ...)
{
	static char buf[1024];
	va_list ap;
	va_start(ap, f);
	int n = vsprintf(buf, f, ap);
	va_end(ap);
	EXPECT_EQ((size_t)n, strlen(buf));
	return buf;
}

// ---------------------------------------------------------------- formatter

TEST_F(SetupTest, FormatterConversions)
{
	EXPECT_EQ(fmt("%03X", 0x2a), "02A");
	EXPECT_EQ(fmt("%-7s|", "abc"), "abc    |");
	EXPECT_EQ(fmt("%4d", 80), "  80");
	EXPECT_EQ(fmt("%d:%d ", 3, 20), "3:20 ");
	EXPECT_EQ(fmt("%p", (void *)0x1234), "00001234");
	EXPECT_EQ(fmt("%q"), "%q");
	EXPECT_EQ(fmt("abc%"), "abc%");
	EXPECT_EQ(fmt("%c %03X %4dx%-7s %-6s", 'a', 0x301, 80, "25", "VGA"), "a 301   80x25      VGA   ");
	EXPECT_EQ(fmt("%#x %#o %#X", 0, 8, 255), "0x0 010 0XFF");
	EXPECT_EQ(fmt("%x", 0xdeadBEEF), "deadbeef");
	EXPECT_EQ(fmt("%d %i %u", -5, -2147483647 - 1, 0xffffffffu), "-5 -2147483648 4294967295");
	EXPECT_EQ(fmt("%hd %hx %hu", 0x1ffff, 0x12345, 0xfffe), "-1 2345 65534");
	EXPECT_EQ(fmt("%+d % d %05d %-5d|", 7, 7, -42, 42), "+7  7 -0042 42   |");
	EXPECT_EQ(fmt("%.3d %.d|%.0s|", 5, 0, "xyz"), "005 0||");
	EXPECT_EQ(fmt("%*d|%-*d|%*d|", 4, 1, 3, 2, -3, 9), "   1|2  |9  |");
	EXPECT_EQ(fmt("%.*s|", 2, "hello"), "he|");
	EXPECT_EQ(fmt("%3c|%-3c|", 'x', 'y'), "  x|y  |");
	EXPECT_EQ(fmt("%%%ld %lu", 123L, 4ul), "%123 4");
	int n = -1;
	EXPECT_EQ(fmt("ab%ncd", &n), "abcd");
	EXPECT_EQ(n, 2);
}

TEST_F(SetupTest, PrintfReachesScreenAndSerialWithCrLf)
{
	serial_port_base = 0x3f8;
	puts("A\nB");
	EXPECT_EQ(m->screen, "A\r\nB");
	EXPECT_EQ(m->serial_bytes(0x3f8), "A\r\nB");
	EXPECT_EQ(printf("%s=%d\n", "x", 12), 5);
	EXPECT_EQ(m->screen, "A\r\nBx=12\r\n");
}

TEST_F(SetupTest, DeadSerialPortCostsBoundedPolls)
{
	serial_port_base = 0x3f8;
	m->lsr = 0x00; // transmitter never empty
	putchar('z');
	EXPECT_EQ(m->lsr_reads, 0xffffu);
	EXPECT_EQ(m->serial_bytes(0x3f8), "z"); // written anyway
}

// ------------------------------------------------------------ command line

TEST_F(SetupTest, StringRoutines)
{
	for (const auto &c : strncmp_cases)
		EXPECT_EQ(strncmp(c.a, c.b, c.n), c.want) << c.a << " " << c.b << " " << c.n;
	for (const auto &c : strcmp_cases)
		EXPECT_EQ(strcmp(c.a, c.b), c.want) << c.a << " " << c.b;
	for (const auto &c : strnlen_cases)
		EXPECT_EQ(c.max == SIZE_MAX ? strlen(c.s) : strnlen(c.s, c.max), c.want) << c.s << " " << c.max;
	for (const auto &c : strtoull_cases) {
		char *end = nullptr;
		EXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.want) << c.text;
		EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
	}
}

TEST_F(SetupTest, OptionValueScan)
{
	char buf[64];
	cmdline("console=ttyS0 console=uart,io,0x3f8");
	EXPECT_EQ(cmdline_get_option("console", buf, 64), 13);
	EXPECT_STREQ(buf, "uart,io,0x3f8");

	cmdline("earlyprintk=serial,ttyS1,115200");
	EXPECT_EQ(cmdline_get_option("earlyprintk", buf, 10), 19);
	EXPECT_STREQ(buf, "serial,tt");

	cmdline("xconsole=1 console");
	EXPECT_EQ(cmdline_get_option("console", buf, 64), -1);
	EXPECT_STREQ(buf, "");

	cmdline("edd=skipmbrplus quiet");
	char e[8];
	EXPECT_EQ(cmdline_get_option("edd", e, sizeof(e)), 11);
	EXPECT_STREQ(e, "skipmbr");

	cmdline("a=\x01x\tb=\xe9t");
	EXPECT_EQ(cmdline_get_option("a", buf, 64), 0); // control bytes separate
	EXPECT_EQ(cmdline_get_option("b", buf, 64), 2); // 0x80+ belongs to words
}

TEST_F(SetupTest, SharedCommandLineCases)
{
	for (const auto &c : cmdline_value_cases) {
		cmdline(c.cmdline);
		char buf[64];
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(cmdline_get_option(c.option, buf, c.size), c.rc) << c.cmdline;
		EXPECT_EQ(std::string(buf), c.value) << c.cmdline;
	}
	for (const auto &c : cmdline_flag_cases) {
		cmdline(c.cmdline);
		EXPECT_EQ(cmdline_has_option(c.option), c.rc) << c.cmdline << " / " << c.option;
	}
}

TEST_F(SetupTest, OptionFlagScan)
{
	cmdline("quiet nokaslr");
	EXPECT_EQ(cmdline_has_option("nokaslr"), 7);
	cmdline("nokas nokaslr");
	EXPECT_EQ(cmdline_has_option("nokaslr"), 7);
	cmdline("nokaslrx nokaslr=1");
	EXPECT_EQ(cmdline_has_option("nokaslr"), 0);
	cmdline("debug");
	EXPECT_EQ(cmdline_has_option("debug"), 1);
	EXPECT_EQ(cmdline_has_option(""), 0);
}

TEST_F(SetupTest, CommandLineReachAndWindow)
{
	boot_params.hdr.cmd_line_ptr = 0;
	EXPECT_EQ(cmdline_has_option("debug"), -1);
	boot_params.hdr.cmd_line_ptr = 0x100000;
	EXPECT_EQ(cmdline_has_option("debug"), -1);
	char b[8];
	EXPECT_EQ(cmdline_get_option("edd", b, 8), -1);

	// A command line running to the end of its segment stops at 0x10000.
	u32 addr = 0x3fffa; // segment 0x3fff, offset 0xa
	std::string s(0x10000 - 0xa, 'x');
	s.replace(s.size() - 5, 5, " dbg");
	m->put_cmdline(addr, s); // NUL lands beyond the window
	m->phys[addr + s.size()] = 'Z';
	boot_params.hdr.cmd_line_ptr = addr;
	m->phys[addr + s.size() - 5] = ' ';
	// "dbg" sits just before the window end; the byte after it is outside.
	EXPECT_EQ(cmdline_has_option("dbg"), 0);
}

// ------------------------------------------------------------------ serial

TEST_F(SetupTest, SerialConsoleOptions)
{
	for (const auto &c : serial_option_cases) {
		SCOPED_TRACE(c.cmdline);
		fake::reset();
		m->dll = (u8)c.preset_divisor;
		m->dlh = (u8)(c.preset_divisor >> 8);
		cmdline(c.cmdline);
		setup_console_init();
		EXPECT_EQ(serial_port_base, c.port);
		if (!c.port) {
			EXPECT_TRUE(m->writes.empty());
			continue;
		}
		// divisor: the two writes after the latch bit was set
		int dl = -1;
		for (size_t i = 0; i + 2 < m->writes.size(); i++)
			if (m->writes[i].port == c.port + 3 && (m->writes[i].value & 0x80) &&
			    m->writes[i + 1].port == c.port)
				dl = m->writes[i + 1].value | m->writes[i + 2].value << 8;
		EXPECT_EQ(dl, (int)c.divisor);
	}
}

TEST_F(SetupTest, CommandLineAboveOneMegNoSerialDebugPresent)
{
	m->phys.resize(0x200000);
	boot_params.hdr.cmd_line_ptr = 0x100000;
	setup_console_init();
	EXPECT_EQ(serial_port_base, 0u);
	EXPECT_TRUE(m->writes.empty());
	EXPECT_NE(cmdline_has_option("debug"), 0); // -1 counts as present
}

// ------------------------------------------------------------- main steps

TEST_F(SetupTest, HeaderCopyAndOldCommandLineProtocol)
{
	u32 base = (u32)m->ds << 4;
	m->phys[base + 0x1f1] = 39;
	memcpy(&m->phys[base + 0x202], "HdrS", 4);
	u16 move = 0x8000;
	memcpy(&m->phys[base + 0x212], &move, 2);
	u16 magic = 0xa33f, off = 0x7000;
	memcpy(&m->phys[base + 0x20], &magic, 2);
	memcpy(&m->phys[base + 0x22], &off, 2);

	setup_copy_header();
	EXPECT_EQ(boot_params.hdr.setup_sects, 39);
	EXPECT_EQ(boot_params.hdr.header, 0x53726448u);
	setup_old_cmdline();
	// Written into the copy that every lookup reads.
	EXPECT_EQ(boot_params.hdr.cmd_line_ptr, base + 0x7000);

	boot_params.hdr.cmd_line_ptr = 0;
	off = 0x9800; // at or above setup_move_size: segment 0x9000
	memcpy(&m->phys[base + 0x22], &off, 2);
	setup_old_cmdline();
	EXPECT_EQ(boot_params.hdr.cmd_line_ptr, 0x99800u);

	boot_params.hdr.cmd_line_ptr = 0x20000; // a loader's own value wins
	setup_old_cmdline();
	EXPECT_EQ(boot_params.hdr.cmd_line_ptr, 0x20000u);
}

TEST_F(SetupTest, HeapLimitIsComputedIn32Bits)
{
	boot_params.hdr.loadflags = CAN_USE_HEAP;
	boot_params.hdr.heap_end_ptr = 0xfe00; // + 0x200 = 0x10000
	m->stack_pointer = 0xfff0;
	setup_heap_init();
	EXPECT_EQ(SEG_OFF(setup_heap_limit), 0xfbf0u); // stack bottom, not 0
	EXPECT_EQ(setup_heap_free(), 0xfbf0 - 0x6530);

	fake::reset();
	boot_params.hdr.loadflags = CAN_USE_HEAP;
	boot_params.hdr.heap_end_ptr = 0x8000;
	m->stack_pointer = 0xfff0;
	setup_heap_init();
	EXPECT_EQ(SEG_OFF(setup_heap_limit), 0x8200u);

	fake::reset();
	boot_params.hdr.loadflags = CAN_USE_HEAP;
	boot_params.hdr.heap_end_ptr = 0x5000; // below the image end
	setup_heap_init();
	EXPECT_LT(setup_heap_free(), 0); // negative, not a huge free space

	fake::reset();
	setup_heap_init();
	EXPECT_EQ(m->screen, "WARNING: Ancient bootloader, some functionality may be limited!\r\n");
	EXPECT_EQ(setup_heap_free(), 0);
}

TEST_F(SetupTest, KeyboardAndSpeedStepQueries)
{
	m->bios = [](u8 n, const bios_register_block &in, bios_register_block &out) {
		if (n == 0x16 && in.ah == 0x02)
			out.al = 0x20;
		if (n == 0x15 && in.ax == 0xe980) {
			EXPECT_EQ(in.edx, 0x47534943u);
			out.eax = 1;
			out.ebx = 2;
			out.ecx = 3;
			out.edx = 4;
		}
		return false;
	};
	setup_keyboard_init();
	EXPECT_EQ(boot_params.kbd_status, 0x20);
	ASSERT_EQ(m->calls.size(), 2u);
	EXPECT_EQ(m->calls[1].second.ax, 0x0305);
	EXPECT_EQ(m->calls[1].second.bx, 0);

	cpu_identity.level = 5;
	setup_query_ist();
	EXPECT_EQ(m->count_calls(0x15), 0);
	EXPECT_EQ(boot_params.ist_info.signature, 0u);
	cpu_identity.level = 6;
	setup_query_ist(); // stored whatever the carry flag says
	EXPECT_EQ(boot_params.ist_info.signature, 1u);
	EXPECT_EQ(boot_params.ist_info.perf_level, 4u);
}

TEST_F(SetupTest, RegisterBlockInit)
{
	bios_register_block r;
	memset(&r, 0x55, sizeof(r));
	m->fs = 0x1234;
	m->gs = 0x5678;
	bios_register_block_init(&r);
	EXPECT_EQ(r.eflags, 1u);
	EXPECT_EQ(r.ds, m->ds);
	EXPECT_EQ(r.es, m->ds);
	EXPECT_EQ(r.fs, 0x1234);
	EXPECT_EQ(r.gs, 0x5678);
	EXPECT_EQ(r.eax | r.ebx | r.ecx | r.edx | r.esi | r.edi | r.ebp, 0u);
	r.eax = 0x11223344;
	EXPECT_EQ(r.ah, 0x33);
	EXPECT_EQ(r.ax, 0x3344);
}

// ------------------------------------------------------------------ memory

struct e820_bios {
	std::vector<boot_e820_entry> recs;
	int lose_sig_at = -1;
	bool endless = false;
	bool operator()(u8 n, const bios_register_block &in, bios_register_block &out)
	{
		if (n != 0x15 || in.ax != 0xe820)
			return false;
		EXPECT_EQ(in.edx, 0x534d4150u);
		EXPECT_EQ(in.cx, 20);
		EXPECT_EQ(in.di, (u16)SEG_OFF(&e820_scratch_entry));
		u32 i = in.ebx;
		if (!endless && i >= recs.size()) {
			out.eflags |= 1;
			return true;
		}
		boot_e820_entry e = endless ? boot_e820_entry{ (u64)i << 20, 1 << 20, 1 } : recs[i];
		memcpy(host_seg_ptr(in.di), &e, 20);
		out.eflags &= ~1u;
		out.eax = (int)i == lose_sig_at ? 0 : 0x534d4150;
		out.ebx = endless || i + 1 < recs.size() ? i + 1 : 0;
		return true;
	}
};

TEST_F(SetupTest, E820Walk)
{
	e820_bios b;
	b.recs = { { 0, 0x9fc00, 1 }, { 0x9fc00, 0x400, 2 }, { 0x100000, 0x3ee0000, 1 } };
	m->bios = b;
	setup_detect_memory();
	ASSERT_EQ(boot_params.e820_entries, 3);
	EXPECT_EQ(boot_params.e820_table[2].addr, 0x100000u);
	EXPECT_EQ(boot_params.e820_table[2].size, 0x3ee0000u);
	EXPECT_EQ(boot_params.e820_table[1].type, 2u);

	fake::reset();
	b.lose_sig_at = 1;
	m->bios = b;
	setup_detect_memory();
	EXPECT_EQ(boot_params.e820_entries, 0);

	fake::reset();
	e820_bios many;
	many.endless = true;
	m->bios = many;
	setup_detect_memory();
	EXPECT_EQ(boot_params.e820_entries, 128);
	EXPECT_EQ(m->count_calls(0x15, 0xe8) - 0, 128 + 1); // 128 E820 + the E801 (AH=E8)
}

TEST_F(SetupTest, E801And88)
{
	struct c {
		u16 ax, bx, cx, dx;
		bool cf;
		u32 alt;
	} cases[] = {
		{ 0x3c00, 0x100, 0, 0, false, 0x7c00 },
		{ 0x3c01, 0x100, 0, 0, false, 0 },
		{ 0, 5, 0, 0, false, 0 },
		{ 0x1000, 0, 0, 0, false, 0x1000 },
		{ 0x9999, 0x9999, 0x3c00, 0x10, false, 0x3c00 + 0x400 },
		{ 0x3c00, 0x100, 0, 0, true, 0 },
	};
	for (auto &k : cases) {
		fake::reset();
		m->bios = [&](u8 n, const bios_register_block &in, bios_register_block &out) {
			if (n == 0x15 && in.ax == 0xe801) {
				out.ax = k.ax;
				out.bx = k.bx;
				out.cx = k.cx;
				out.dx = k.dx;
				out.eflags = k.cf ? 1 : 0;
			}
			if (n == 0x15 && in.ah == 0x88)
				out.ax = 0xfc00; // carry left set: stored anyway
			return false;
		};
		setup_detect_memory();
		EXPECT_EQ(boot_params.alt_mem_k, k.alt) << std::hex << k.ax;
		EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0xfc00);
	}
}

// --------------------------------------------------------------------- EDD

struct edd_bios {
	int drives = 2;                          // 0x80 .. 0x80 + drives - 1 have EDD
	int geometry_fail = -1;                  // drive whose AH=08 fails
	std::map<int, std::pair<u32, bool>> mbr; // drive -> signature, 55aa
	int reads = 0;
	std::map<int, int> reads_of;
	u16 bps = 512;
	bool operator()(u8 n, const bios_register_block &in, bios_register_block &out)
	{
		if (n != 0x13)
			return false;
		int d = in.dl;
		bool present = d >= 0x80 && d < 0x80 + drives;
		switch (in.ah) {
		case 0x41:
			EXPECT_EQ(in.bx, 0x55aa);
			if (present) {
				out.bx = 0xaa55;
				out.ah = 0x30;
				out.cx = 7;
				out.eflags = 0;
			}
			return true;
		case 0x48: {
			EXPECT_TRUE(present);
			char *p = host_seg_ptr(in.si);
			u16 len;
			memcpy(&len, p, 2);
			EXPECT_EQ(len, 0x4a);
			memcpy(p + 24, &bps, 2);
			return true;
		}
		case 0x08:
			EXPECT_EQ(in.es, 0);
			EXPECT_EQ(in.di, 0);
			if (present && d != geometry_fail) {
				out.eflags = 0;
				out.ch = 0x10;
				out.cl = 0xff;
				out.dh = 0x0f;
			}
			return true;
		case 0x02: {
			reads++;
			reads_of[d]++;
			EXPECT_EQ(in.ax, 0x0201);
			EXPECT_EQ(in.cx, 1);
			EXPECT_EQ(in.dh, 0);
			auto it = mbr.find(d);
			if (it == mbr.end())
				return true; // carry stays set
			char *buf = host_seg_ptr(in.bx);
			memcpy(buf + 0x1b8, &it->second.first, 4);
			if (it->second.second) {
				buf[0x1fe] = 0x55;
				buf[0x1ff] = (char)0xaa;
			}
			out.eflags = 0;
			return true;
		}
		}
		return true;
	}
};

TEST_F(SetupTest, EddOnlyOnRequest)
{
	edd_bios b;
	for (const char *c : { "quiet", "edd=off", "edd=bogus" }) {
		fake::reset();
		m->bios = b;
		cmdline(c);
		setup_query_edd();
		EXPECT_EQ(m->count_calls(0x13), 0) << c;
		EXPECT_EQ(m->screen, "") << c;
	}
}

TEST_F(SetupTest, EddRecordsAndSignatures)
{
	edd_bios b;
	b.geometry_fail = 0x81;
	b.mbr[0x80] = { 0x12345678, true };
	b.mbr[0x81] = { 0x0badf00d, true };
	b.mbr[0x83] = { 0xcafebabe, false };
	m->bios = std::ref(b);
	boot_params.hdr.loadflags = CAN_USE_HEAP;
	boot_params.hdr.heap_end_ptr = 0xfe00;
	cmdline("edd=on");
	setup_query_edd();
	EXPECT_EQ(m->screen, "Probing EDD (edd=off to disable)... ok\r\n");
	ASSERT_EQ(boot_params.eddbuf_entries, 2);
	const edd_info &e0 = boot_params.eddbuf[0];
	EXPECT_EQ(e0.device, 0x80);
	EXPECT_EQ(e0.version, 0x30);
	EXPECT_EQ(e0.interface_support, 7);
	EXPECT_EQ(e0.params.length, 0x4a);
	EXPECT_EQ(e0.legacy_max_cylinder, 0x10 + (0xc0 << 2));
	EXPECT_EQ(e0.legacy_max_head, 0x0f);
	EXPECT_EQ(e0.legacy_sectors_per_track, 0x3f);
	const edd_info &e1 = boot_params.eddbuf[1];
	EXPECT_EQ(e1.device, 0x81);
	EXPECT_EQ(e1.legacy_max_cylinder | e1.legacy_max_head | e1.legacy_sectors_per_track, 0);
	EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0x12345678u);
	EXPECT_EQ(boot_params.edd_mbr_sig_buffer[1], 0x0badf00du);
	EXPECT_EQ(boot_params.edd_mbr_sig_buffer[3], 0xcafebabeu); // slot D - 0x80
	EXPECT_EQ(boot_params.edd_mbr_sig_buf_entries, 2);         // last 55aa drive
	EXPECT_EQ(b.reads, 16);
}

TEST_F(SetupTest, EddVariants)
{
	// skip / skipmbr...: records but no sector reads; quiet: no messages
	for (const char *c : { "edd=skip", "edd=skipmbrxyz quiet" }) {
		fake::reset();
		edd_bios b;
		b.mbr[0x80] = { 1, true };
		m->bios = std::ref(b);
		boot_params.hdr.loadflags = CAN_USE_HEAP;
		boot_params.hdr.heap_end_ptr = 0xfe00;
		cmdline(c);
		setup_query_edd();
		EXPECT_EQ(b.reads, 0) << c;
		EXPECT_EQ(boot_params.eddbuf_entries, 2) << c;
		EXPECT_EQ(m->screen.empty(), std::string(c).find("quiet") != std::string::npos) << c;
	}

	// seven drives: six records
	fake::reset();
	edd_bios seven;
	seven.drives = 7;
	m->bios = std::ref(seven);
	cmdline("edd=on quiet");
	setup_query_edd();
	EXPECT_EQ(boot_params.eddbuf_entries, 6);
	EXPECT_EQ(seven.reads, 0); // no heap: no sector buffer
	EXPECT_EQ(m->screen, "");
}

TEST_F(SetupTest, EddSectorBufferMustFitBelowHeapEnd)
{
	edd_bios b;
	b.drives = 1;
	b.bps = 4096;
	b.mbr[0x80] = { 0x11, true };
	m->bios = std::ref(b);
	boot_params.hdr.loadflags = CAN_USE_HEAP;
	// image end 0x6530, segment 0x1000: 4 KiB aligned buffer at 0x7000
	boot_params.hdr.heap_end_ptr = 0x7fff;
	cmdline("edd=on");
	setup_query_edd();
	EXPECT_EQ(b.reads_of[0x80], 0);
	EXPECT_EQ(b.reads_of[0x81], 1); // no EDD record: 512-byte sectors fit
	EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0u);

	fake::reset();
	b.reads_of.clear();
	m->bios = std::ref(b);
	boot_params.hdr.loadflags = CAN_USE_HEAP;
	boot_params.hdr.heap_end_ptr = 0x8000;
	cmdline("edd=on");
	setup_query_edd();
	EXPECT_EQ(b.reads_of[0x80], 1);
	EXPECT_EQ(boot_params.edd_mbr_sig_buffer[0], 0x11u);
}

// --------------------------------------------------------------------- A20

TEST_F(SetupTest, A20AlreadyOnTouchesNothing)
{
	m->a20 = true;
	u32 v = 0xabcd1234;
	memcpy(&m->phys[0x200], &v, 4);
	EXPECT_EQ(enable_a20_line(), 0);
	EXPECT_EQ(m->calls.size(), 0u);
	for (auto &w : m->writes)
		EXPECT_EQ(w.port, 0x80);
	u32 after;
	memcpy(&after, &m->phys[0x200], 4);
	EXPECT_EQ(after, v); // the vector of int 0x80 is restored
}

TEST_F(SetupTest, A20ThroughBiosOrFastGate)
{
	m->bios = [](u8 n, const bios_register_block &in, bios_register_block &) {
		if (n == 0x15 && in.ax == 0x2401)
			m->a20 = true;
		return true;
	};
	EXPECT_EQ(enable_a20_line(), 0);
	EXPECT_EQ(m->count_calls(0x15), 1);

	// No keyboard controller (status 0xff): the fast gate in the same attempt.
	fake::reset();
	int status_reads = 0;
	m->in_handler = [&](u16 port) -> u8 {
		if (port == 0x64) {
			status_reads++;
			return 0xff;
		}
		return 0x01; // port 0x92: the reset bit is set, must not be written back
	};
	EXPECT_EQ(kbc_wait_empty(), -1);
	EXPECT_EQ(status_reads, 32);
	m->writes.clear();
	EXPECT_EQ(enable_a20_line(), 0);
	bool wrote92 = false, wrote64 = false;
	for (auto &w : m->writes) {
		if (w.port == 0x92) {
			wrote92 = true;
			EXPECT_EQ(w.value, 0x02);
		}
		wrote64 |= w.port == 0x64;
	}
	EXPECT_TRUE(wrote92);
	EXPECT_FALSE(wrote64);
}

TEST_F(SetupTest, KbcWaitDrainsOutputBuffer)
{
	std::vector<u8> statuses = { 0x01, 0x03, 0x02, 0x00 };
	size_t i = 0;
	int reads60 = 0;
	m->in_handler = [&](u16 port) -> u8 {
		if (port == 0x60) {
			reads60++;
			return 0;
		}
		return statuses[std::min(i++, statuses.size() - 1)];
	};
	EXPECT_EQ(kbc_wait_empty(), 0);
	EXPECT_EQ(reads60, 2);
}

// --------------------------------------------------------------------- CPU

void cpu_model(u32 max_leaf, const char *vendor, u32 eax1, u32 ecx1, u32 edx1, u32 ext_edx, u32 ext_ecx = 0)
{
	u32 v[3];
	memcpy(v, vendor, 12);
	fake_cpu.set_leaf(0, 0, { max_leaf, v[0], v[2], v[1] });
	fake_cpu.set_leaf(1, 0, { eax1, 0, ecx1, edx1 });
	fake_cpu.set_leaf(7, 0, { 0, 0, 0x1234, 0 });
	fake_cpu.set_leaf(0x80000000, 0, { 0x80000008, 0, 0, 0 });
	fake_cpu.set_leaf(0x80000001, 0, { 0, 0, ext_ecx, ext_edx });
}

TEST_F(SetupTest, CpuCheckPassesOnA64BitProcessor)
{
	cpu_model(0xd, "GenuineIntel", 0x000906ea, 0x7ffafbff, 0xbfebfbff, 0x2c100800);
	EXPECT_EQ(setup_validate_cpu(), 0);
	EXPECT_EQ(m->screen, "");
	EXPECT_EQ(cpu_identity.level, 64);
	EXPECT_EQ(cpu_identity.family, 6);
	EXPECT_EQ(cpu_identity.model, 0x9e);
	EXPECT_EQ(cpu_identity.flag_words[16], 0x1234u);
	EXPECT_EQ(std::string((const char *)cpu_vendor, 12), "GenuineIntel");
}

TEST_F(SetupTest, CpuCheckReportsLevels)
{
	cpu_model(0xd, "GenuineIntel", 0x00000f00, 0, 0x07008161, 0); // family 15, no lm
	EXPECT_EQ(setup_validate_cpu(), -1);
	EXPECT_EQ(m->screen, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");

	fake::reset();
	m->toggleable_eflags = 0; // neither AC nor CPUID
	m->fpu = false;
	EXPECT_EQ(setup_validate_cpu(), -1);
	EXPECT_EQ(m->screen, "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n");
}

TEST_F(SetupTest, CpuCheckListsMissingFeatures)
{
	cpu_model(0xd, "GenuineIntel", 0x000906ea, 0, 0x03008161, 0x20000000); // no sse2
	EXPECT_EQ(setup_validate_cpu(), -1);
	EXPECT_EQ(m->screen, "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n");
}

TEST_F(SetupTest, CpuCheckAmdSseFixup)
{
	cpu_model(0xd, "AuthenticAMD", 0x00800f12, 0, 0x01008161, 0x20000000);
	fake_cpu.msrs[0xc0010015] = 0x8010;
	// Firmware disabled SSE: clearing HWCR bit 15 brings SSE and SSE2 back.
	fake_cpu.wrmsr_hook = [](u32 msr, u64 v) {
		if (msr == 0xc0010015 && !(v & 0x8000))
			fake_cpu.leaves[{ 1, 0 }].d |= 0x06000000;
	};
	int cpu_level, req;
	u32 *missing;
	EXPECT_EQ(setup_check_processor(&cpu_level, &req, &missing), 0);
	ASSERT_EQ(fake_cpu.msr_writes.size(), 1u);
	EXPECT_EQ(fake_cpu.msr_writes[0].second, 0x10u);
	EXPECT_EQ(cpu_level, 64); // the reload keeps the raised level
	EXPECT_EQ(req, 64);
	EXPECT_EQ(missing, nullptr);
}

TEST_F(SetupTest, CpuMaxLeafAboveFfffSkipsLeaf1ButReadsLeaf7)
{
	cpu_model(0x10000, "GenuineIntel", 0x000906ea, 0, 0x07008161, 0x20000000);
	int level, req;
	u32 *missing;
	setup_check_processor(&level, &req, &missing);
	EXPECT_EQ(cpu_identity.flag_words[0] & ~1u, 0u); // only the FPU probe's bit
	EXPECT_EQ(cpu_identity.flag_words[16], 0x1234u);
}

} // namespace
