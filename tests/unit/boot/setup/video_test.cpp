// Host tests of the setup's video mode selection and card drivers over a
// scripted video BIOS: INT 10h (text modes, fonts, VBE), the keyboard and
// the RTC, the VGA register file behind its ports and the text screen.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_machine.h" // includes boot.h last: its renames follow
#include "video.h"

using fake::m;

namespace {

// One row of the mode table. add_vesa_modes fills it by position, so reordering the fields would
// silently change each row, and vbe_call copies them into the mode info block.
struct vbe_mode {
	// Bit 4 (0x10) marks a graphics mode, bit 7 (0x80) a linear frame buffer: 0x9b has both, 0x1b
	// lacks the buffer, 0x07 is text.
	u16 attr;
	u16 x, y;
	u8 bpp, model, planes;
	// Size and position pairs for red, green, blue and reserved, copied unchanged to offset 0x1f
	// of the info block.
	u8 masks[8];
};

// One scripted video adapter with its BIOS.
struct video_bios {
	int kind = 2; // 0 CGA class, 1 EGA, 2 VGA
	u8 mode = 3;  // current BIOS mode
	std::set<u8> text_modes = { 3, 7 };
	std::set<u8> graphic_modes; // switchable, but report graphics registers
	std::set<u8> cursor_modes;  // switchable, CR0F non-zero afterwards
	u8 cur_x = 5, cur_y = 3, cur_start = 6, cur_end = 7;
	std::vector<u16> mode_sets; // AH=00 calls
	// VBE
	u16 vbe_version = 0; // 0: no VBE
	u32 caps = 0;
	// Counted in 64 KB blocks, so 256 stands for 16 MB.
	u16 total_mem = 256;
	std::vector<u16> vbe_list;
	std::map<u16, vbe_mode> vbe;
	std::vector<u16> vbe_sets;
	u8 dac_answer = 0; // 4F08 answer, 0: fails
	bool ddc = true;
	// keyboard and RTC
	std::deque<u16> keys;
	std::deque<u16> later; // keys that arrive once the clock is read (after a drain)
	int rtc_calls = 0;
	// VGA registers
	u8 crtc[256] = {}, gr[256] = {}, ar[32] = {};
	u8 crtc_idx = 0, gr_idx = 0, ar_idx = 0;
	u8 misc = 0x67;
	// Keeps the order of the writes, which the register array alone would lose; the 480-line test
	// needs to know which came last.
	std::vector<std::pair<u8, u8>> crtc_writes;

	// Writes the geometry into the BIOS data area: columns as a little-endian word, rows minus one
	// as a byte, character height as a word. 25 rows are stored as 24.
	void set_bda(u16 cols, u8 rows, u16 points)
	{
		m->phys[0x44a] = cols & 0xff;
		m->phys[0x44b] = cols >> 8;
		m->phys[0x484] = rows - 1;
		m->phys[0x485] = points & 0xff;
		m->phys[0x486] = points >> 8;
	}

	// Puts the adapter into a mode the BIOS accepted. Mode 0x54 becomes 132x43, any other 80x25.
	// The registers set here are what makes the text mode scan take or reject a mode.
	void apply_mode(u8 md)
	{
		mode = md;
		set_bda(md == 0x54 ? 132 : 80, md == 0x54 ? 43 : 25, 16);
		// Bit 0 of this graphics controller register is set in graphics modes, so a mode in
		// graphic_modes looks like a normal switch until the register is read.
		gr[6] = graphic_modes.count(md) ? 1 : 0;
		ar[0x10] = 0;
		// Low byte of the cursor address, which is 0 with the cursor at the top left; 0x50 makes
		// the mode look unusable to the scan.
		crtc[0x0f] = cursor_modes.count(md) ? 0x50 : 0;
	}

	// Returns true when the call is dealt with here and false to hand it on to the fake machine. A
	// case that returns true without writing to out models a function the adapter does not answer.
	bool int10(const bios_register_block &in, bios_register_block &out)
	{
		switch (in.ah) {
		case 0x00:
			// Recorded before the mode is checked, so a refused request shows up in mode_sets too
			// while mode and geometry stay as they were.
			mode_sets.push_back(in.al);
			if (text_modes.count(in.al) || graphic_modes.count(in.al) || cursor_modes.count(in.al))
				apply_mode(in.al);
			return true;
		case 0x02:
			cur_y = in.dh;
			cur_x = in.dl;
			return true;
		case 0x03:
			out.dl = cur_x;
			out.dh = cur_y;
			out.ch = cur_start;
			out.cl = cur_end;
			return true;
		case 0x0f:
			out.al = mode;
			// The column count is 80 even in mode 0x54; its 132 columns stand only in the BIOS
			// data area.
			out.ah = 80;
			out.bh = 0;
			return true;
		case 0x0e:
			return false; // the fake machine's screen
		case 0x11:
			// Rows follow from scan lines divided by font height. The 8x8 font gives 400 / 8 = 50
			// rows on a VGA and 350 / 8 = 43 on an EGA; the 8x14 font gives 400 / 14 = 28.
			if (in.al == 0x12)
				set_bda(80, kind == 2 ? 50 : 43, 8);
			else if (in.al == 0x11)
				set_bda(80, 28, 14);
			return true;
		case 0x12:
			// Only EGA and VGA answer this query, and only a VGA answers AH=1A below. The two
			// together let the probe tell the three classes apart.
			if (in.al == 0x00 && in.bl == 0x10 && kind > 0) {
				out.bx = 0x0003;
			}
			return true;
		case 0x1a:
			if (kind == 2)
				out.al = 0x1a;
			return true;
		case 0x4f:
			return vbe_call(in, out);
		}
		return true;
	}

