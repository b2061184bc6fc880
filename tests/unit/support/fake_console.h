// A fake port bus for console tests: an 8250 model (divisor latch, line
// status) at any base port, a CRTC recorder, and the boot_params page that
// carries the cursor.  Installs itself in port_access_ops and restores the
// console globals afterwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/ident_map.h>

// From boot/string.h, which renames the C library's names for host builds.
extern "C" void (*memcpy_overlap_warning)(const char *text);

// Runs console code against an in-memory model of the serial and video ports. ConsoleFixture
// points port_access_ops at lambdas that forward to its fake_bus through the global active_bus.
// The bus finds the fake_uart that owns the port, reads or updates its registers and logs the
// access for later comparison. Tests call helpers such as use_serial or use_screen after SetUp,
// which clears the console globals that they set.
struct port_access {
	bool write;
	uint16_t port;
	uint8_t value;
	bool operator==(const port_access &o) const
	{
		return write == o.write && port == o.port && value == o.value;
	}
};

// gtest uses this in failure messages, so a mismatch reads as out(0x3f8, 0x41) and not as raw
// bytes.
inline std::ostream &operator<<(std::ostream &os, const port_access &a)
{
	char buf[48];
	std::snprintf(buf, sizeof(buf), "%s(0x%x, 0x%02x)", a.write ? "out" : "in", a.port, a.value);
	return os << buf;
}

struct fake_uart {
	uint16_t base = 0;
	uint8_t lcr = 0, dll = 0, dlm = 0, ier = 0, mcr = 0, fcr = 0;
	// Line status reads that report "busy" before THRE shows; < 0 = never.
	long busy_reads = 0;
	// Line status reads since the last transmitted byte, because out() resets it. With busy_reads
	// = 2, two reads after a byte give 0x00 and the third gives 0x60.
	long lsr_reads = 0;
	std::string tx;
	uint32_t divisor() const { return dlm * 256u + dll; }
};

struct fake_bus {
	// A deque, so that references returned by add_uart stay valid when more ports are added.
	std::deque<fake_uart> uarts;
	std::vector<port_access> log;
	bool log_lsr = false;

	// *reg is written only on a hit, so callers look at it only after a non-null result. With base
	// 0x3f8, port 0x3fd gives register 5.
	fake_uart *uart_at(uint16_t port, unsigned *reg)
	{
		for (auto &u : uarts)
			if (port >= u.base && port < u.base + 8) {
				*reg = port - u.base;
				return &u;
			}
		return nullptr;
	}
	uint8_t in(uint16_t port)
	{
		unsigned reg;
		uint8_t v = 0xff;
		if (fake_uart *u = uart_at(port, &reg)) {
			bool dlab = u->lcr & 0x80;
			switch (reg) {
			case 0: v = dlab ? u->dll : 0; break;
			case 1: v = dlab ? u->dlm : u->ier; break;
			case 3: v = u->lcr; break;
			case 4: v = u->mcr; break;
			case 5:
				u->lsr_reads++;
				if (u->busy_reads < 0 || u->lsr_reads <= u->busy_reads)
					v = 0x00;
				else
					v = 0x60;
				// A polling loop would flood the log, so line status reads are recorded only when
				// a test sets log_lsr.
				if (!log_lsr)
					return v;
				break;
			default: v = 0; break;
			}
		}
		log.push_back({ false, port, v });
		return v;
	}
	void out(uint8_t value, uint16_t port)
	{
		log.push_back({ true, port, value });
		unsigned reg;
		if (fake_uart *u = uart_at(port, &reg)) {
			bool dlab = u->lcr & 0x80;
			switch (reg) {
			case 0:
				// While DLAB (bit 7 of lcr) is set, registers 0 and 1 are the divisor latch, so
				// such a write must not count as transmitted text.
				if (dlab)
					u->dll = value;
				else {
					u->tx.push_back((char)value);
					u->lsr_reads = 0;
				}
				break;
			case 1: (dlab ? u->dlm : u->ier) = value; break;
			case 2: u->fcr = value; break;
			case 3: u->lcr = value; break;
			case 4: u->mcr = value; break;
			}
		}
	}
	std::vector<port_access> writes_to(uint16_t lo, uint16_t hi) const
	{
		std::vector<port_access> r;
		for (auto &a : log)
			if (a.write && a.port >= lo && a.port <= hi)
				r.push_back(a);
		return r;
	}
};

inline fake_bus *active_bus;

class ConsoleFixture : public ::testing::Test {
protected:
	fake_bus bus;
	boot_params page{};
	boot_params *saved_page = nullptr;
	static constexpr int cols = 80, rows = 25;
	// Text buffer with a guard area behind it to catch stray writes.
	uint8_t screen[2 * cols * rows + 64];

	void SetUp() override
	{
		active_bus = &bus;
		port_access_ops.in_byte = [](u16 p) -> u8 { return active_bus->in(p); };
		port_access_ops.out_byte = [](u8 v, u16 p) { active_bus->out(v, p); };
		// A word write is two byte writes, low byte first: 0x120e to 0x3d4 logs 0x0e at 0x3d4 and
		// then 0x12 at 0x3d5.
		port_access_ops.out_word = [](u16 v, u16 p) {
			active_bus->out((u8)v, p);
			active_bus->out((u8)(v >> 8), p + 1);
		};
		saved_page = current_boot_params;
		current_boot_params = &page;
		// What early_console_setup and the identity map install.
		memcpy_overlap_warning = boot_warn;
		console_map_range = identity_map_range;
		serial_port_base = 0;
		screen_cols = screen_rows = 0;
		crtc_port = 0;
		text_video_base = nullptr;
		// The fill covers the guard area too, so a stray write there shows up as a changed byte.
		for (size_t i = 0; i < sizeof(screen); i += 2) {
			screen[i] = '.';
			screen[i + 1] = 0x07;
		}
	}
	void TearDown() override
	{
		port_access_ops = {};
		memcpy_overlap_warning = nullptr;
		console_map_range = nullptr;
		serial_port_base = 0;
		screen_cols = screen_rows = 0;
		text_video_base = nullptr;
		// page is a member and dies with the fixture, so the global must stop pointing at it here.
		current_boot_params = saved_page;
		active_bus = nullptr;
	}
	fake_uart &add_uart(uint16_t base)
	{
		bus.uarts.push_back(fake_uart{});
		bus.uarts.back().base = base;
		return bus.uarts.back();
	}
	void use_serial(uint16_t base)
	{
		add_uart(base);
		serial_port_base = base;
	}
	void use_screen()
	{
		screen_cols = cols;
		screen_rows = rows;
		crtc_port = 0x3d4;
		text_video_base = screen;
	}
	void set_cmdline(const char *text)
	{
		// The page holds a raw address, so the text is copied into a member that outlives the
		// call. The address is split into a low and a high 32-bit half.
		cmdline = text;
		uint64_t a = (uint64_t)(uintptr_t)cmdline.c_str();
		page.hdr.cmd_line_ptr = (uint32_t)a;
		page.ext_cmd_line_ptr = (uint32_t)(a >> 32);
	}
	std::string row_text(int r) const
	{
		std::string s;
		for (int c = 0; c < cols; c++)
			s.push_back((char)screen[2 * (r * cols + c)]);
		return s;
	}
	std::string cmdline;
};
