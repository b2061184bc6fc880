// Graphics set-up: the "efifb:" option words, the choice of GOP and mode,
// the screen_info description, the mode list with its key wait, and UGA.
#include <gtest/gtest.h>

#include "proto_world.h"

namespace {

// Runs the stub's graphics set-up against fake GOP and UGA objects and checks the screen_info it
// fills in. The fixture resets the stub's state and installs the fake firmware and world; a test
// then builds protocol objects, hangs them on handles, sets the option text and calls run_gop() or
// setup_uga(). The objects count their calls and the world tracks pool records, so tests see how a
// mode was reached as well as which one. Handles hold bare addresses, so an object must outlive
// the run, and the list is cleared before new objects replace old ones.
const efi_guid_t gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
const efi_guid_t conout_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
const efi_guid_t uga_guid = EFI_UGA_DRAW_PROTOCOL_GUID;
const efi_guid_t pci_guid = EFI_PCI_IO_PROTOCOL_GUID;

// The scan line is 64 pixels longer than the width, so code that confuses the two shows: 800
// pixels give a line of 864.
efi_gop_mode_info mode(u32 w, u32 h, u32 fmt, efi_pixel_bitmask m = {})
{
	return efi_gop_mode_info{ 0, w, h, fmt, m, w + 64 };
}

// The first four fields lie where the stub looks for the protocol's members, so their order is
// fixed and the test's own data comes after them. The object holds addresses into itself, to m and
// to an element of modes, so it must not be copied or moved, nor modes resized, once built.
struct FakeGop {
	u64 query, set, blt, modep;
	struct {
		u32 max_mode, mode;
		u64 info, size_of_info, fb_base, fb_size;
	} m;
	std::vector<efi_gop_mode_info> modes;
	std::set<u32> query_fails;
	int queries = 0, sets = 0;
	bool set_fails = false;