	// Answers the VBE functions. AX = 0x004f reports success; a path that returns without setting
	// AX stands for a function that is not supported.
	bool vbe_call(const bios_register_block &in, bios_register_block &out)
	{
		if (!vbe_version)
			return true;
		// Computed for each call, but only functions 00, 01 and 15 touch the buffer, so DI need
		// not be meaningful for the others.
		u8 *buf = (u8 *)host_seg_ptr(in.di);
		switch (in.al) {
		case 0x00: {
			memset(buf, 0, 256);
			memcpy(buf, "VESA", 4);
			buf[4] = vbe_version & 0xff;
			buf[5] = vbe_version >> 8;
			memcpy(buf + 0x0a, &caps, 4);
			// A real-mode far pointer, C000:0100. It resolves to 0xc000 * 16 + 0x100 = 0xc0100,
			// the address the loop below writes the list to; both must change together.
			u32 ptr = 0xc0000100;
			memcpy(buf + 0x0e, &ptr, 4);
			memcpy(buf + 0x12, &total_mem, 2);
			// Runs one step past the list to write the 0xffff terminator, so six modes take seven
			// words and an empty list is just the terminator.
			for (size_t i = 0; i <= vbe_list.size(); i++) {
				u16 v = i < vbe_list.size() ? vbe_list[i] : 0xffff;
				m->phys[0xc0100 + 2 * i] = v & 0xff;
				m->phys[0xc0101 + 2 * i] = v >> 8;
			}
			out.ax = 0x004f;
			return true;
		}
		case 0x01: {
			auto it = vbe.find(in.cx);
			if (it == vbe.end()) {
				// AL = 4f says the function exists, AH = 01 that it failed: the mode is unknown.
				out.ax = 0x014f;
				return true;
			}
			const vbe_mode &v = it->second;
			memcpy(buf, &v.attr, 2);
			// Bytes per scan line. 1024 pixels at 32 bits give 4096; a text mode has bpp 0 and
			// counts two bytes per cell, so 80 columns give 160.
			u16 bpl = v.x * (v.bpp ? v.bpp / 8 : 2);
			memcpy(buf + 0x10, &bpl, 2);
			memcpy(buf + 0x12, &v.x, 2);
			memcpy(buf + 0x14, &v.y, 2);
			buf[0x18] = v.planes;
			buf[0x19] = v.bpp;
			buf[0x1b] = v.model;
			buf[0x1d] = 3;
			memcpy(buf + 0x1f, v.masks, 8);
			u32 base = 0xfd000000;
			memcpy(buf + 0x28, &base, 4);
			out.ax = 0x004f;
			return true;
		}
		case 0x02:
			// Keeps BX whole, including bit 14, which asks for the linear frame buffer. The lookup
			// masks it off: 0x4118 & 0x1ff = 0x118.
			vbe_sets.push_back(in.bx);
			if (!vbe.count(in.bx & 0x1ff))
				return true;
			if (!(vbe[in.bx & 0x1ff].attr & 0x10))
				set_bda(80, 60, 8); // a VBE text mode
			out.ax = 0x004f;
			return true;
		case 0x08:
			if (dac_answer) {
				out.ax = 0x004f;
				out.bh = dac_answer;
			}
			return true;
		case 0x0a:
			out.ax = 0x004f;
			out.es = 0xc000;
			out.di = 0x1234;
			return true;
		case 0x15:
			if (!ddc)
				return true;
			// BX = 1 reads the EDID block; other values just report that DDC is there. Byte i
			// holds i, which cannot be confused with the 0x13 fill of an EDID that was not read.
			if (in.bx == 1)
				for (int i = 0; i < 128; i++)
					buf[i] = (u8)i;
			out.ax = 0x004f;
			return true;
		}
		return true;
	}

	bool int16(const bios_register_block &in, bios_register_block &out)
	{
		// Peeks without removing the key. The zero flag means an empty buffer, so it has to be
		// cleared explicitly when a key is waiting.
		if (in.ah == 0x01) {
			out.eflags = in.eflags & ~X86_EFLAGS_ZF;
			if (keys.empty())
				out.eflags |= X86_EFLAGS_ZF;
			else
				out.ax = keys.front();
			return true;
		}
		if (in.ah == 0x00) {
			// A real BIOS would block here. The fake fails the test and returns Enter, so that an
			// input loop ends instead of hanging.
			if (keys.empty()) {
				ADD_FAILURE() << "read from an empty keyboard";
				out.ax = 0x1c0d; // end the input
				return true;
			}
			out.ax = keys.front();
			keys.pop_front();
			return true;
		}
		return true;
	}

