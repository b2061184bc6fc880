// Interface of the outside vemsa data-acquisition framework as its drivers
// see it: the driver record, device configuration, framework device and
// subdevice records, and the calls of the core module `vemsa` and of the
// 6143 support module `vemsa_6143`.  Members beyond those the drivers use
// belong to the framework.
#pragma once
#include <ostri/types.h>
#include <ostri/device.h>

struct module;
struct vemsa_device;
struct vemsa_devconfig;

#define VEMSA_NDEVCONFOPTS 32

enum vemsa_subdevice_type {
	VEMSA_SUBD_UNUSED = 0,
	VEMSA_SUBD_AI = 1,
	VEMSA_SUBD_AO = 2,
	VEMSA_SUBD_DI = 3,
	VEMSA_SUBD_DO = 4,
	VEMSA_SUBD_DIO = 5,
	VEMSA_SUBD_COUNTER = 6,
	VEMSA_SUBD_TIMER = 7,
	VEMSA_SUBD_MEMORY = 8,
	VEMSA_SUBD_CALIB = 9,
	VEMSA_SUBD_PROC = 10,
	VEMSA_SUBD_SERIAL = 11,
	VEMSA_SUBD_PWM = 12,
};

// Subdevice capability flags.
#define SDF_READABLE 0x00010000
#define SDF_WRITABLE 0x00020000

struct vemsa_driver {
	vemsa_driver *next; // framework-owned list link
	const char *driver_name;
	module *owner;
	int (*attach)(vemsa_device *dev, vemsa_devconfig *it);
	void (*detach)(vemsa_device *dev);
	int (*auto_attach)(vemsa_device *dev, unsigned long context);
	unsigned int num_names;
	const char *const *board_name;
	int offset;
};

struct vemsa_devconfig {
	char board_name[20];
	int options[VEMSA_NDEVCONFOPTS];
};

struct vemsa_subdevice {
	vemsa_device *device;
	int index;
	int type; // vemsa_subdevice_type
	int n_chan;
	int subdev_flags;
	unsigned int maxdata;
	unsigned int io_bits; // channel direction, 1 = output
	unsigned int state;   // last output levels
	void *priv;
	// Digital operations: bits_op updates the channels in `mask` from `*bits`
	// and returns the current levels of all channels in `*bits`.
	int (*insn_bits)(vemsa_device *dev, vemsa_subdevice *s, unsigned int mask, unsigned int *bits);
	int (*insn_config)(vemsa_device *dev, vemsa_subdevice *s, unsigned int chan, int output);
};

struct vemsa_device {
	int minor;
	int attached;
	const vemsa_driver *driver;
	const char *board_name;
	device *class_dev;
	int n_subdevices;
	vemsa_subdevice *subdevices;
	void *priv;
};

extern "C" {
// vemsa
int vemsa_driver_register(vemsa_driver *driver);
void vemsa_driver_unregister(vemsa_driver *driver);
int vemsa_alloc_subdevices(vemsa_device *dev, int num_subdevices);
int __vemsa_request_region(vemsa_device *dev, unsigned long start, unsigned long len);
// vemsa_6143
int subdev_6143_io_init(vemsa_device *dev, vemsa_subdevice *s, unsigned long regbase);
unsigned long subdev_6143_regbase(vemsa_subdevice *s);
}

// The type description of modules using these records depends on this layout.
static_assert(sizeof(vemsa_driver) == 72 && __builtin_offsetof(vemsa_driver, offset) == 64, "vemsa_driver");
static_assert(sizeof(vemsa_devconfig) == 148 && __builtin_offsetof(vemsa_devconfig, options) == 20, "vemsa_devconfig");
static_assert(sizeof(vemsa_subdevice) == 64 && __builtin_offsetof(vemsa_subdevice, priv) == 40, "vemsa_subdevice");
static_assert(sizeof(vemsa_device) == 56 && __builtin_offsetof(vemsa_device, subdevices) == 40, "vemsa_device");
