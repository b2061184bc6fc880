// Serial console choice from the values of "earlyprintk=" and
// "console=uart8250,io,..." (boot/lib/serial_options.cpp).  The real-mode
// setup and the boot stage both compile it; each reads the option with its
// own command-line code and programs the UART itself.
#pragma once

#include <boot/types.h>

/* ttyS0, the port "earlyprintk=serial" means without one named */
#define EARLYPRINTK_DEFAULT_PORT 0x3f8

struct serial_choice {
	int port;             /* 0: the value names no serial port */
	int baud;             /* 0 is never divided by: the UART code's default */
	bool baud_from_latch; /* no rate given: keep what the latch holds */
};

extern "C" {

void serial_parse_earlyprintk(const char *arg, struct serial_choice *out);
void serial_parse_console(const char *arg, struct serial_choice *out);
}