	// Data ports return the register picked by the last index write; any unmodelled port reads
	// 0xff.
	u8 in(u16 port)
	{
		switch (port) {
		case 0x3cc: return misc;
		case 0x3d5: return crtc[crtc_idx];
		case 0x3cf: return gr[gr_idx];
		// Only the low five bits select a register; bit 5 of the attribute index is the display
		// enable bit.
		case 0x3c1: return ar[ar_idx & 0x1f];
		}
		return 0xff;
	}

	// Writes to ports without a case are dropped. The graphics and attribute registers therefore
	// change only through apply_mode.
	void out8(u8 v, u16 port)
	{
		switch (port) {
		case 0x3d4: crtc_idx = v; break;
		case 0x3d5:
			crtc[crtc_idx] = v;
			crtc_writes.push_back({ crtc_idx, v });
			break;
		case 0x3ce: gr_idx = v; break;
		case 0x3c0: ar_idx = v; break;
		case 0x3c2: misc = v; break;
		}
	}

	// Enter is queued with its scan code, as 0x1c0d; any other character has scan code 0, so 'a'
	// becomes 0x0061.
	void type(const std::string &s, std::deque<u16> &q)
	{
		for (char c : s)
			q.push_back(c == '\r' ? 0x1c0d : (u8)c);
	}
	void type(const std::string &s) { type(s, keys); }
	// Typed while the menu waits: survives the drain before the prompt.
	void type_later(const std::string &s) { type(s, later); }
};

// The hooks below are plain functions without a context argument and reach the adapter through
// this pointer. It is valid only between SetUp and TearDown.
video_bios *vb;

u8 vb_in(u16 port) { return vb->in(port); }
void vb_out8(u8 v, u16 port) { vb->out8(v, port); }
// A word write hits two adjacent ports, low byte first: 0x0e11 to 0x3d4 selects register 0x11 and
// then stores 0x0e in it.
void vb_out16(u16 v, u16 port)
{
	vb->out8(v & 0xff, port);
	vb->out8(v >> 8, port + 1);
}

struct VideoTest : ::testing::Test {
	video_bios bios;

	// Table tests call this again for each case, so it has to reset everything itself. It also
	// discards bios, so modes, keys and kind must be set after it.
	void SetUp() override
	{
		fake::reset();
		bios = video_bios();
		vb = &bios;
		setup_port_ops.in_byte = vb_in;
		setup_port_ops.out_byte = vb_out8;
		setup_port_ops.out_word = vb_out16;
		m->bios = [](u8 n, const bios_register_block &in, bios_register_block &out) {
			if (n == 0x10)
				return vb->int10(in, out);
			if (n == 0x16)
				return vb->int16(in, out);
			if (n == 0x1a) {
				// The first clock read releases the keys in later. By then the menu has emptied
				// the keyboard buffer and is waiting, so these keys count as typed at the prompt.
				while (!vb->later.empty()) {
					vb->keys.push_back(vb->later.front());
					vb->later.pop_front();
				}
				out.dh = (u8)(++vb->rtc_calls / 4); // a new second every 4 reads
				return true;
			}
			return false;
		};
		// Fresh selection state.
		memset(&screen_backup, 0, sizeof(screen_backup));
		memset(&vbe_buffers, 0, sizeof(vbe_buffers));
		// The setup code keeps its state in globals. Left alone, a probe done in one case would
		// count as done in the next, and mode tables would still point into the old heap.
		memset(drivers_probed, 0, sizeof(drivers_probed));
		text_screen_segment = 0;
		video_is_graphic = video_restore_needed = 0;
		forced_cols = forced_rows = 0;
		video_adapter_kind = 0;
		for (auto &d : video_drivers) {
			d.mode_count = 0;
			d.modes = nullptr;
		}
		setup_heap_limit = host_image_end + 0x6000;
		// Has to follow fake::reset, since the geometry lives in the machine's memory.
		bios.set_bda(80, 25, 16);
		boot_params.hdr.vid_mode = VIDEO_MODE_NORMAL;
	}
	void TearDown() override { vb = nullptr; }

