// Device model of the host: classes, class devices with their attribute
// files, and the id allocator.
#include <ostri/device.h>
#include <ostri/idr.h>
#include <ostri/percpu.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modhost.h"
#include "modhost_internal.h"

namespace {

// Size of the buffer handed to show and store callbacks, so a text attribute transfers at most one
// page per call.
constexpr size_t kPageSize = 4096;

// device_create sets exactly one of attr and bin. The text and binary accessors each treat the
// other kind as missing and return -ENOENT_.
struct attr_file {
	device_attribute *attr = nullptr;
	bin_attribute *bin = nullptr;
	// Zero means no limit: the range checks in modhost_bin_read and modhost_bin_write are then
	// skipped.
	size_t_k bin_size = 0; // size published when the file was created
	umode_t mode = 0;
};

// Owned by the device through host_priv and freed in remove_device.
struct host_device {
	std::map<std::string, attr_file> files;
};

struct host_class {
	std::vector<device *> devices; // in creation order
};

std::vector<dev_class *> classes;

host_class *hc(const dev_class *c) { return static_cast<host_class *>(c->host_priv); }
host_device *hdv(const device *d) { return static_cast<host_device *>(d->host_priv); }

// The result points into the device's map, so it is valid only until the device is removed.
attr_file *find_file(device *dev, const char *name)
{
	auto it = hdv(dev)->files.find(name);
	return it == hdv(dev)->files.end() ? nullptr : &it->second;
}

void remove_device(device *dev)
{
	auto &v = hc(dev->cls)->devices;
	for (size_t i = 0; i < v.size(); i++)
		if (v[i] == dev) v.erase(v.begin() + long(i));
	delete hdv(dev);
	// host_priv is wiped along with the rest, so the host_device has to be freed before this fill.
	memset(dev, 0x6b, sizeof *dev);
	delete dev;
}

} // namespace

bool modhost_class_exists(const char *class_name)
{
	for (auto *c : classes)
		if (!strcmp(c->name, class_name)) return true;
	return false;
}

// Returns a copy of the list, so a caller can remove devices while iterating over it.
std::vector<device *> modhost_class_devices(const char *class_name)
{
	for (auto *c : classes)
		if (!strcmp(c->name, class_name)) return hc(c)->devices;
	return {};
}

// Names are unique only within a class; with the same name in two classes, the class created first
// wins.
device *modhost_device_by_name(const char *name)
{
	for (auto *c : classes)
		for (device *d : hc(c)->devices)
			if (!strcmp(d->name, name)) return d;
	return nullptr;
}

int modhost_attr_mode(device *dev, const char *attr)
{
	attr_file *f = find_file(dev, attr);
	return f ? f->mode : -1;
}

long modhost_attr_read(device *dev, const char *attr, std::string &out)
{
	attr_file *f = find_file(dev, attr);
	if (!f || !f->attr) return -ENOENT_;
	if (!(f->mode & 0444)) return -13;
	if (!f->attr->show) return -EIO;
	std::vector<char> page(kPageSize, 0);
	long n = f->attr->show(dev, f->attr, page.data());
	// An oversized count is logged and cut to one page, both in the text and in the returned
	// value.
	if (n > long(kPageSize)) {
		modhost_printf("\0013fill_read_buffer: %s returned bad count\n", attr);
		n = long(kPageSize);
	}
	// A negative result from show is passed on with empty text.
	out = n > 0 ? std::string(page.data(), size_t(n)) : std::string();
	return n;
}

long modhost_attr_write(device *dev, const char *attr, const std::string &text)
{
	attr_file *f = find_file(dev, attr);
	if (!f || !f->attr) return -ENOENT_;
	if (!(f->mode & 0222)) return -13;
	if (!f->attr->store) return -EIO;
	// One byte stays zero, so store gets NUL-terminated text; 5000 bytes of input arrive as 4095.
	size_t len = text.size() < kPageSize - 1 ? text.size() : kPageSize - 1;
	std::vector<char> page(kPageSize, 0);
	memcpy(page.data(), text.data(), len);
	return f->attr->store(dev, f->attr, page.data(), len);
}

long modhost_bin_read(device *dev, const char *attr, long long off, size_t count, std::vector<uint8_t> &out)
{
	attr_file *f = find_file(dev, attr);
	if (!f || !f->bin) return -ENOENT_;
	if (!(f->mode & 0444)) return -13;
	if (!f->bin->read) return -EIO;
	// Clips to the published size: with size 256, offset 250 and count 16, the callback is asked
	// for 6 bytes; offset 256 returns 0 without a call.
	if (f->bin_size) {
		if (off >= (long long)f->bin_size) return 0;
		if (off + (long long)count > (long long)f->bin_size) count = size_t(f->bin_size - size_t(off));
	}
	// A zero count still allocates a byte, so the callback gets a usable pointer.
	std::vector<char> buf(count ? count : 1, 0);
	long n = f->bin->read(nullptr, &dev->kobj, f->bin, buf.data(), off, count);
	out.assign(buf.begin(), buf.begin() + (n > 0 ? n : 0));
	return n;
}

long modhost_bin_write(device *dev, const char *attr, long long off, const std::vector<uint8_t> &data)
{
	attr_file *f = find_file(dev, attr);
	if (!f || !f->bin) return -ENOENT_;
	if (!(f->mode & 0222)) return -13;
	if (!f->bin->write) return -EIO;
	size_t count = data.size();
	if (f->bin_size) {
		// Unlike a read, a write starting at or past the end is an error.
		if (off >= (long long)f->bin_size) return -27; // file too large
		if (off + (long long)count > (long long)f->bin_size) count = size_t(f->bin_size - size_t(off));
	}
	std::vector<char> buf(data.begin(), data.begin() + long(count));
	// The extra zero lies beyond the count passed on and keeps the buffer non-empty for empty
	// data.
	buf.push_back(0);
	return f->bin->write(nullptr, &dev->kobj, f->bin, buf.data(), off, count);
}

