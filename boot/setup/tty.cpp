// Setup console: the BIOS teletype and, once set up, the serial port.
#include "boot.h"

extern "C" {

u32 serial_port_base;

static void serial_putchar(int c)
{
	unsigned int timeout = 0xffff;

	/* A dead port costs 0xffff status reads per byte, never a hang. */
	while ((in_byte(serial_port_base + 5) & 0x20) == 0 && --timeout)
		cpu_relax();
	out_byte(c, serial_port_base);
}

static void bios_putchar(int c)
{
	struct bios_register_block ireg;

	bios_register_block_init(&ireg);
	ireg.bx = 0x0007;
	ireg.cx = 0x0001;
	ireg.ah = 0x0e;
	ireg.al = c;
	bios_intcall(0x10, &ireg, nullptr);
}

void putchar(int c)
{
	if (c == '\n')
		putchar('\r');
	bios_putchar(c);
	if (serial_port_base)
		serial_putchar(c);
}

void puts(const char *s)
{
	while (*s)
		putchar(*s++);
}

} /* extern "C" */