	// Assumes 80 columns. Attribute 0x1e differs from the 0x07 of blank padding, so a restored
	// cell can be told from a padded one.
	void screen_text(int row, const std::string &s)
	{
		for (size_t i = 0; i < s.size(); i++) {
			m->phys[0xb8000 + (row * 80 + i) * 2] = s[i];
			m->phys[0xb8000 + (row * 80 + i) * 2 + 1] = 0x1e;
		}
	}
	// Returns attribute and character as one word, such as 0x1e68 for 'h'. cols must be the width
	// of the screen being checked, or the offset lands in another row.
	u16 cell(int row, int col, int cols = 80)
	{
		size_t o = 0xb8000 + (row * cols + col) * 2;
		return m->phys[o] | m->phys[o + 1] << 8;
	}
	// Six numbers are listed, but a probe keeps four: 0x4117 is out of range and 0x110 has no
	// linear frame buffer. 0x117 is described but not listed, so only a direct request reaches it.
	void add_vesa_modes()
	{
		bios.vbe_version = 0x0300;
		bios.vbe_list = { 0x101, 0x4117, 0x105, 0x110, 0x118, 0x108 };
		bios.vbe[0x101] = { 0x9b, 640, 480, 8, 4, 1, {} };
		bios.vbe[0x105] = { 0x9b, 1024, 768, 8, 4, 1, {} };
		bios.vbe[0x110] = { 0x1b, 640, 480, 16, 6, 1, { 5, 11, 6, 5, 5, 0, 0, 0 } }; // no LFB
		bios.vbe[0x118] = { 0x9b, 1024, 768, 32, 6, 1, { 8, 16, 8, 8, 8, 0, 8, 24 } };
		bios.vbe[0x108] = { 0x07, 80, 60, 0, 0, 1, {} }; // text
		bios.vbe[0x117] = { 0x9b, 1024, 768, 16, 6, 1, {} };
	}
};

// ---------------------------------------------------------------- requests

TEST_F(VideoTest, NormalModeOnVgaSwitchesRestoresAndRecords)
{
	screen_text(0, "hello");
	screen_text(24, "last row");
	bios.cur_x = 12;
	bios.cur_y = 24;
	setup_set_video();

	// A single mode set: the adapter was in mode 3 already, yet a normal request sets it again.
	EXPECT_EQ(bios.mode_sets, std::vector<u16>{ 3 });
	const screen_info &si = boot_params.screen_info;
	EXPECT_EQ(si.orig_video_mode, 3);
	EXPECT_EQ(si.orig_video_cols, 80);
	EXPECT_EQ(si.orig_video_lines, 25);
	EXPECT_EQ(si.orig_video_isVGA, 1);
	EXPECT_EQ(si.orig_video_ega_bx, 0x0003);
	EXPECT_EQ(si.orig_video_points, 16);
	EXPECT_EQ(si.orig_x, 12);
	EXPECT_EQ(si.orig_y, 24);
	EXPECT_EQ(boot_params.hdr.vid_mode, VIDEO_MODE_NORMAL);
	EXPECT_EQ(cell(0, 0), 0x1e00 | 'h');
	EXPECT_EQ(cell(24, 7), 0x1e00 | 'w');
	// No VBE: EDID stays filled with 0x13, never asked.
	EXPECT_EQ(boot_params.edid_info[0], 0x13);
	EXPECT_EQ(boot_params.edid_info[127], 0x13);
	EXPECT_EQ(m->screen, "");
}

TEST_F(VideoTest, KeepTouchesNoModeButRecordsTheScreen)
{
	bios.mode = 7;
	boot_params.hdr.vid_mode = VIDEO_MODE_KEEP;
	setup_set_video();
	EXPECT_TRUE(bios.mode_sets.empty());
	EXPECT_EQ(boot_params.screen_info.orig_video_mode, 7);
	// Mode 7 has its text memory at segment 0xb000, the colour modes at 0xb800.
	EXPECT_EQ(text_screen_segment, 0xb000);
	EXPECT_EQ(boot_params.screen_info.orig_video_lines, 25);
	EXPECT_EQ(boot_params.hdr.vid_mode, VIDEO_MODE_KEEP);
}

TEST_F(VideoTest, MonochromeDisplayGetsMode7)
{
	bios.mode = 7;
	setup_set_video();
	EXPECT_EQ(bios.mode_sets, std::vector<u16>{ 7 });
}

TEST_F(VideoTest, SearchByPositionIdSizeAndRanges)
{
	add_vesa_modes();
	// A VESA id is the VBE number plus 0x200, and a graphics switch adds 0x4000: id 0x318 sets
	// 0x118 | 0x4000 = 0x4118. As a size, 0x1950 is 0x19 = 25 rows and 0x50 = 80 columns.
	struct {
		u16 number;
		u16 forced_rows; // text modes: the rows the switch forces
		u16 vbe_set;     // VBE modes: the number set through 4F02
	} cases[] = {
		{ 0x0f01, 50, 0 },      // id
		{ 0x0001, 50, 0 },      // position 1 = second VGA entry
		{ 0x1950, 25, 0 },      // (rows << 8) + columns
		{ 0x3c50, 60, 0 },      // 80x60 by size: VGA's entry comes first
		{ 0x0007, 0, 0x4101 },  // position 7 = first VESA entry
		{ 0x0318, 0, 0x4118 },  // listed VESA id
		{ 0x0308, 60, 0x0108 }, // VESA text mode: no LFB bit
		{ 0x0317, 0, 0x4117 },  // unlisted but in the VESA range
	};
	for (auto &c : cases) {
		SetUp();
		add_vesa_modes();
		boot_params.hdr.vid_mode = c.number;
		setup_set_video();
		SCOPED_TRACE(c.number);
		EXPECT_EQ(m->screen, "");
		EXPECT_EQ(boot_params.hdr.vid_mode, c.number);
		if (c.vbe_set) {
			ASSERT_EQ(bios.vbe_sets.size(), 1u);
			EXPECT_EQ(bios.vbe_sets[0], c.vbe_set);
		} else {
			EXPECT_TRUE(bios.vbe_sets.empty());
		}
		if (c.forced_rows)
			EXPECT_EQ(boot_params.screen_info.orig_video_lines, c.forced_rows);
	}
}

TEST_F(VideoTest, UndefinedNumbersLeadToTheMenu)
{
	add_vesa_modes();
	// The VGA list has seven entries and no 0xf04, so that id fails even with the recalculation
	// bit, which stays in the printed number.
	struct {
		int kind;
		u16 number;
		const char *msg;
	} cases[] = {
		{ 1, 0x0f07, "Undefined video mode number: f07\r\n" }, // not on an EGA
		{ 2, 0x0310, "Undefined video mode number: 310\r\n" }, // graphics without LFB
		{ 2, 0x0400, "Undefined video mode number: 400\r\n" }, // no range holds it
		{ 2, 0x0f04 | 0x8000, "Undefined video mode number: 8f04\r\n" },
	};
	for (auto &c : cases) {
		SetUp();
		add_vesa_modes();
		bios.kind = c.kind;
		// The space ends the menu that follows the message. It must arrive late, since keys queued
		// before the prompt are thrown away.
		bios.type_later(" ");
		boot_params.hdr.vid_mode = c.number;
		setup_set_video();
		SCOPED_TRACE(c.number);
		EXPECT_EQ(m->screen.rfind(c.msg, 0), 0u) << m->screen;
		EXPECT_NE(m->screen.find("Press <ENTER> to see video modes available"), std::string::npos);
		EXPECT_EQ(boot_params.hdr.vid_mode, VIDEO_MODE_KEEP);
	}
}

TEST_F(VideoTest, RecalcBitReprogramsVerticalDisplayEnd)
{
	// Bit 7 of this register write-protects CRTC registers 0 to 7. It must be cleared before
	// register 7 can be changed, so 0x8e becomes 0x0e.
	bios.crtc[0x11] = 0x8e;
	bios.crtc[0x07] = 0xff;
	boot_params.hdr.vid_mode = 0x8f01; // 80x50 with the 8x8 font, then recalc
	setup_set_video();
	// 50 rows * 8 lines - 1 = 399 = 0x18f
	EXPECT_EQ(bios.crtc[0x11], 0x0e);
	EXPECT_EQ(bios.crtc[0x12], 0x8f);
	// Bits 8 and 9 of the display end sit in bits 1 and 6 here. Both are cleared by 0xbd, then bit
	// 1 is set for 0x18f; the other bits must survive, giving 0xbf.
	EXPECT_EQ(bios.crtc[0x07], (0xff & 0xbd) | 0x02);
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x8f01);
	EXPECT_EQ(boot_params.screen_info.orig_video_lines, 50);
}

