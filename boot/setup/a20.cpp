// Enabling the A20 line: BIOS, keyboard controller, fast gate.
#include "boot.h"

#define A20_ENABLE_LOOPS 255
#define A20_TEST_ADDR (4 * 0x80) /* the vector of interrupt 0x80 */
#define A20_TEST_SHORT 32
#define A20_TEST_LONG 2097152 /* 2^21 */

extern "C" {

int kbc_wait_empty(void)
{
	u32 loops = 100000;
	u32 ffs = 32;
	u8 status;

	while (loops--) {
		port80_delay();

		status = in_byte(0x64);
		if (status == 0xff) {
			/* A floating bus: no controller. */
			if (!--ffs)
				return -1;
		}
		if (status & 1) {
			/* Output buffer full: discard the byte. */
			port80_delay();
			(void)in_byte(0x60);
		} else if (!(status & 2)) {
			return 0;
		}
	}
	return -1;
}

u32 a20_wraparound_test(u32 loops)
{
	u32 ok = 0;
	u32 saved, ctr;

	set_fs(0x0000);
	set_gs(0xffff);

	saved = ctr = rdfs32(A20_TEST_ADDR);

	while (loops--) {
		wrfs32(++ctr, A20_TEST_ADDR);
		port80_delay();
		ok = rdgs32(A20_TEST_ADDR + 0x10) ^ ctr;
		if (ok)
			break;
	}

	wrfs32(saved, A20_TEST_ADDR);
	return ok;
}

static void enable_a20_bios(void)
{
	struct bios_register_block ireg;

	bios_register_block_init(&ireg);
	ireg.ax = 0x2401;
	bios_intcall(0x15, &ireg, nullptr);
}

static void enable_a20_kbc(void)
{
	kbc_wait_empty();
	out_byte(0xd1, 0x64); /* write output port */
	kbc_wait_empty();
	out_byte(0xdf, 0x60); /* A20 on */
	kbc_wait_empty();
	out_byte(0xff, 0x64); /* null command, needed by some controllers */
	kbc_wait_empty();
}

static void enable_a20_fast(void)
{
	u8 port_a = in_byte(0x92);
	port_a |= 0x02;  /* A20 */
	port_a &= ~0x01; /* never the reset bit */
	out_byte(port_a, 0x92);
}

int enable_a20_line(void)
{
	int loops = A20_ENABLE_LOOPS;
	int kbc_err;

	while (loops--) {
		if (a20_wraparound_test(A20_TEST_SHORT))
			return 0;

		enable_a20_bios();
		if (a20_wraparound_test(A20_TEST_SHORT))
			return 0;

		kbc_err = kbc_wait_empty();
		/* The BIOS may be slow to act. */
		if (a20_wraparound_test(A20_TEST_SHORT))
			return 0;

		if (!kbc_err) {
			enable_a20_kbc();
			if (a20_wraparound_test(A20_TEST_LONG))
				return 0;
		}

		enable_a20_fast();
		if (a20_wraparound_test(A20_TEST_LONG))
			return 0;
	}
	return -1;
}

} /* extern "C" */
