// Serial console of the setup, from "earlyprintk" or "console" (the option
// values are parsed by boot/lib/serial_options.cpp).
#include "boot.h"

#include <boot/serial_options.h>

#define DEFAULT_BAUD 9600

extern "C" {

void early_serial_setup(int port, int baud)
{
	unsigned char c;
	int divisor;

	out_byte(0x3, port + 3); /* 8n1 */
	out_byte(0, port + 1);   /* no interrupts */
	out_byte(0, port + 2);   /* no FIFO */
	out_byte(0x3, port + 4); /* DTR + RTS */

	/* A baud of 0 (explicit, or read back from an unprogrammed latch)
	   is never divided by: the default rate applies. */
	if (baud == 0)
		baud = DEFAULT_BAUD;
	divisor = 115200 / baud;
	c = in_byte(port + 3);
	out_byte(c | 0x80, port + 3);
	out_byte(divisor & 0xff, port);
	out_byte((divisor >> 8) & 0xff, port + 1);
	out_byte(c & ~0x80, port + 3);

	serial_port_base = port;
}

static void parse_earlyprintk(void)
{
	char arg[32];
	struct serial_choice c;

	if (cmdline_get_option("earlyprintk", arg, sizeof(arg)) <= 0)
		return;
	serial_parse_earlyprintk(arg, &c);
	if (c.port)
		early_serial_setup(c.port, c.baud);
}

static int probe_baud(int port)
{
	unsigned char lcr, dll, dlh;
	unsigned int quot;

	lcr = in_byte(port + 3);
	out_byte(lcr | 0x80, port + 3);
	dll = in_byte(port);
	dlh = in_byte(port + 1);
	out_byte(lcr, port + 3);
	quot = (dlh << 8) | dll;

	/* An unprogrammed latch reads 0: keep the default rate. */
	if (!quot)
		return DEFAULT_BAUD;
	return (int)(115200u / quot);
}

static void parse_console_uart8250(void)
{
	char optstr[64];
	struct serial_choice c;

	if (cmdline_get_option("console", optstr, sizeof(optstr)) <= 0)
		return;
	serial_parse_console(optstr, &c);
	if (c.port)
		early_serial_setup(c.port, c.baud_from_latch ? probe_baud(c.port) : c.baud);
}

void setup_console_init(void)
{
	u32 ptr = boot_params.hdr.cmd_line_ptr;

	/* The setup reaches only a command line below 1 MiB. */
	if (ptr >= 0x100000)
		return;

	parse_earlyprintk();
	if (!serial_port_base)
		parse_console_uart8250();
}

} /* extern "C" */