TEST_F(VideoTest, FourHundredEightyLineModes)
{
	// The low byte of the last displayed line: 480 lines end at 479 = 0x1df, and 34 rows of 14
	// lines end at 475 = 0x1db. Bit 8 is the 0x02 within 0x3e in register 7.
	struct {
		u16 id;
		u8 cr12;
	} cases[] = { { 0x0f05, 0xdf }, { 0x0f06, 0xdb }, { 0x0f07, 0xdf } };
	for (auto &c : cases) {
		SetUp();
		boot_params.hdr.vid_mode = c.id;
		setup_set_video();
		SCOPED_TRACE(c.id);
		EXPECT_EQ(bios.crtc[0x07], 0x3e);
		EXPECT_EQ(bios.crtc[0x12], c.cr12);
		EXPECT_EQ(bios.crtc[0x06], 0x0b);
		EXPECT_EQ(bios.crtc[0x10], 0xea);
		// Some bits of the old value are kept: 0x67 & 0x0d = 0x05, and with 0xe2 that makes 0xe7.
		EXPECT_EQ(bios.misc, (0x67 & 0x0d) | 0xe2);
		// The last CRTC writes are the display end, after any font load.
		ASSERT_GE(bios.crtc_writes.size(), 2u);
		EXPECT_EQ(bios.crtc_writes.back().first, 0x12);
	}
}

TEST_F(VideoTest, AdapterClasses)
{
	struct {
		int kind;
		int count;
		const char *name;
		u8 isvga;
	} cases[] = { { 0, 1, "CGA/MDA/HGC", 0 }, { 1, 2, "EGA", 0 }, { 2, 7, "VGA", 1 } };
	for (auto &c : cases) {
		SetUp();
		bios.kind = c.kind;
		EXPECT_EQ(vga_probe_adapter(), c.count);
		EXPECT_STREQ(video_drivers[0].name, c.name);
		EXPECT_EQ(video_adapter_kind, c.kind);
		EXPECT_EQ(boot_params.screen_info.orig_video_isVGA, c.isvga);
		// The modulo keeps the index inside the list: with a single entry it checks entry 0,
		// otherwise entry 1.
		EXPECT_EQ(video_drivers[0].modes[1 % c.count].height, c.kind == 2 ? 50 : c.kind == 1 ? 43
												     : 25);
	}
}

// ---------------------------------------------------------------- VESA

TEST_F(VideoTest, VesaProbeListsTextAndLinearModes)
{
	add_vesa_modes();
	EXPECT_EQ(vesa_probe_modes(), 4);
	const video_mode_entry *e = video_drivers[1].modes;
	EXPECT_EQ(e[0].id, 0x301);
	EXPECT_EQ(e[0].depth, 8);
	EXPECT_EQ(e[1].id, 0x305);
	EXPECT_EQ(e[2].id, 0x318);
	EXPECT_EQ(e[2].width, 1024);
	EXPECT_EQ(e[2].height, 768);
	EXPECT_EQ(e[2].depth, 32);
	EXPECT_EQ(e[3].id, 0x308);
	EXPECT_EQ(e[3].depth, 0);
	// 0x4117 above 0x1ff is never asked for.
	for (auto &c : m->calls)
		if (c.first == 0x10 && c.second.ax == 0x4f01)
			EXPECT_LE(c.second.cx, 0x1ff);
}

