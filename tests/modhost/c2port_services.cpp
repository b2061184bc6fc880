// Removal of one class device by its own record.  device_destroy finds a
// device by number, which cannot tell apart devices sharing a number (every
// C2 port has number 0); this removes exactly the device it is given.
#include <ostri/device.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modhost.h"
#include "modhost_internal.h"

extern "C" void device_unregister(device *dev)
{
	if (!dev || IS_ERR(dev)) return;
	modhost_might_sleep("device_unregister");
	const dev_class *cls = dev->cls;
	auto devices = modhost_class_devices(cls->name);
	bool found = false;
	for (device *d : devices) found |= d == dev;
	if (!found) {
		fprintf(stderr, "modhost: device_unregister of a device not in its class\n");
		abort();
	}
	// Give the device a number no other device of the class has, then remove
	// it by that number.
	kdev_t unique = 0xfffff000u;
	for (bool clash = true; clash; unique++) {
		clash = false;
		for (device *d : devices) clash |= d != dev && d->devt == unique;
		if (!clash) break;
	}
	dev->devt = unique;
	char name[sizeof dev->name];
	memcpy(name, dev->name, sizeof name);
	device_destroy(cls, unique);
	if (modhost_device_removed_hook) modhost_device_removed_hook(name);
}

void (*modhost_device_removed_hook)(const char *name);

void (*modhost_device_created_hook)(device *dev);
