// Parser of the serial console options, compiled into the 16-bit setup and
// into the 64-bit boot stage.  It only reads the option value: no port I/O,
// and nothing but the prefix compare and number parsing of the stage it is
// built for.
#include <boot/serial_options.h>

#ifdef BOOT_SETUP
#include "../setup/libc.h"
#else
#include <boot/string.h>
#endif

#define EARLYPRINTK_DEFAULT_BAUD 9600

static const u16 legacy_serial_ports[2] = { EARLYPRINTK_DEFAULT_PORT, 0x2f8 };

extern "C" {

// serial[,0x<port>|,ttyS<n>][,<baud>] or [,]ttyS<n>[,<baud>]
void serial_parse_earlyprintk(const char *arg, struct serial_choice *out)
{
	int port = 0;
	int pos = 0;
	bool tty_test = true;
	char *e;

	if (!strncmp(arg, "serial", 6)) {
		port = EARLYPRINTK_DEFAULT_PORT;
		pos = 6;
		if (arg[6] == ',') {
			pos = 7;
			if (!strncmp(arg + 7, "0x", 2)) {
				tty_test = false;
				u64 v = simple_strtoull(arg + 9, &e, 16);
				/* No digits or 0: the default port, the rate
				   read from behind the comma. */
				if (v && e != arg + 9) {
					port = (int)v;
					pos = (int)(e - arg);
				}
			}
		}
	} else if (arg[0] == ',') {
		pos = 1;
	}

	if (tty_test && !strncmp(arg + pos, "ttyS", 4)) {
		pos += 4;
		port = legacy_serial_ports[arg[pos] == '1' ? 1 : 0];
		/* Step over the port digit, never over the terminator: what
		   lies behind it is an older value or stack garbage. */
		if (arg[pos])
			pos++;
	}

	if (arg[pos] == ',')
		pos++;
	u64 baud = simple_strtoull(arg + pos, &e, 0);
	if (baud == 0 || e == arg + pos)
		baud = EARLYPRINTK_DEFAULT_BAUD;

	out->port = port;
	out->baud = (int)baud;
	out->baud_from_latch = false;
}

// uart8250,io,<port>[,<baud>...] or uart,io,<port>[,<baud>...]
void serial_parse_console(const char *arg, struct serial_choice *out)
{
	const char *p;
	char *e;

	out->port = 0;
	out->baud = 0;
	out->baud_from_latch = false;
	if (!strncmp(arg, "uart8250,io,", 12))
		p = arg + 12;
	else if (!strncmp(arg, "uart,io,", 8))
		p = arg + 8;
	else
		return;

	int port = (int)simple_strtoull(p, &e, 0);
	if (!port)
		return;
	out->port = port;
	if (*e == ',')
		out->baud = (int)simple_strtoull(e + 1, &e, 0);
	else
		out->baud_from_latch = true;
}

} /* extern "C" */