TEST_F(VideoTest, VesaProbeRefusals)
{
	add_vesa_modes();
	bios.vbe_version = 0x0101;
	EXPECT_EQ(vesa_probe_modes(), 0);
	SetUp();
	add_vesa_modes();
	// The spare byte is not enough for a third entry. The probe then stops but keeps the two it
	// has stored.
	setup_heap_limit = setup_heap_cursor + 2 * sizeof(video_mode_entry) + 1;
	EXPECT_EQ(vesa_probe_modes(), 2); // the heap holds two entries
}

TEST_F(VideoTest, VesaGraphicsModeFillsScreenInfo)
{
	add_vesa_modes();
	bios.kind = 2;
	boot_params.hdr.vid_mode = 0x0318;
	setup_set_video();
	const screen_info &si = boot_params.screen_info;
	EXPECT_EQ(si.orig_video_isVGA, VIDEO_TYPE_VLFB);
	EXPECT_EQ(si.lfb_width, 1024);
	EXPECT_EQ(si.lfb_height, 768);
	EXPECT_EQ(si.lfb_depth, 32);
	EXPECT_EQ(si.lfb_linelength, 4096);
	EXPECT_EQ(si.lfb_base, 0xfd000000u);
	EXPECT_EQ(si.lfb_size, 256u);
	EXPECT_EQ(si.pages, 3);
	EXPECT_EQ(si.vesa_attributes, 0x9b);
	u8 want[8] = { 8, 16, 8, 8, 8, 0, 8, 24 };
	// Compares eight bytes starting at red_size, which relies on the size and position fields
	// lying next to each other in screen_info.
	EXPECT_EQ(memcmp(&si.red_size, want, 8), 0);
	EXPECT_EQ(si.vesapm_seg, 0xc000);
	EXPECT_EQ(si.vesapm_off, 0x1234);
	EXPECT_TRUE(video_is_graphic);
	// EDID read with VBE 3.0.
	EXPECT_EQ(boot_params.edid_info[0], 0);
	EXPECT_EQ(boot_params.edid_info[127], 127);
}

TEST_F(VideoTest, PaletteModeDacWidth)
{
	// Bit 0 of caps says the DAC width can be switched. Without it the answer 8 is ignored, and a
	// failed call leaves 6 bits as well; only the last case gets 8.
	struct {
		u32 caps;
		u8 answer;
		u8 size;
	} cases[] = { { 0, 8, 6 }, { 1, 0, 6 }, { 1, 8, 8 } };
	for (auto &c : cases) {
		SetUp();
		add_vesa_modes();
		bios.caps = c.caps;
		bios.dac_answer = c.answer;
		boot_params.hdr.vid_mode = 0x0305;
		setup_set_video();
		const screen_info &si = boot_params.screen_info;
		u8 want[8] = { c.size, 0, c.size, 0, c.size, 0, c.size, 0 };
		EXPECT_EQ(memcmp(&si.red_size, want, 8), 0) << c.caps << " " << (int)c.answer;
	}
}

TEST_F(VideoTest, EdidOnlyWithVbe2AndDdc)
{
	struct {
		u16 version;
		bool ddc;
		u8 first;
		int reads;
	} cases[] = { { 0x0102, true, 0x13, 0 }, { 0x0200, false, 0x13, 0 }, { 0x0200, true, 0x00, 1 } };
	for (auto &c : cases) {
		SetUp();
		add_vesa_modes();
		bios.vbe_version = c.version;
		bios.ddc = c.ddc;
		boot_params.hdr.vid_mode = VIDEO_MODE_KEEP;
		setup_set_video();
		// Counts only calls with BX = 1, the actual reads, and not the question whether DDC is
		// supported.
		int reads = 0;
		for (auto &k : m->calls)
			if (k.first == 0x10 && k.second.ax == 0x4f15 && k.second.bx == 1)
				reads++;
		EXPECT_EQ(reads, c.reads);
		EXPECT_EQ(boot_params.edid_info[0], c.first);
		EXPECT_EQ(boot_params.edid_info[1], c.first ? 0x13 : 1);
	}
}

// ---------------------------------------------------------------- screen

TEST_F(VideoTest, ScreenRestoredIntoLargerGeometry)
{
	for (int r = 0; r < 25; r++)
		screen_text(r, "row" + std::to_string(r));
	m->phys[0xb8000 + 25 * 160] = 'X'; // beyond the saved 25 rows
	bios.cur_x = 79;
	bios.cur_y = 24;
	bios.set_bda(80, 50, 8);           // already 80x50: only 25 rows are saved
	boot_params.hdr.vid_mode = 0x0f03; // 80x28
	setup_set_video();
	EXPECT_EQ(screen_backup.rows, 25);
	EXPECT_EQ(boot_params.screen_info.orig_video_lines, 28);
	// Row 24 reads "row24", so column 3 holds the '2'. Rows 25 to 27 were not saved and get
	// blanks, 0x0720, which also wipes the 'X'.
	EXPECT_EQ(cell(24, 3), 0x1e00 | '2');
	EXPECT_EQ(cell(25, 0), 0x0720);
	EXPECT_EQ(cell(27, 79), 0x0720);
	EXPECT_EQ(bios.cur_x, 79);
	EXPECT_EQ(bios.cur_y, 24);
}

