// Stand-in for the outside vemsa framework core: the driver list, subdevice
// allocation and I/O region requests its drivers call, and a few entry
// points the tests use in place of the framework's configuration calls.
#include <ostri/module.h>
#include <ostri/device.h>
#include <ostri/ioport.h>
#include <ostri/slab.h>
#include <vemsa/vemsadev.h>

extern "C" {

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name, int flags);

vemsa_driver *vemsa_drivers;
// Test hooks: the next subdevice allocation fails with this error; every
// allocation gives this many subdevices more than asked; calls counted.
int vemsa_alloc_error;
int vemsa_alloc_extra;
int vemsa_alloc_calls;
int vemsa_region_calls;

static bool same_name(const char *a, const char *b)
{
	while (*a && *a == *b) a++, b++;
	return *a == *b;
}

int vemsa_driver_register(vemsa_driver *driver)
{
	for (vemsa_driver *d = vemsa_drivers; d; d = d->next)
		if (d == driver || same_name(d->driver_name, driver->driver_name)) return -EBUSY;
	driver->next = vemsa_drivers;
	vemsa_drivers = driver;
	return 0;
}

void vemsa_driver_unregister(vemsa_driver *driver)
{
	for (vemsa_driver **p = &vemsa_drivers; *p; p = &(*p)->next)
		if (*p == driver) {
			*p = driver->next;
			driver->next = nullptr;
			return;
		}
}

int vemsa_alloc_subdevices(vemsa_device *dev, int num_subdevices)
{
	vemsa_alloc_calls++;
	if (vemsa_alloc_error) {
		int err = vemsa_alloc_error;
		vemsa_alloc_error = 0;
		return err;
	}
	if (num_subdevices < 1) return -EINVAL;
	num_subdevices += vemsa_alloc_extra;
	auto *s = static_cast<vemsa_subdevice *>(kzalloc(sizeof(vemsa_subdevice) * size_t_k(num_subdevices), GFP_KERNEL));
	if (!s) return -ENOMEM;
	dev->subdevices = s;
	dev->n_subdevices = num_subdevices;
	for (int i = 0; i < num_subdevices; i++) {
		s[i].device = dev;
		s[i].index = i;
	}
	return 0;
}

int __vemsa_request_region(vemsa_device *dev, unsigned long start, unsigned long len)
{
	vemsa_region_calls++;
	if (!start) {
		_dev_warn(dev->class_dev, "I/O base address not specified\n");
		return -EINVAL;
	}
	if (!__request_region(&ioport_resource, start, len, dev->board_name, 0)) {
		_dev_warn(dev->class_dev, "I/O port conflict (%#lx,%lu)\n", start, len);
		return -EIO;
	}
	return 0;
}

// --- test entry points ---

static int vemsa_minors;

vemsa_device *vemsa_test_new_device(void)
{
	auto *dev = static_cast<vemsa_device *>(kzalloc(sizeof(vemsa_device), GFP_KERNEL));
	auto *cdev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
	if (!dev || !cdev) {
		kfree(dev);
		kfree(cdev);
		return nullptr;
	}
	dev->minor = vemsa_minors++;
	char *p = cdev->name;
	const char *base = "vemsa";
	while (*base) *p++ = *base++;
	// minors below 100 are enough for the tests
	if (dev->minor >= 10) *p++ = char('0' + dev->minor / 10 % 10);
	*p++ = char('0' + dev->minor % 10);
	dev->class_dev = cdev;
	return dev;
}

// The framework's configuration step: the driver named in the
// configuration's board name attaches the device.
int vemsa_test_attach(vemsa_device *dev, vemsa_devconfig *it)
{
	for (vemsa_driver *d = vemsa_drivers; d; d = d->next)
		if (same_name(d->driver_name, it->board_name)) {
			dev->driver = d;
			dev->board_name = d->driver_name;
			int ret = d->attach(dev, it);
			dev->attached = ret == 0;
			return ret;
		}
	return -EIO;
}

// Detach through the driver, then the framework frees the subdevices.
void vemsa_test_detach(vemsa_device *dev)
{
	if (dev->driver && dev->driver->detach) dev->driver->detach(dev);
	kfree(dev->subdevices);
	dev->subdevices = nullptr;
	dev->n_subdevices = 0;
	dev->attached = 0;
	dev->driver = nullptr;
}

void vemsa_test_free_device(vemsa_device *dev)
{
	kfree(dev->class_dev);
	kfree(dev);
}

static int __init vemsa_init(void) { return 0; }
static void __exit vemsa_exit(void) {}
module_init(vemsa_init);
module_exit(vemsa_exit);

} // extern "C"

EXPORT_SYMBOL(vemsa_driver_register);
EXPORT_SYMBOL(vemsa_driver_unregister);
EXPORT_SYMBOL(vemsa_alloc_subdevices);
EXPORT_SYMBOL(__vemsa_request_region);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vemsa framework core (test stand-in)");
