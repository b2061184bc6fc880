// C2 programming ports: what a port driver hands to the class core and the
// record the core keeps per registered port.
#pragma once
#include <ostri/types.h>
#include <ostri/kernel.h>
#include <ostri/device.h>

struct c2port_device;

// Supplied and owned by the port driver.
struct c2port_ops {
	u16 block_size;                                 // flash block size in bytes
	u16 blocks_num;                                 // number of flash blocks
	void (*access)(c2port_device *dev, int status); // connect (1) or release (0) the lines
	void (*c2d_dir)(c2port_device *dev, int dir);   // 0: host drives C2D, 1: C2D is an input
	int (*c2d_get)(c2port_device *dev);             // non-zero: C2D high
	void (*c2d_set)(c2port_device *dev, int status);
	void (*c2ck_set)(c2port_device *dev, int status);
};

struct c2port_device {
	unsigned int access : 1;       // lines connected to the target
	unsigned int flash_access : 1; // flash programming enabled
	int id;
	char name[32];
	c2port_ops *ops;
	struct mutex mutex; // serialises every hardware sequence of the port
	device *dev;
	void *private_data; // the port driver's; the core leaves it null
};
static_assert(__builtin_offsetof(c2port_device, id) == 4, "c2port_device");
static_assert(__builtin_offsetof(c2port_device, ops) == 40, "c2port_device");
static_assert(__builtin_offsetof(c2port_device, mutex) == 48, "c2port_device");
static_assert(__builtin_offsetof(c2port_device, dev) == 64, "c2port_device");
static_assert(sizeof(c2port_device) == 80, "c2port_device");
static_assert(sizeof(c2port_ops) == 48, "c2port_ops");

extern "C" {
c2port_device *c2port_device_register(char *name, c2port_ops *ops, void *devdata);
void c2port_device_unregister(c2port_device *dev);
}