TEST_F(VideoTest, ScreenRestoreClampsCursorAndPadsNarrowerRows)
{
	// Saved 80x25, restored into 40x25: rows are cut, cursor clamped.
	screen_text(1, std::string(60, 'a'));
	bios.cur_x = 70;
	bios.cur_y = 1;
	// Must run before the geometry is forced, so that the save sees 80x25 and the restore sees the
	// new size.
	video_save_screen();
	forced_cols = 40;
	forced_rows = 20;
	video_restore_needed = 1;
	video_store_mode_params();
	video_restore_screen();
	EXPECT_EQ(cell(1, 39, 40), 0x1e00 | 'a');
	EXPECT_EQ(cell(0, 0, 40), 0); // row 0 saved as zero cells
	// Column 70 does not exist in 40 columns, so the cursor moves to the last one, 39; its row
	// still fits and stays.
	EXPECT_EQ(bios.cur_x, 39);
	EXPECT_EQ(bios.cur_y, 1);
	// Wider: pads behind each saved row.
	SetUp();
	screen_text(0, "abc");
	video_save_screen();
	forced_cols = 90;
	video_store_mode_params();
	video_restore_screen();
	EXPECT_EQ(cell(0, 2, 90), 0x1e00 | 'c');
	EXPECT_EQ(cell(0, 80, 90), 0x0720);
	EXPECT_EQ(cell(0, 89, 90), 0x0720);
	EXPECT_EQ(cell(1, 0, 90), 0);
}

TEST_F(VideoTest, NoHeapNoSaveAndNoVesaModes)
{
	add_vesa_modes();
	// Ends the heap where it begins, so that neither the saved screen nor a VESA mode entry finds
	// room.
	setup_heap_limit = host_image_end;
	screen_text(0, "keep?");
	boot_params.hdr.vid_mode = 0x0318;
	setup_set_video();
	EXPECT_EQ(screen_backup.cells, nullptr);
	// 0x318 is still accepted through the VESA range.
	EXPECT_EQ(bios.vbe_sets, std::vector<u16>{ 0x4118 });
	EXPECT_EQ(video_drivers[1].mode_count, 0);
}

// ---------------------------------------------------------------- menu

TEST_F(VideoTest, MenuDefaultsWithoutListing)
{
	struct {
		std::vector<u16> keys;
		const char *tail;
	} cases[] = {
		{ { ' ' }, "" },
		{ { 0x4800 }, "" },     // an extended key
		{ { 'x', ' ' }, "\a" }, // other keys ring the bell
		{ {}, "" },             // 30 seconds pass
	};
	for (auto &c : cases) {
		SetUp();
		for (u16 k : c.keys)
			bios.later.push_back(k);
		// If this Enter survived the drain, the menu would list the modes and the expected screen
		// would not match.
		bios.type("\r"); // left over from before the prompt: drained
		bool waited = c.keys.empty();
		EXPECT_EQ(video_mode_menu(), VIDEO_MODE_KEEP);
		EXPECT_EQ(m->screen, std::string("Press <ENTER> to see video modes available, <SPACE> to continue, "
						 "or wait 30 sec\r\n") +
					     c.tail);
		if (waited)
			EXPECT_GE(bios.rtc_calls, 30 * 4);
	}
}

TEST_F(VideoTest, SelectionInputFold)
{
	// Digits and letters are folded in base 16, with letters running on to z = 35, so "gz" is 16 *
	// 16 + 35 = 291. A fifth character and '-' are ignored without echo, as is a backspace on
	// empty input.
	struct {
		std::string typed;
		u32 value;
		std::string echo;
	} cases[] = {
		{ "\r", VIDEO_MODE_KEEP, "\r\n" },
		{ "318\r", 0x318, "318\r\n" },
		{ "F07\r", 0xf07, "F07\r\n" },
		{ "scan\r", VIDEO_MODE_SCAN, "scan\r\n" },
		{ "12345\r", 0x1234, "1234\r\n" },
		{ "1\b\b2\r", 2, "1\b \b2\r\n" },
		{ "g-z\r", 16 * 16 + 35, "gz\r\n" },
	};
	for (auto &c : cases) {
		SetUp();
		bios.type(c.typed);
		EXPECT_EQ(video_read_selection(), c.value) << c.typed;
		EXPECT_EQ(m->screen, c.echo);
	}
}

