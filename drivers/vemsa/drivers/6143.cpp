// 6143: standalone 6143 digital-I/O chips at fixed I/O port addresses, as
// digital-I/O subdevices of the vemsa framework.  The chip's register work
// is the framework's 6143 support module; this driver only reserves each
// chip's ports and hands the subdevice over.
#include <ostri/module.h>
#include <ostri/device.h>
#include <ostri/ioport.h>
#include <vemsa/vemsadev.h>

extern "C" {

#define DEV_6143_IOSIZE 4

static int dev_6143_attach(vemsa_device *dev, vemsa_devconfig *it)
{
	int n;
	for (n = 0; n < VEMSA_NDEVCONFOPTS; n++)
		if (!it->options[n]) break;
	if (n == 0) {
		_dev_warn(dev->class_dev, "no devices specified\n");
		return -EINVAL;
	}

	int ret = vemsa_alloc_subdevices(dev, n);
	if (ret) return ret;

	// The framework may hand back more subdevices than there are options;
	// those beyond the options have no base address and stay untouched.
	for (int i = 0; i < dev->n_subdevices && i < VEMSA_NDEVCONFOPTS; i++) {
		vemsa_subdevice *s = &dev->subdevices[i];
		unsigned long iobase = it->options[i];
		// A chip whose ports someone else holds is left out; the rest still
		// attach.
		if (__vemsa_request_region(dev, iobase, DEV_6143_IOSIZE)) {
			s->type = VEMSA_SUBD_UNUSED;
			continue;
		}
		ret = subdev_6143_io_init(dev, s, iobase);
		if (ret) {
			// Detach skips unused subdevices, so release this chip's ports now.
			release_region(iobase, DEV_6143_IOSIZE);
			s->type = VEMSA_SUBD_UNUSED;
			return ret;
		}
	}
	return 0;
}

static void dev_6143_detach(vemsa_device *dev)
{
	for (int i = 0; i < dev->n_subdevices; i++) {
		vemsa_subdevice *s = &dev->subdevices[i];
		if (s->type != VEMSA_SUBD_UNUSED) release_region(subdev_6143_regbase(s), DEV_6143_IOSIZE);
	}
}

static vemsa_driver dev_6143_driver = {
	nullptr,
	"6143",
	THIS_MODULE,
	dev_6143_attach,
	dev_6143_detach,
	nullptr,
	0,
	nullptr,
	0,
};

static int __init dev_6143_driver_init(void) { return vemsa_driver_register(&dev_6143_driver); }
module_init(dev_6143_driver_init);

static void __exit dev_6143_driver_exit(void) { vemsa_driver_unregister(&dev_6143_driver); }
module_exit(dev_6143_driver_exit);

} // extern "C"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vemsa driver for standalone 6143 devices");
MODULE_AUTHOR("Vemsa project <info@vemsa.org>");
