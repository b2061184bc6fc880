// Stand-in for the outside vemsa 6143 support module: sets a subdevice up as
// a 6143 chip (three 8-bit ports A, B, C and a control register at base+3;
// 24 channels, port C in two nibbles) and provides its digital operations.
#include <ostri/module.h>
#include <ostri/irq.h>
#include <vemsa/vemsadev.h>

extern "C" {

#define CHIP_CTRL 3
#define CTRL_MODE_SET 0x80
#define CTRL_A_IN 0x10
#define CTRL_C_HI_IN 0x08
#define CTRL_B_IN 0x02
#define CTRL_C_LO_IN 0x01

// Test hooks: set-up of the subdevice with this index (plus one) fails with
// `subdev_6143_fail_error`; set-ups counted.
int subdev_6143_fail_index;
int subdev_6143_fail_error;
int subdev_6143_init_calls;

unsigned long subdev_6143_regbase(vemsa_subdevice *s) { return (unsigned long)s->priv; }

static void subdev_6143_do_config(vemsa_subdevice *s)
{
	u8 config = CTRL_MODE_SET;
	if (!(s->io_bits & 0x0000ff)) config |= CTRL_A_IN;
	if (!(s->io_bits & 0x00ff00)) config |= CTRL_B_IN;
	if (!(s->io_bits & 0x0f0000)) config |= CTRL_C_LO_IN;
	if (!(s->io_bits & 0xf00000)) config |= CTRL_C_HI_IN;
	outb(config, u16(subdev_6143_regbase(s) + CHIP_CTRL));
}

static int subdev_6143_insn_bits(vemsa_device *dev, vemsa_subdevice *s, unsigned int mask, unsigned int *bits)
{
	(void)dev;
	u16 base = u16(subdev_6143_regbase(s));
	if (mask) {
		s->state = (s->state & ~mask) | (*bits & mask);
		if (mask & 0x0000ff) outb(u8(s->state), base);
		if (mask & 0x00ff00) outb(u8(s->state >> 8), u16(base + 1));
		if (mask & 0xff0000) outb(u8(s->state >> 16), u16(base + 2));
	}
	*bits = unsigned(inb(base)) | unsigned(inb(u16(base + 1))) << 8 | unsigned(inb(u16(base + 2))) << 16;
	return 0;
}

static int subdev_6143_insn_config(vemsa_device *dev, vemsa_subdevice *s, unsigned int chan, int output)
{
	(void)dev;
	if (chan >= unsigned(s->n_chan)) return -EINVAL;
	unsigned int mask = chan < 8 ? 0x0000ff : chan < 16 ? 0x00ff00
					  : chan < 20       ? 0x0f0000
							    : 0xf00000;
	if (output)
		s->io_bits |= mask;
	else
		s->io_bits &= ~mask;
	subdev_6143_do_config(s);
	return 0;
}

int subdev_6143_io_init(vemsa_device *dev, vemsa_subdevice *s, unsigned long regbase)
{
	(void)dev;
	subdev_6143_init_calls++;
	if (subdev_6143_fail_index && s->index + 1 == subdev_6143_fail_index) return subdev_6143_fail_error;
	s->priv = (void *)regbase;
	s->type = VEMSA_SUBD_DIO;
	s->subdev_flags = SDF_READABLE | SDF_WRITABLE;
	s->n_chan = 24;
	s->maxdata = 1;
	s->io_bits = 0;
	s->state = 0;
	s->insn_bits = subdev_6143_insn_bits;
	s->insn_config = subdev_6143_insn_config;
	subdev_6143_do_config(s); // all channels inputs
	return 0;
}

static int __init vemsa_6143_init(void) { return 0; }
static void __exit vemsa_6143_exit(void) {}
module_init(vemsa_6143_init);
module_exit(vemsa_6143_exit);

} // extern "C"

EXPORT_SYMBOL(subdev_6143_io_init);
EXPORT_SYMBOL(subdev_6143_regbase);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vemsa 6143 digital-I/O support (test stand-in)");