TEST_F(VideoTest, MenuListsPicksByLabelAndScansOnce)
{
	add_vesa_modes();
	bios.text_modes.insert(0x54);
	bios.graphic_modes.insert(0x13 + 0x10); // 0x23 looks graphic
	bios.cursor_modes.insert(0x30);         // cursor register not 0
	boot_params.hdr.vid_mode = VIDEO_MODE_ASK;
	// Enter opens the list, each "scan" shows it again, and "a" picks an entry: three listings in
	// all.
	bios.type_later("\rscan\rscan\ra\r");
	setup_set_video();

	const std::string &s = m->screen;
	// First listing: 7 VGA + 4 VESA = 11 modes, one per line.
	size_t first = s.find("Mode: Resolution:  Type: \r\n0 F00   80x25      VGA   \r\n");
	ASSERT_NE(first, std::string::npos) << s;
	EXPECT_NE(s.find("a 308   80x60      VESA  \r\n"), std::string::npos);
	EXPECT_NE(s.find("7 301  640x480x8   VESA  \r\n"), std::string::npos);
	// The scan lists 0x54 only: 0x23 looks graphic, 0x30 moved the cursor.
	EXPECT_EQ(video_drivers[2].mode_count, 1);
	EXPECT_NE(s.find("b 154  132x43      BIOS  \r\n"), std::string::npos) << s;
	// Scanning again only lists again.
	size_t listings = 0;
	for (size_t p = 0; (p = s.find("Mode: Resolution:", p)) != std::string::npos; p++)
		listings++;
	EXPECT_EQ(listings, 3u);
	int probes = 0;
	for (u16 md : bios.mode_sets)
		if (md == 0x54)
			probes++;
	EXPECT_EQ(probes, 1);
	// The scan tried exactly 0x14..0x7f once each, and nothing below.
	std::map<u16, int> tried;
	for (u16 md : bios.mode_sets)
		tried[md]++;
	// Mode 3 is compared with its own count, since returning to it may take any number of sets.
	for (u16 md = 0; md < 0x80; md++)
		EXPECT_EQ(tried.count(md) ? tried[md] : 0, md >= 0x14 ? 1 : md == 3 ? tried[3]
										    : 0)
			<< md;
	// 'a' is menu position 10: the VESA text mode 0x308.
	EXPECT_EQ(bios.vbe_sets, std::vector<u16>{ 0x0108 });
	// The number typed is kept as it is: the menu position 10, not the id 0x308 it led to.
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x000a);
	// The scan ended back in the kept mode 3.
	auto it = std::find(bios.mode_sets.begin(), bios.mode_sets.end(), 0x7f);
	ASSERT_NE(it, bios.mode_sets.end());
	EXPECT_EQ(*(it + 1), 3);
	EXPECT_EQ(s.find("Undefined"), std::string::npos);
}

TEST_F(VideoTest, TwentyModesThreePerLineAndLabels)
{
	// Seven VGA modes plus 40 make 47. Position 35, the last with a label, is VESA entry 28: 0x120
	// + 28 = 0x13c, id 0x33c, width 128. 47 modes at three per line need 16 lines.
	bios.vbe_version = 0x0200;
	for (u16 i = 0; i < 40; i++) {
		u16 md = 0x120 + i;
		bios.vbe_list.push_back(md);
		bios.vbe[md] = { 0x9b, (u16)(100 + i), 100, 16, 6, 1, {} };
	}
	video_probe_drivers(0);
	m->screen.clear();
	video_list_modes();
	std::string hdr = "Mode: Resolution:  Type: ";
	EXPECT_EQ(m->screen.rfind(hdr + hdr + hdr + "\r\n", 0), 0u);
	// 47 modes: labels 0-9, a-z (36), then spaces; 16 lines, the last incomplete.
	EXPECT_NE(m->screen.find("z 33C  128x100x16  VESA  "), std::string::npos) << m->screen;
	EXPECT_NE(m->screen.find("  33D  129x100x16  VESA  "), std::string::npos);
	EXPECT_NE(m->screen.find("  347  139x100x16  VESA  \r\n"), std::string::npos);
	size_t lines = 0;
	for (size_t p = 0; (p = m->screen.find("\r\n", p)) != std::string::npos; p += 2)
		lines++;
	EXPECT_EQ(lines, 1u + 16u);
}

TEST_F(VideoTest, BiosSwitchNeverLeavesAStrangeMode)
{
	// Records mode 3 as the original, the one a failed switch has to return to.
	video_store_mode_params(); // orig mode 3
	bios.text_modes.insert(0x40);
	// 0x41: the BIOS ignores it, mode stays 3: no switch back.
	EXPECT_EQ(bios_switch_mode(0x41), -1);
	EXPECT_EQ(bios.mode_sets, std::vector<u16>{ 0x41 });
	EXPECT_EQ(bios_switch_mode(0x40), 0);
	EXPECT_EQ(bios.mode, 0x40);
	EXPECT_TRUE(video_restore_needed);
	// A BIOS that lands in another mode than asked: back to the original.
	bios.mode_sets.clear();
	EXPECT_EQ(bios_switch_mode(0x41), -1); // stays in 0x40, which nobody asked for
	EXPECT_EQ(bios.mode_sets, (std::vector<u16>{ 0x41, 3 }));
	EXPECT_EQ(bios.mode, 3);
}

TEST_F(VideoTest, BiosScanOnlyOnEgaOrVga)
{
	bios.kind = 0;
	video_probe_drivers(0);
	EXPECT_EQ(bios_probe_text_modes(), 0);
	EXPECT_TRUE(bios.mode_sets.empty());
}

} // namespace
