// Device model records shared by the host and the modules: classes,
// class devices, attributes and attribute groups.
#pragma once
#include <ostri/types.h>

typedef u16 umode_t;
typedef u32 kdev_t; // device number (the C library owns "dev_t")
typedef long ssize_t_k;
typedef long long loff_t_k;

struct file;
struct device;

struct kobject {
	const char *name;
	void *host_priv;
};

struct attribute {
	const char *name;
	umode_t mode;
};

struct device_attribute {
	attribute attr;
	ssize_t_k (*show)(device *dev, device_attribute *attr, char *buf);
	ssize_t_k (*store)(device *dev, device_attribute *attr, const char *buf, size_t_k count);
};

struct bin_attribute {
	attribute attr;
	size_t_k size;
	void *priv;
	ssize_t_k (*read)(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t_k off,
			  size_t_k count);
	ssize_t_k (*write)(file *filp, kobject *kobj, bin_attribute *attr, char *buf, loff_t_k off,
			   size_t_k count);
};

struct attribute_group {
	const char *name;
	attribute **attrs;         // null-terminated
	bin_attribute **bin_attrs; // null-terminated
};

// The kernel's "class" (a C++ keyword, hence the name).
struct dev_class {
	const char *name;
	const attribute_group **class_groups;
	const attribute_group **dev_groups; // installed on every device of the class
	void *host_priv;
};

struct device {
	kobject kobj; // first: kobj_to_dev is a plain cast
	char name[64];
	device *parent;
	const dev_class *cls;
	kdev_t devt;
	void *driver_data;
	void *host_priv;
};

static inline device *kobj_to_dev(kobject *kobj) { return (device *)kobj; }
static inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
static inline const char *dev_name(const device *dev) { return dev->name; }

extern "C" {
dev_class *class_create(const char *name);
void class_destroy(const dev_class *cls);
device *device_create(const dev_class *cls, device *parent, kdev_t devt, void *drvdata, const char *fmt, ...);
void device_destroy(const dev_class *cls, kdev_t devt);
void device_unregister(device *dev);
void _dev_info(const device *dev, const char *fmt, ...);
void _dev_err(const device *dev, const char *fmt, ...);
void _dev_warn(const device *dev, const char *fmt, ...);
}
