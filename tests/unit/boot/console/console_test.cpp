// Text screen, serial port, serial set-up from options, number output and
// the warning/fatal routines, through a fake port bus and text buffer.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_fatal_trap.h"
#include "boot_identity_maps.h"
#include "fake_console.h"
#include "serial_option_cases.h"

namespace {

class Serial : public ConsoleFixture {};

TEST_F(Serial, LineFeedBecomesCrLf)
{
	// The screen is not set up here, so the text goes to the serial port alone. Each line feed
	// gets its own carriage return, including the second of two in a row.
	use_serial(0x3f8);
	console_write_string("a\nb\n\n");
	EXPECT_EQ(bus.uarts[0].tx, "a\r\nb\r\n\r\n");
}

TEST_F(Serial, DeadPortCostsBoundedPollsPerByte)
{
	use_serial(0x3f8);
	bus.uarts[0].busy_reads = -1; /* THRE never shows */
	// The polls are counted from the log, so the line status reads have to be recorded.
	bus.log_lsr = true;
	serial_put_byte('x');
	serial_put_byte('y');
	size_t lsr = 0;
	// The line status register is at base + 5, here 0x3fd.
	for (auto &a : bus.log)
		lsr += !a.write && a.port == 0x3fd;
	// Each byte gives up after 65535 polls and is then sent regardless, so a dead port slows
	// output down but neither hangs the boot nor drops text.
	EXPECT_EQ(lsr, 2u * 65535u);
	EXPECT_EQ(bus.uarts[0].tx, "xy");
}

TEST_F(Serial, WaitsForTransmitterEmpty)
{
	use_serial(0x2f8);
	bus.uarts[0].busy_reads = 3;
	bus.log_lsr = true;
	serial_put_byte('q');
	// Three busy reads, one ready read and the write of the byte make five accesses. 0x60 has both
	// transmitter-empty bits set.
	ASSERT_EQ(bus.log.size(), 5u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(bus.log[i], (port_access{ false, 0x2fd, (uint8_t)(i < 3 ? 0x00 : 0x60) }));
	EXPECT_EQ(bus.log[4], (port_access{ true, 0x2f8, 'q' }));
}

TEST_F(Serial, SetupRegisterSequence)
{
	add_uart(0x2f8).lcr = 0x1b; /* a previous stage left some line control */
	early_serial_setup(0x2f8, 38400);
	// The order matters because bit 7 of line control switches base + 0 and base + 1 between data
	// and interrupt enable and the divisor latch. Writing 0x03 first closes the latch, so the 0 to
	// 0x2f9 really disables interrupts. 0x83 then opens it for the divisor 115200 / 38400 = 3, and
	// the last 0x03 closes it again.
	std::vector<port_access> want = {
		{ true, 0x2fb, 0x03 },
		{ true, 0x2f9, 0x00 },
		{ true, 0x2fa, 0x00 },
		{ true, 0x2fc, 0x03 },
		{ false, 0x2fb, 0x03 },
		{ true, 0x2fb, 0x83 },
		{ true, 0x2f8, 3 },
		{ true, 0x2f9, 0 },
		{ true, 0x2fb, 0x03 },
	};
	// The whole log is compared, so an extra or reordered access fails as well.
	EXPECT_EQ(bus.log, want);
	EXPECT_EQ(serial_port_base, 0x2f8);
}

TEST_F(Serial, DivisorIsClampedToTheLatch)
{
	// The divisor is 115200 / baud, held in 16 bits. A rate of 230400 would give 0 and is raised
	// to 1; a rate of 1 would give 115200 and is cut to 0xffff. Zero and negative rates fall back
	// to 9600, which is 12.
	struct {
		int baud;
		uint32_t divisor;
	} cases[] = {
		{ 115200, 1 }, { 9600, 12 }, { 230400, 1 }, /* 0 would stop the UART */
		{ 1, 0xffff },                              /* 115200 does not fit */
		{ 0, 12 },
		{ -5, 12 }, /* no division by 0: default rate */
	};
	for (const auto &c : cases) {
		bus.uarts.clear();
		fake_uart &u = add_uart(0x3f8);
		early_serial_setup(0x3f8, c.baud);
		EXPECT_EQ(u.divisor(), c.divisor) << c.baud;
		// Line control must end with the latch bit clear, or later data bytes would land in the
		// divisor.
		EXPECT_EQ(u.lcr, 0x03) << c.baud;
	}
}

class Options : public ConsoleFixture {};

TEST_F(Options, SerialSetupFromCommandLine)
{
	for (const auto &c : serial_option_cases) {
		SCOPED_TRACE(c.cmdline);
		bus = fake_bus{};
		// All three ports exist in each case, so choosing the wrong one is seen as a configured
		// UART and not as a missing device.
		for (uint16_t base : { 0x3f8, 0x2f8, 0x2e8 }) {
			fake_uart &u = add_uart(base);
			// Loads a known divisor before the set-up, low and high byte apart as the latch holds
			// them.
			u.dll = (uint8_t)c.preset_divisor;
			u.dlm = (uint8_t)(c.preset_divisor >> 8);
		}
		serial_port_base = 0;
		set_cmdline(c.cmdline);
		early_console_setup();
		EXPECT_EQ(serial_port_base, c.port);
		size_t configured = 0;
		for (auto &u : bus.uarts) {
			if (u.base == c.port) {
				EXPECT_EQ(u.divisor(), c.divisor);
				EXPECT_EQ(u.lcr, 0x03);
				EXPECT_EQ(u.mcr, 0x03);
				// Line control 0x03 on another port means that the set-up wrote to it.
				configured++;
			} else if (u.lcr == 0x03) {
				ADD_FAILURE() << "port 0x" << std::hex << u.base << " set up";
			}
		}
		// Port 0 in a case means that no serial port may be configured.
		EXPECT_EQ(configured, c.port ? 1u : 0u);
	}
}

// Leaves "7,7,7..." in the stack area the next call's frame will occupy, so
// a parser that reads past the option's terminator finds digits there.
__attribute__((noinline)) void paint_stack()
{
	// volatile keeps the stores, which nothing reads, from being removed.
	volatile char area[4096];
	for (size_t i = 0; i < sizeof(area); i++)
		area[i] = (i & 1) ? ',' : '7';
}

TEST_F(Options, TtySAtTheEndKeepsTheDefaultRate)
{
	for (const char *cmdline : { "earlyprintk=ttyS", "earlyprintk=serial,ttyS" }) {
		bus = fake_bus{};
		fake_uart &u = add_uart(0x3f8);
		serial_port_base = 0;
		set_cmdline(cmdline);
		// Must come directly before the set-up call, since any call in between could overwrite the
		// painted area.
		paint_stack();
		early_console_setup();
		EXPECT_EQ(serial_port_base, 0x3f8) << cmdline;
		EXPECT_EQ(u.divisor(), 12u) << cmdline;
	}
}

TEST_F(Options, NoCommandLineNoSerial)
{
	// The UART is present, so the silence comes from the missing option and not from missing
	// hardware.
	add_uart(0x3f8);
	early_console_setup();
	EXPECT_EQ(serial_port_base, 0);
	EXPECT_TRUE(bus.log.empty());
}

TEST_F(Options, TextBufferIsMappedWhenTheScreenIsConfigured)
{
	// The list is shared by all tests of the program, so it is emptied before use and again at the
	// end.
	boot_test_identity_maps.clear();
	early_console_setup();
	EXPECT_TRUE(boot_test_identity_maps.empty());

	use_screen();
	early_console_setup();
	ASSERT_EQ(boot_test_identity_maps.size(), 1u);
	uint64_t base = (uint64_t)(uintptr_t)screen;
	EXPECT_EQ(boot_test_identity_maps[0].first, base);
	// A cell takes two bytes, character and attribute, so the range covers 2 * 80 * 25 = 4000
	// bytes.
	EXPECT_EQ(boot_test_identity_maps[0].second, base + 2 * cols * rows);
	boot_test_identity_maps.clear();
}

class Screen : public ConsoleFixture {
protected:
	void SetUp() override
	{
		ConsoleFixture::SetUp();
		use_screen();
	}
	std::vector<port_access> crtc() const { return bus.writes_to(0x3d4, 0x3d5); }
	// The cursor position is written through an index and data port pair: register 14 takes the
	// high byte and 15 the low byte. Position 242 gives 0x00 and 0xf2.
	static std::vector<port_access> cursor_writes(unsigned pos)
	{
		return { { true, 0x3d4, 14 }, { true, 0x3d5, (uint8_t)(pos >> 8) }, { true, 0x3d4, 15 }, { true, 0x3d5, (uint8_t)pos } };
	}
	// Attributes are the odd bytes. Output and scrolling may change characters but must leave each
	// of these at 0x07.
	bool attributes_untouched() const
	{
		for (size_t i = 1; i < sizeof(screen); i += 2)
			if (screen[i] != 0x07)
				return false;
		return true;
	}
	// Looks at the character bytes behind the visible 80 by 25 cells, which still hold the fill
	// '.' if nothing was written past the end.
	bool guard_untouched() const
	{
		for (size_t i = 2 * cols * rows; i < sizeof(screen); i += 2)
			if (screen[i] != '.')
				return false;
		return true;
	}
};

TEST_F(Screen, WritesCharactersAndMovesCursor)
{
	page.screen_info.orig_x = 5;
	page.screen_info.orig_y = 2;
	console_write_string("hi\nyo");
	// The '.' after the text is untouched fill, so a line feed stores no character and does not
	// blank the rest of the row.
	EXPECT_EQ(row_text(2).substr(5, 3), "hi.");
	EXPECT_EQ(row_text(3).substr(0, 3), "yo.");
	EXPECT_EQ(page.screen_info.orig_x, 2);
	EXPECT_EQ(page.screen_info.orig_y, 3);
	// An exact match means that the cursor registers are written once per string, not once per
	// character.
	EXPECT_EQ(crtc(), cursor_writes(3 * 80 + 2));
	EXPECT_TRUE(attributes_untouched());
}

TEST_F(Screen, FullLineWrapsAtOnce)
{
	console_write_string(std::string(80, 'x').c_str());
	// The wrap happens with the 80th character and does not wait for the next one. The line feed
	// that follows therefore moves on from row 1 and leaves it empty.
	EXPECT_EQ(page.screen_info.orig_x, 0);
	EXPECT_EQ(page.screen_info.orig_y, 1);
	console_write_string("\n");
	EXPECT_EQ(page.screen_info.orig_y, 2);
	EXPECT_EQ(row_text(0), std::string(80, 'x'));
	EXPECT_EQ(row_text(1), std::string(80, '.')); /* the empty line */
}

TEST_F(Screen, LineFeedOnLastRowScrolls)
{
	for (int r = 0; r < rows; r++)
		screen[2 * r * cols] = (uint8_t)('A' + r);
	page.screen_info.orig_x = 3;
	page.screen_info.orig_y = 24;
	console_write_string("\n");
	for (int r = 0; r < rows - 1; r++)
		EXPECT_EQ(screen[2 * r * cols], 'A' + r + 1) << r;
	// The new bottom row is filled with spaces, not with the '.' of the fixture.
	EXPECT_EQ(row_text(24), std::string(80, ' '));
	EXPECT_EQ(page.screen_info.orig_x, 0);
	EXPECT_EQ(page.screen_info.orig_y, 24);
	EXPECT_TRUE(attributes_untouched());
	EXPECT_TRUE(guard_untouched());
}

TEST_F(Screen, WrapOnLastCellScrolls)
{
	page.screen_info.orig_x = 79;
	page.screen_info.orig_y = 24;
	console_write_string("z");
	// The wrap at the last cell scrolls at once, so the character is already one row up when the
	// call returns.
	EXPECT_EQ(row_text(23)[79], 'z');
	EXPECT_EQ(page.screen_info.orig_x, 0);
	EXPECT_EQ(page.screen_info.orig_y, 24);
}

TEST_F(Screen, EmptyTextStillPlacesCursor)
{
	page.screen_info.orig_x = 10;
	page.screen_info.orig_y = 1;
	console_write_string("");
	// Row 1, column 10 is 80 + 10 = 90.
	EXPECT_EQ(crtc(), cursor_writes(90));
}

TEST_F(Screen, MonochromeCrtcPort)
{
	crtc_port = 0x3b4;
	console_write_string("a");
	// Index and data writes for two registers make four, all on the monochrome pair.
	EXPECT_EQ(bus.writes_to(0x3b4, 0x3b5).size(), 4u);
	EXPECT_TRUE(crtc().empty());
}

TEST_F(Screen, OffScreenCursorFromLoaderStaysInside)
{
	struct {
		uint8_t x, y;
	} cases[] = { { 200, 3 }, { 3, 100 }, { 255, 255 }, { 80, 25 } };
	// The position fields are bytes, so a loader can pass up to 255. Unchecked, column 255 of row
	// 255 would be cell 20655, far behind the 2000 visible ones.
	for (const auto &c : cases) {
		page.screen_info.orig_x = c.x;
		page.screen_info.orig_y = c.y;
		console_write_string("abc");
		EXPECT_TRUE(guard_untouched()) << (int)c.x << "," << (int)c.y;
		EXPECT_LT(page.screen_info.orig_x, cols);
		EXPECT_LT(page.screen_info.orig_y, rows);
	}
}

TEST_F(Screen, BothDevicesGetTheText)
{
	use_serial(0x3f8);
	console_write_string("ok\n");
	EXPECT_EQ(bus.uarts[0].tx, "ok\r\n");
	EXPECT_EQ(row_text(0).substr(0, 2), "ok");
}

TEST_F(Serial, NumberOutput)
{
	use_serial(0x3f8);
	// min is the least number of digits, padded with zeros. Zero still prints one digit when min
	// is 0 or less, and 64 binary digits are the longest unpadded result.
	struct {
		uint64_t value;
		uint32_t base;
		int min;
		std::string want;
	} cases[] = {
		{ 0, 10, 1, "0" },
		{ 0x1a, 16, 16, "000000000000001a" },
		{ 0, 16, 0, "0" },
		{ 1234567890, 10, 1, "1234567890" },
		{ ~0ull, 10, 1, "18446744073709551615" },
		{ ~0ull, 2, 1, std::string(64, '1') },
		{ 35, 36, 1, "z" },
		{ 5, 10, -3, "5" },
		{ 7, 8, 200, std::string(78, '0') + "7" }, /* clamped to 79 digits */
		{ 7, 1, 1, "" },                           /* bases outside 2..36 print nothing */
		{ 7, 37, 1, "" },
		{ 7, 0, 1, "" },
	};
	for (const auto &c : cases) {
		bus.uarts[0].tx.clear();
		console_write_number(c.value, c.base, c.min);
		EXPECT_EQ(bus.uarts[0].tx, c.want) << c.value << " base " << c.base;
	}
	bus.uarts[0].tx.clear();
	console_write_hex(0xabc);
	console_write_decimal(0);
	// Hex output has a fixed 16 digits and decimal output none to spare, so the last 0 belongs to
	// the second call.
	EXPECT_EQ(bus.uarts[0].tx, "0000000000000abc0");
}

TEST_F(Serial, WarnAndFatal)
{
	use_serial(0x3f8);
	boot_warn("careful");
	EXPECT_EQ(bus.uarts[0].tx, "\r\n\r\ncareful\r\n\r\n");

	bus.uarts[0].tx.clear();
	std::string msg;
	// boot_catch_fatal() returns true when the function ended in the fatal path and hands back the
	// message without the blank lines and the halt notice.
	EXPECT_TRUE(boot_catch_fatal([] { boot_fatal_error("Out of memory"); }, &msg));
	EXPECT_EQ(msg, "Out of memory");
	EXPECT_EQ(bus.uarts[0].tx, "\r\n\r\nOut of memory\r\n\r\n -- System halted");
}

TEST_F(Serial, FatalErrorfDropsOneTrailingLineFeed)
{
	use_serial(0x3f8);
	// One line feed is removed and no more, so "two" keeps its first one, and a message of a
	// single line feed becomes empty.
	struct {
		const char *fmt;
		const char *want;
	} cases[] = {
		{ "TDX: Failed to accept memory\n", "TDX: Failed to accept memory" },
		{ "two\n\n", "two\n" },
		{ "none", "none" },
		{ "\n", "" },
	};
	for (const auto &c : cases) {
		bus.uarts[0].tx.clear();
		std::string msg;
		EXPECT_TRUE(boot_catch_fatal([&] { boot_fatal_errorf(c.fmt); }, &msg));
		EXPECT_EQ(msg, c.want);
	}
	std::string msg;
	bus.uarts[0].tx.clear();
	// The trailing line feed is dropped from the formatted text, after the arguments have been
	// filled in.
	EXPECT_TRUE(boot_catch_fatal([] { boot_fatal_errorf("code %d at 0x%lx\n", -5, 0x1000ul); }, &msg));
	EXPECT_EQ(msg, "code -5 at 0x1000");
	EXPECT_EQ(bus.uarts[0].tx, "\r\n\r\ncode -5 at 0x1000\r\n\r\n -- System halted");
}

TEST_F(Serial, FatalErrorfCutsLongMessages)
{
	std::string msg;
	std::string big(2000, 'm');
	EXPECT_TRUE(boot_catch_fatal([&] { boot_fatal_errorf("%s", big.c_str()); }, &msg));
	// 1023 characters remain, which with the terminating zero make 1024 bytes. The rest is cut off
	// and the fatal path is still taken.
	EXPECT_EQ(msg, std::string(1023, 'm'));
}

TEST_F(Serial, SilentWithoutDevices)
{
	// Nothing configured (the UEFI path): output is dropped, halting still works.
	boot_warn("dropped");
	EXPECT_TRUE(bus.log.empty());
	// The message cannot be shown anywhere, yet the fatal path must still be reached without
	// touching a port.
	EXPECT_TRUE(boot_catch_fatal([] { boot_fatal_error("x"); }));
	EXPECT_TRUE(bus.log.empty());
}

} // namespace