extern "C" {

dev_class *class_create(const char *name)
{
	modhost_might_sleep("class_create");
	if (modhost_class_exists(name)) return static_cast<dev_class *>(ERR_PTR(-EEXIST_));
	dev_class *c = new dev_class{};
	// Only the pointer is kept, so the caller's string must outlive the class.
	c->name = name;
	c->host_priv = new host_class;
	classes.push_back(c);
	return c;
}

void class_destroy(const dev_class *cls)
{
	// Accepts the error pointer a failed class_create returns.
	if (!cls || IS_ERR(cls)) return;
	for (size_t i = 0; i < classes.size(); i++)
		if (classes[i] == cls) classes.erase(classes.begin() + long(i));
	// The class is already unlisted, so name lookups miss it while its devices go. remove_device
	// shortens the vector, hence the loop on its front element.
	auto *h = hc(cls);
	while (!h->devices.empty()) remove_device(h->devices.front());
	delete h;
	delete const_cast<dev_class *>(cls);
}

device *device_create(const dev_class *cls, device *parent, kdev_t devt, void *drvdata, const char *fmt, ...)
{
	modhost_might_sleep("device_create");
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof name, fmt, ap);
	va_end(ap);
	// Compared after formatting into 64 bytes, so names that agree in their first 63 characters
	// count as duplicates.
	for (device *d : hc(cls)->devices)
		if (!strcmp(d->name, name)) return static_cast<device *>(ERR_PTR(-EEXIST_));
	device *dev = new device{};
	strcpy(dev->name, name);
	dev->kobj.name = dev->name;
	dev->parent = parent;
	dev->cls = cls;
	dev->devt = devt;
	dev->driver_data = drvdata;
	auto *h = new host_device;
	dev->host_priv = h;
	// The group list and both attribute lists end with a null pointer. A later file with the same
	// name replaces the earlier one.
	for (const attribute_group **g = cls->dev_groups; g && *g; g++) {
		for (attribute **a = (*g)->attrs; a && *a; a++) {
			attr_file f;
			// Relies on the attribute being the first member of device_attribute.
			f.attr = reinterpret_cast<device_attribute *>(*a);
			f.mode = (*a)->mode;
			h->files[(*a)->name] = f;
		}
		for (bin_attribute **b = (*g)->bin_attrs; b && *b; b++) {
			attr_file f;
			f.bin = *b;
			f.bin_size = (*b)->size;
			f.mode = (*b)->attr.mode;
			h->files[(*b)->attr.name] = f;
		}
	}
	// Listed before the hook runs, so the hook can already find the device by name.
	hc(cls)->devices.push_back(dev);
	if (modhost_device_created_hook) modhost_device_created_hook(dev);
	return dev;
}

// Removes the first device of the class with this number.
void device_destroy(const dev_class *cls, kdev_t devt)
{
	for (device *d : hc(cls)->devices)
		if (d->devt == devt) {
			remove_device(d);
			// The erase in remove_device invalidated the loop's iterator, so the loop must end
			// here.
			return;
		}
}

static void dev_print(const char *level, const device *dev, const char *fmt, va_list ap)
{
	char buf[1024];
	int n = snprintf(buf, sizeof buf, "%s%s: ", level, dev ? dev->name : "(NULL device *)");
	vsnprintf(buf + n, sizeof buf - size_t(n), fmt, ap);
	modhost_log_append(buf);
}

void _dev_info(const device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	dev_print("\0016", dev, fmt, ap);
	va_end(ap);
}

void _dev_err(const device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	dev_print("\0013", dev, fmt, ap);
	va_end(ap);
}

void _dev_warn(const device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	dev_print("\0014", dev, fmt, ap);
	va_end(ap);
}

// idr_preload leaves preemption disabled; idr_preload_end (inline in the
// module) enables it again.
void idr_preload(gfp_t gfp_mask)
{
	if (gfp_mask & 0x400u) modhost_might_sleep("idr_preload");
	asm volatile("incl %%gs:%c0" ::"i"(PCPU_HOT_OFFSET + PCPU_HOT_PREEMPT_COUNT)
		     : "memory");
}

// Hands out the lowest free id in [start, end); an end of zero or less means no upper bound but
// INT_MAX. With id 1 taken, start 1 and end 3 give 2, and the next call gives -28.
int idr_alloc(idr *r, void *ptr, int start, int end, gfp_t gfp)
{
	(void)gfp;
	if (start < 0) return -EINVAL;
	if (!r->host_priv) r->host_priv = new std::map<int, void *>;
	auto &m = *static_cast<std::map<int, void *> *>(r->host_priv);
	// Held in a long because this bound is one more than an int can hold.
	long limit = end > 0 ? end : 0x80000000l;
	for (long id = start; id < limit; id++)
		if (!m.count(int(id))) {
			m[int(id)] = ptr;
			return int(id);
		}
	return -28; // no space
}

// Returns the stored pointer, or null for an id that is not allocated.
void *idr_remove(idr *r, unsigned long id)
{
	if (!r->host_priv) return nullptr;
	auto &m = *static_cast<std::map<int, void *> *>(r->host_priv);
	auto it = m.find(int(id));
	if (it == m.end()) return nullptr;
	void *p = it->second;
	m.erase(it);
	return p;
}

} // extern "C"

int modhost_preempt_count()
{
	int v;
	asm volatile("movl %%gs:%c1, %0"
		     : "=r"(v)
		     : "i"(PCPU_HOT_OFFSET + PCPU_HOT_PREEMPT_COUNT));
	return v;
}
