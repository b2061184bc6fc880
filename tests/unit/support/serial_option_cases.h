// The serial console options as a command line gives them: one table, run
// against the real-mode setup (tests/unit/boot/setup) and the boot stage
// (tests/unit/boot/console), which build the same parser each for its own
// mode.
#pragma once

#include <cstdint>

struct serial_option_case {
	const char *cmdline;
	uint16_t port;           // 0: no serial console
	uint32_t divisor;        // programmed into the latch of port
	uint32_t preset_divisor; // what the UART latches hold beforehand
};

inline constexpr serial_option_case serial_option_cases[] = {
	{ "earlyprintk=serial", 0x3f8, 12, 0 },
	{ "earlyprintk=serial,ttyS1,115200", 0x2f8, 1, 0 },
	{ "earlyprintk=serial,0x2e8,19200", 0x2e8, 6, 0 },
	{ "earlyprintk=ttyS1", 0x2f8, 12, 0 },
	{ "earlyprintk=ttyS2", 0x3f8, 12, 0 },
	{ "earlyprintk=ttyS0,57600", 0x3f8, 2, 0 },
	{ "earlyprintk=,ttyS1,38400", 0x2f8, 3, 0 },
	{ "earlyprintk=serial,38400", 0x3f8, 3, 0 },
	/* No hex digits: the default port, the rate read from behind ",0x". */
	{ "earlyprintk=serial,0x,38400", 0x3f8, 12, 0 },
	{ "earlyprintk=serial,0x0", 0x3f8, 12, 0 },
	{ "earlyprintk=serial,ttyS", 0x3f8, 12, 0 }, /* ends after ttyS: default rate */
	{ "earlyprintk=ttyS", 0x3f8, 12, 0 },
	/* The option buffer still holds ",57600" of the first value behind
	   the NUL of "ttyS": it must not be read as a rate. */
	{ "earlyprintk=ABCDE,57600 earlyprintk=ttyS", 0x3f8, 12, 0 },
	{ "earlyprintk=serial,ttyS1,0x4b00", 0x2f8, 6, 0 },
	{ "earlyprintk=vga", 0, 0, 0 },
	{ "earlyprintk", 0, 0, 0 },
	/* "console=" only when "earlyprintk=" set up no port. */
	{ "earlyprintk=vga console=uart,io,0x3f8,38400", 0x3f8, 3, 0 },
	{ "earlyprintk=ttyS1 console=uart,io,0x3f8,38400", 0x2f8, 12, 0 },
	{ "earlyprintk=serial,ttyS1 console=uart,io,0x2e8,38400", 0x2f8, 12, 0 },
	{ "console=uart8250,io,0x2f8,57600n8", 0x2f8, 2, 0 },
	/* No rate: the one a previous stage programmed stays. */
	{ "console=uart8250,io,0x3f8", 0x3f8, 1, 1 },
	{ "console=uart8250,io,0x3f8", 0x3f8, 12, 12 },
	{ "console=uart8250,io,0x3f8", 0x3f8, 12, 0 }, /* latch reads 0: default rate */
	{ "console=uart,io,0x3f8", 0x3f8, 12, 0 },
	{ "console=uart,io,0x3f8,0", 0x3f8, 12, 0 }, /* explicit 0: default rate */
	{ "console=uart8250,io,0x2f8,0", 0x2f8, 12, 0 },
	{ "console=uart,io,0", 0, 0, 0 },
	{ "console=ttyS0,115200", 0, 0, 0 },
	{ "console=uart,mmio,0xfe000000", 0, 0, 0 },
	{ "quiet", 0, 0, 0 },
};
