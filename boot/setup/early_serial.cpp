// Serial console of the setup, from "earlyprintk" or "console".
#include "boot.h"

#define DEFAULT_SERIAL_PORT 0x3f8
#define DEFAULT_BAUD 9600

static const u32 serial_port_table[2] = { 0x3f8, 0x2f8 };

extern "C" {

void early_serial_setup(int port, int baud)
{
	unsigned char c;
	int divisor;

	outb(0x3, port + 3); /* 8n1 */
	outb(0, port + 1);   /* no interrupts */
	outb(0, port + 2);   /* no FIFO */
	outb(0x3, port + 4); /* DTR + RTS */

	/* A baud of 0 (explicit, or read back from an unprogrammed latch)
	   is never divided by: the default rate applies. */
	if (baud == 0)
		baud = DEFAULT_BAUD;
	divisor = 115200 / baud;
	c = inb(port + 3);
	outb(c | 0x80, port + 3);
	outb(divisor & 0xff, port);
	outb((divisor >> 8) & 0xff, port + 1);
	outb(c & ~0x80, port + 3);

	serial_port_base = port;
}

static void parse_earlyprintk(void)
{
	int baud = DEFAULT_BAUD;
	char arg[32];
	int pos = 0;
	int port = 0;

	if (cmdline_get_option("earlyprintk", arg, sizeof(arg)) <= 0)
		return;

	char *e;
	bool tty_test = true;

	if (!strncmp(arg, "serial", 6)) {
		port = DEFAULT_SERIAL_PORT;
		pos = 6;
		if (arg[6] == ',') {
			pos = 7;
			if (!strncmp(arg + 7, "0x", 2)) {
				tty_test = false;
				port = (int)simple_strtoull(arg + 9, &e, 16);
				if (port == 0 || e == arg + 9)
					port = DEFAULT_SERIAL_PORT;
				else
					pos = (int)(e - arg);
			}
		}
	} else if (arg[0] == ',') {
		pos = 1;
	}

	if (tty_test && !strncmp(arg + pos, "ttyS", 4)) {
		pos += 4;
		port = (int)serial_port_table[arg[pos] == '1' ? 1 : 0];
		/* Step over the port digit, never over the terminator: what
		   lies behind it is an older value or stack garbage. */
		if (arg[pos])
			pos++;
	}

	if (arg[pos] == ',')
		pos++;

	baud = (int)simple_strtoull(arg + pos, &e, 0);
	if (baud == 0 || arg + pos == e)
		baud = DEFAULT_BAUD;

	if (port)
		early_serial_setup(port, baud);
}

static int probe_baud(int port)
{
	unsigned char lcr, dll, dlh;
	unsigned int quot;

	lcr = inb(port + 3);
	outb(lcr | 0x80, port + 3);
	dll = inb(port);
	dlh = inb(port + 1);
	outb(lcr, port + 3);
	quot = (dlh << 8) | dll;

	/* An unprogrammed latch reads 0: keep the default rate. */
	if (!quot)
		return DEFAULT_BAUD;
	return (int)(115200u / quot);
}

static void parse_console_uart8250(void)
{
	char optstr[64], *options;
	int baud;
	int port;

	if (cmdline_get_option("console", optstr, sizeof(optstr)) <= 0)
		return;

	options = optstr;
	if (!strncmp(options, "uart8250,io,", 12))
		options += 12;
	else if (!strncmp(options, "uart,io,", 8))
		options += 8;
	else
		return;

	port = (int)simple_strtoull(options, &options, 0);
	if (!port)
		return;

	if (options[0] == ',')
		baud = (int)simple_strtoull(options + 1, &options, 0);
	else
		baud = probe_baud(port);

	early_serial_setup(port, baud);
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