	static efi_status_t EFIAPI query_fn(FakeGop *g, u32 n, u64 *size, efi_gop_mode_info **info)
	{
		g->queries++;
		world::w->log.push_back("QueryMode");
		// A failing query is still counted but allocates nothing, so the caller has no record to
		// free.
		if (n >= g->modes.size() || g->query_fails.count(n))
			return EFI_DEVICE_ERROR;
		*info = (efi_gop_mode_info *)world::tracked_pool(sizeof(efi_gop_mode_info));
		**info = g->modes[n];
		*size = sizeof(efi_gop_mode_info);
		return EFI_SUCCESS;
	}
	static efi_status_t EFIAPI set_fn(FakeGop *g, u32 n)
	{
		g->sets++;
		world::w->log.push_back("SetMode");
		if (g->set_fails || n >= g->modes.size())
			return EFI_DEVICE_ERROR;
		// The number and the info pointer change together; a refused call leaves both on the old
		// mode.
		g->m.mode = n;
		g->m.info = (u64)(uintptr_t)&g->modes[n];
		return EFI_SUCCESS;
	}
	FakeGop(std::vector<efi_gop_mode_info> ms, u32 current, u64 fb = 0x80000000)
		: modes(std::move(ms))
	{
		query = (u64)(uintptr_t)query_fn;
		set = (u64)(uintptr_t)set_fn;
		// There is no Blt function behind this object, so the stub must get by without calling it.
		blt = 0;
		modep = (u64)(uintptr_t)&m;
		m.max_mode = (u32)modes.size();
		m.mode = current;
		// Indexed without a check, so current must be below the number of modes.
		m.info = (u64)(uintptr_t)&modes[current];
		m.size_of_info = sizeof(efi_gop_mode_info);
		m.fb_base = fb;
		m.fb_size = 0x1000000;
	}
	u64 addr() { return (u64)(uintptr_t)this; }
};

struct Gfx : ::testing::Test {
	fake::Firmware f;
	world::World wd;
	screen_info si;
	void SetUp() override
	{
		fake::reset_stub_state();
		world::install(f, wd);
		memset(&si, 0, sizeof(si));
		// The parser adds to this record instead of starting afresh, so an earlier test's words
		// would otherwise remain.
		memset(&graphics_cmdline_option, 0, sizeof(graphics_cmdline_option));
	}
	efi_status_t run_gop()
	{
		// Asking with size 0 and no buffer yields the needed size, which setup_gop() takes as its
		// last argument.
		u64 size = 0;
		EXPECT_EQ(efi_locate_handle(ByProtocol, &gop_guid, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
		return setup_gop(&si, &gop_guid, size);
	}
	void option(const char *text)
	{
		// The parser gets a writable copy, which is gone after the call.
		std::string s = text;
		parse_graphics_options(s.data());
	}
	int pool_outstanding() { return (int)wd.tracked.size(); }
};

TEST_F(Gfx, OptionWords)
{
	// The option numbers are 1 for a mode number, 2 for a resolution, 3 for auto and 4 for list;
	// the last valid word decides. The mode number and the width share one field, so
	// "800x600-16,mode=2" ends with mode 2 in place of 800, while height 600 and depth 16 stay. A
	// format of -1 means none was asked for, since 0 is already rgb. Numbers may be hex or octal:
	// "010" is 8.
	struct Case {
		const char *text;
		u32 option, mode, height;
		s32 format;
		u8 depth;
	} cases[] = {
		{ "mode=0x3", 1, 3, 0, 0, 0 },
		{ "mode=010", 1, 8, 0, 0, 0 },
		{ "mode=3x", 0, 0, 0, 0, 0 },
		{ "mode=", 0, 0, 0, 0, 0 },
		{ "1024x768", 2, 1024, 768, -1, 0 },
		{ "1024x768-bgr", 2, 1024, 768, 1, 0 },
		{ "1024x768-rgb", 2, 1024, 768, 0, 0 },
		{ "1024x768-24", 2, 1024, 768, -1, 24 },
		{ "1024x768-rgbx", 0, 0, 0, 0, 0 },
		{ "1024x768-", 0, 0, 0, 0, 0 },
		{ "1024x", 0, 0, 0, 0, 0 },
		{ "auto,list", 4, 0, 0, 0, 0 },
		{ "list,auto", 3, 0, 0, 0, 0 },
		{ "foo,auto", 3, 0, 0, 0, 0 },
		{ "autox", 0, 0, 0, 0, 0 },
		{ "800x600-16,mode=2", 1, 2, 600, -1, 16 },
		{ "1280x1024,bad,", 2, 1280, 1024, -1, 0 },
		{ ",,list", 4, 0, 0, 0, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		memset(&graphics_cmdline_option, 0, sizeof(graphics_cmdline_option));
		option(c.text);
		EXPECT_EQ(graphics_cmdline_option.option, c.option);
		EXPECT_EQ(graphics_cmdline_option.mode, c.mode);
		EXPECT_EQ(graphics_cmdline_option.height, c.height);
		EXPECT_EQ(graphics_cmdline_option.format, c.format);
		EXPECT_EQ(graphics_cmdline_option.depth, c.depth);
	}
	// Through the option parser, several "video" options continue the record.
	memset(&graphics_cmdline_option, 0, sizeof(graphics_cmdline_option));
	// The vesa option is passed over, and "list" changes only the choice, so the width 1024 from
	// the first option is still there.
	ASSERT_EQ(parse_stub_options("video=efifb:1024x768 video=vesa:x video=efifb:list"), EFI_SUCCESS);
	EXPECT_EQ(graphics_cmdline_option.option, 4u);
	EXPECT_EQ(graphics_cmdline_option.mode, 1024u);
	// Only the whole prefix "efifb:" names the stub's frame buffer.
	memset(&graphics_cmdline_option, 0, sizeof(graphics_cmdline_option));
	ASSERT_EQ(parse_stub_options("video=efifb-1024x768 video=efifb"), EFI_SUCCESS);
	EXPECT_EQ(graphics_cmdline_option.option, 0u);
	EXPECT_EQ(graphics_cmdline_option.mode, 0u);
}

TEST_F(Gfx, BitsAndBitfields)
{
	efi_pixel_bitmask m565 = { 0xf800, 0x07e0, 0x001f, 0 };
	EXPECT_EQ(pixel_bits_per_pixel(PixelBitMask, &m565), 16);
	efi_pixel_bitmask none = {};
	EXPECT_EQ(pixel_bits_per_pixel(PixelBitMask, &none), 0);
	// The highest used bit counts, not the number of set bits: bit 23 gives 24, although only 16
	// bits are set.
	efi_pixel_bitmask hole = { 0xff0000, 0, 0xff, 0 };
	EXPECT_EQ(pixel_bits_per_pixel(PixelBitMask, &hole), 24);
	// The fixed formats ignore the mask: this one would give 16.
	EXPECT_EQ(pixel_bits_per_pixel(PixelBlueGreenRedReserved8BitPerColor, &m565), 32);
	u8 pos, size;
	// The field runs from the lowest to the highest set bit, gaps included: bits 4 to 15 make 12.
	mask_to_bitfield(0x0f0f0, &pos, &size);
	EXPECT_EQ(pos, 4);
	EXPECT_EQ(size, 12);
	mask_to_bitfield(0x80000000u, &pos, &size);
	EXPECT_EQ(pos, 31);
	EXPECT_EQ(size, 1);
	// An empty mask gives position 0 and size 0; the sum covers both checks.
	mask_to_bitfield(0, &pos, &size);
	EXPECT_EQ(pos + size, 0);
}

TEST_F(Gfx, ModeChoice)
{
	// An error in the option does not fail the set-up: the message is printed, the current mode
	// stays and run_gop() still succeeds.
	struct Case {
		const char *text;
		u32 current;
		int expect_mode;     // mode in force afterwards
		int max_queries;     // -1: any
		const char *message; // expected error text or ""
	} cases[] = {
		{ "auto", 0, 3, -1, "" },  // 1280x1024 at 16 bits: the largest area
		{ "mode=0", 0, 0, 0, "" }, // current: no query, no set
		{ "mode=3", 0, 3, 1, "" },
		{ "mode=9", 0, 0, 0, "EFI stub: ERROR: Requested mode is invalid\r\n" },
		{ "mode=4", 0, 0, 1, "EFI stub: ERROR: Invalid PixelFormat\r\n" },
		{ "mode=5", 0, 0, 1, "EFI stub: ERROR: Couldn't get mode information\r\n" },
		{ "800x600", 0, 0, 0, "" }, // current matches: nothing asked
		{ "1024x768", 0, 1, -1, "" },
		{ "1280x1024-16", 0, 3, -1, "" },
		{ "1280x1024-24", 0, 0, -1, "EFI stub: ERROR: Couldn't find requested mode\r\n" },
		{ "1024x768-rgb", 0, 0, -1, "EFI stub: ERROR: Couldn't find requested mode\r\n" },
		{ "768x1024-bgr", 0, 2, -1, "" },
		{ "auto", 3, 1, -1, "" }, // 768x1024 ties with 1024x768 and loses
	};
	efi_pixel_bitmask m565 = { 0xf800, 0x07e0, 0x001f, 0 };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		// World and firmware are shared by all cases, so handles, pool records and console text of
		// the last one have to go first.
		wd.handles.clear();
		wd.tracked.clear();
		f.console.clear();
		memset(&graphics_cmdline_option, 0, sizeof(graphics_cmdline_option));
		// By area, mode 3 has 1310720 pixels, modes 1 and 2 have 786432 each, and mode 0 has
		// 480000. Mode 4 has a format without a frame buffer, and mode 5 fails its query.
		FakeGop g({ mode(800, 600, 1), mode(1024, 768, 1), mode(768, 1024, 1), mode(1280, 1024, 2, m565),
			    mode(640, 480, 3), mode(1, 1, 1) },
			  c.current);
		g.query_fails = { 5 };
		if (!strcmp(c.text, "auto") && c.current == 3)
			g.modes[3] = mode(640, 480, 2, m565); // current small: 1024x768 wins
		g.m.info = (u64)(uintptr_t)&g.modes[c.current];
		world::add_handle(0x100, { { gop_guid, g.addr() } });
		option(c.text);
		ASSERT_EQ(run_gop(), EFI_SUCCESS);
		EXPECT_EQ(g.m.mode, (u32)c.expect_mode);
		// Setting the mode already in force would count as a fault here, as would any SetMode
		// after a rejected option.
		EXPECT_EQ(g.sets, c.expect_mode == (int)c.current ? 0 : 1);
		if (c.max_queries >= 0)
			EXPECT_LE(g.queries, c.max_queries);
		EXPECT_EQ(f.console, c.message);
		EXPECT_EQ(pool_outstanding(), 0) << "QueryMode records not freed";
		// Whatever was asked for, the description must match the mode really in force.
		EXPECT_EQ(si.lfb_width, g.modes[g.m.mode].horizontal_resolution);
	}
}

TEST_F(Gfx, ScreenInfo)
{
	efi_pixel_bitmask m565 = { 0xf800, 0x07e0, 0x001f, 0 };
	{
		// The frame buffer lies above 4 GiB, so its address needs both base fields.
		FakeGop g({ mode(1280, 1024, 2, m565) }, 0, 0x1234500000ull);
		world::add_handle(0x100, { { gop_guid, g.addr() } });
		ASSERT_EQ(run_gop(), EFI_SUCCESS);
		EXPECT_EQ(si.orig_video_isVGA, 0x70);
		EXPECT_EQ(si.lfb_width, 1280);
		EXPECT_EQ(si.lfb_height, 1024);
		EXPECT_EQ(si.lfb_depth, 16);
		EXPECT_EQ(si.red_size, 5);
		// The mask 0xf800 has bits 11 to 15 set, hence position 11 and size 5.
		EXPECT_EQ(si.red_pos, 11);
		EXPECT_EQ(si.green_size, 6);
		EXPECT_EQ(si.green_pos, 5);
		EXPECT_EQ(si.blue_size, 5);
		EXPECT_EQ(si.blue_pos, 0);
		EXPECT_EQ(si.rsvd_size + si.rsvd_pos, 0);
		// Bytes per line come from the scan line, not the width: 2 * 1344 = 2688, and times 1024
		// lines that is the size.
		EXPECT_EQ(si.lfb_linelength, 2 * (1280 + 64));
		EXPECT_EQ(si.lfb_size, 2u * (1280 + 64) * 1024);
		EXPECT_EQ(si.lfb_base, 0x34500000u);
		EXPECT_EQ(si.ext_lfb_base, 0x12u);
		// Bit 1 is set because ext_lfb_base is in use; the low frame buffers below give just 1.
		EXPECT_EQ(si.capabilities, 3u);
		EXPECT_EQ(si.pages, 1);
	}
	// Format 0 has red in the lowest byte and format 1 has blue there; green and the reserved byte
	// stay in place.
	struct Case {
		u32 fmt;
		u8 red_pos, blue_pos;
	} fmts[] = { { 0, 0, 16 }, { 1, 16, 0 } };
	for (const Case &c : fmts) {
		memset(&si, 0, sizeof(si));
		wd.handles.clear();
		FakeGop g({ mode(800, 600, c.fmt) }, 0);
		world::add_handle(0x100, { { gop_guid, g.addr() } });
		ASSERT_EQ(run_gop(), EFI_SUCCESS);
		EXPECT_EQ(si.red_pos, c.red_pos);
		EXPECT_EQ(si.blue_pos, c.blue_pos);
		EXPECT_EQ(si.green_pos, 8);
		EXPECT_EQ(si.rsvd_pos, 24);
		EXPECT_EQ(si.red_size + si.green_size + si.blue_size + si.rsvd_size, 32);
		EXPECT_EQ(si.lfb_depth, 32);
		EXPECT_EQ(si.lfb_linelength, 4 * (800 + 64));
		EXPECT_EQ(si.lfb_size, 4u * 864 * 600);
		EXPECT_EQ(si.lfb_base, 0x80000000u);
		EXPECT_EQ(si.ext_lfb_base, 0u);
		EXPECT_EQ(si.capabilities, 1u);
	}
}

TEST_F(Gfx, GopChoice)
{
	// Each GOP has its own frame buffer address, so lfb_base tells which one was chosen.
	FakeGop blt({ mode(800, 600, 3) }, 0, 0x1000);
	FakeGop a({ mode(800, 600, 1) }, 0, 0x2000);
	FakeGop b({ mode(1024, 768, 1) }, 0, 0x3000);
	FakeGop c({ mode(640, 480, 1) }, 0, 0x4000);
	// A BltOnly GOP on the console handle is passed over; the console one
	// among the usable wins over the first usable.
	world::add_handle(0x100, { { gop_guid, blt.addr() }, { conout_guid, 1 } });
	world::add_handle(0x101, { { gop_guid, a.addr() } });
	world::add_handle(0x102, { { gop_guid, b.addr() }, { conout_guid, 1 } });
	world::add_handle(0x103, { { gop_guid, c.addr() }, { conout_guid, 1 } });
	ASSERT_EQ(run_gop(), EFI_SUCCESS);
	// This is b: a comes earlier but is not on a console handle, and c is on one but comes later.
	EXPECT_EQ(si.lfb_base, 0x3000u);

	// Without console-out handles the first usable one.
	wd.handles.clear();
	world::add_handle(0x100, { { gop_guid, blt.addr() } });
	world::add_handle(0x101, { { gop_guid, a.addr() } });
	world::add_handle(0x102, { { gop_guid, b.addr() } });
	ASSERT_EQ(run_gop(), EFI_SUCCESS);
	EXPECT_EQ(si.lfb_base, 0x2000u);

	// Only BltOnly: not found, screen_info untouched.
	wd.handles.clear();
	memset(&si, 0, sizeof(si));
	world::add_handle(0x100, { { gop_guid, blt.addr() }, { conout_guid, 1 } });
	EXPECT_EQ(run_gop(), EFI_NOT_FOUND);
	EXPECT_EQ(si.orig_video_isVGA, 0);

	// A failing handle lookup is returned.
	wd.fail["LocateHandle"] = EFI_DEVICE_ERROR;
	// Called directly, because the size lookup in run_gop() would itself hit the injected error.
	EXPECT_EQ(setup_gop(&si, &gop_guid, 8), EFI_DEVICE_ERROR);
}

// "auto" picks 1024x768, but SetMode refuses it. The error is only printed, and screen_info
// describes the 800x600 mode that is still running.
TEST_F(Gfx, SetModeFailureKeepsDescribingTheCurrentMode)
{
	FakeGop g({ mode(800, 600, 1), mode(1024, 768, 1) }, 0);
	g.set_fails = true;
	world::add_handle(0x100, { { gop_guid, g.addr() } });
	option("auto");
	ASSERT_EQ(run_gop(), EFI_SUCCESS);
	EXPECT_EQ(f.console, "EFI stub: ERROR: Failed to set requested mode\r\n");
	EXPECT_EQ(si.lfb_width, 800);
}

TEST_F(Gfx, ModeList)
{
	// The top mask bit is 31, so this mode is listed with depth 32 instead of a format name.
	efi_pixel_bitmask m32 = { 0xff0000, 0xff00, 0xff, 0xff000000 };
	FakeGop g({ mode(800, 600, 1), mode(1024, 768, 0), mode(1280, 1024, 2, m32), mode(640, 480, 3),
		    mode(320, 200, 7), mode(1, 1, 1) },
		  0);
	// Mode 5 cannot be queried, so it gets no line, although the heading still counts it.
	g.query_fails = { 5 };
	world::add_handle(0x100, { { gop_guid, g.addr() } });
	option("list");
	wd.wait_index = 0; // a key arrives
	ASSERT_EQ(run_gop(), EFI_SUCCESS);
	EXPECT_EQ(f.console,
		  "Available graphics modes are 0-5\r\n"
		  "  * = current mode\r\n  - = unusable mode\r\n"
		  "Mode   0 * : Resolution 800x600-bgr\r\n"
		  "Mode   1   : Resolution 1024x768-rgb\r\n"
		  "Mode   2   : Resolution 1280x1024-32\r\n"
		  "Mode   3  -: Resolution 640x480-blt\r\n"
		  "Mode   4  -: Resolution 320x200-xxx\r\n"
		  "\r\nPress any key to continue (or wait 10 seconds)\r\n");
	// Listing changes nothing: after the wait the set-up goes on with the current mode.
	EXPECT_EQ(g.sets, 0);
	// Timer units are 100 ns, so ten seconds are 10 * 10000000.
	EXPECT_EQ(wd.timer_trigger, 100000000u);
	EXPECT_TRUE(wd.timer_closed);
	EXPECT_EQ(pool_outstanding(), 0);
	EXPECT_EQ(si.lfb_width, 800);
}

TEST_F(Gfx, KeyWait)
{
	efi_input_key key = {};
	// Index 0 stands for the key event and index 1 for the timer, which the wait turns into
	// EFI_TIMEOUT.
	wd.wait_index = 0;
	EXPECT_EQ(wait_for_key_timeout(5, &key), EFI_SUCCESS);
	EXPECT_EQ(key.unicode_char, 'k');
	// The argument is in microseconds, each worth ten timer units: 5 becomes 50.
	EXPECT_EQ(wd.timer_trigger, 50u);
	wd.wait_index = 1;
	EXPECT_EQ(wait_for_key_timeout(5, &key), EFI_TIMEOUT);
	EXPECT_TRUE(wd.timer_closed);
	wd.fail["SetTimer"] = EFI_DEVICE_ERROR;
	// Reset so that the check below proves the event is closed on the SetTimer error path too.
	wd.timer_closed = false;
	EXPECT_EQ(wait_for_key_timeout(5, &key), EFI_DEVICE_ERROR);
	EXPECT_TRUE(wd.timer_closed);
	// Drops the SetTimer failure, leaving CreateEvent as the only one that can fail.
	wd.fail.clear();
	wd.fail["CreateEvent"] = EFI_OUT_OF_RESOURCES;
	EXPECT_EQ(wait_for_key_timeout(5, &key), EFI_OUT_OF_RESOURCES);
}

TEST_F(Gfx, ModeListWithoutConInStalls)
{
	// Installs the world again without console input, so the list cannot wait for a key and stalls
	// instead.
	world::install(f, wd, false);
	FakeGop g({ mode(800, 600, 1) }, 0);
	world::add_handle(0x100, { { gop_guid, g.addr() } });
	option("list");
	ASSERT_EQ(run_gop(), EFI_SUCCESS);
	EXPECT_NE(f.console.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"),
		  std::string::npos);
	// Stall counts microseconds, so this is the same ten seconds as the timer wait.
	EXPECT_EQ(wd.stall_us, 10000000u);
}

// The function address comes first, as in the protocol the stub reads; the size and the failure
// switch behind it are the test's own.
struct FakeUga {
	u64 get_mode;
	u32 w, h;
	bool fails;
	static efi_status_t EFIAPI get_fn(FakeUga *u, u32 *w, u32 *h, u32 *d, u32 *r)
	{
		if (u->fails)
			return EFI_DEVICE_ERROR;
		*w = u->w;
		*h = u->h;
		*d = 24;
		*r = 60;
		return EFI_SUCCESS;
	}
	FakeUga(u32 w_, u32 h_, bool f_ = false) : get_mode((u64)(uintptr_t)get_fn), w(w_), h(h_), fails(f_) {}
	u64 addr() { return (u64)(uintptr_t)this; }
};

TEST_F(Gfx, UgaFallback)
{
	// The handles are tried in this order. A handle that also carries PCI I/O is preferred, but
	// broken has it and fails GetMode, so pci wins over the plain first and second, and later is
	// no longer considered.
	FakeUga broken(1, 1, true), first(640, 480), second(800, 600), pci(1024, 768), later(1600, 1200);
	world::add_handle(0x200, { { uga_guid, broken.addr() }, { pci_guid, 1 } });
	world::add_handle(0x201, { { uga_guid, first.addr() } });
	world::add_handle(0x202, { { uga_guid, second.addr() } });
	world::add_handle(0x203, { { uga_guid, pci.addr() }, { pci_guid, 1 } });
	world::add_handle(0x204, { { uga_guid, later.addr() }, { pci_guid, 1 } });
	setup_uga(&si);
	EXPECT_EQ(si.orig_video_isVGA, 0x70);
	EXPECT_EQ(si.lfb_width, 1024);
	EXPECT_EQ(si.lfb_height, 768);
	// Expected to be 32 even though get_fn() reports 24.
	EXPECT_EQ(si.lfb_depth, 32);
	EXPECT_EQ(si.red_pos, 16);
	EXPECT_EQ(si.green_pos, 8);
	EXPECT_EQ(si.blue_pos, 0);
	EXPECT_EQ(si.rsvd_pos, 24);
	// UGA tells no frame buffer address, so the fields that describe one stay zero.
	EXPECT_EQ(si.lfb_base + si.lfb_size + si.lfb_linelength + si.pages + si.capabilities, 0u);

	memset(&si, 0, sizeof(si));
	wd.handles.clear();
	world::add_handle(0x201, { { uga_guid, first.addr() } });
	world::add_handle(0x202, { { uga_guid, second.addr() } });
	setup_uga(&si);
	// With no PCI handle around, the first one that answers is taken.
	EXPECT_EQ(si.lfb_width, 640);

	memset(&si, 0, sizeof(si));
	wd.handles.clear();
	setup_uga(&si);
	// With no UGA at all, screen_info is left as it was.
	EXPECT_EQ(si.orig_video_isVGA, 0);
}

} // namespace
