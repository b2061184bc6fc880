// core: class core for Silicon Labs C2 programming ports.  Port drivers
// register their line operations; each port becomes a class device
// "c2port<N>" whose attributes expose the target's identity and flash.
#include <ostri/module.h>
#include <ostri/kernel.h>
#include <ostri/device.h>
#include <ostri/idr.h>
#include <ostri/irq.h>
#include <ostri/slab.h>
#include <ostri/c2port.h>

#define DRIVER_VERSION "0.51.0"

// Target registers selected by an Address Write.
#define C2PORT_DEVICEID 0x00
#define C2PORT_REVID 0x01
#define C2PORT_FPCTL 0x02
#define C2PORT_FPDAT 0xB4

// Status bits of the address register.
#define C2PORT_OUT_READY 0x01
// Each byte written to the flash data register is followed by a wait for this bit to clear, and
// each byte read from it is preceded by a wait for C2PORT_OUT_READY.
#define C2PORT_IN_BUSY 0x02

// Flash commands and the target's acceptance status.
#define C2PORT_BLOCK_READ 0x06
#define C2PORT_BLOCK_WRITE 0x07
#define C2PORT_DEVICE_ERASE 0x03
#define C2PORT_COMMAND_OK 0x0D

// Flash addresses travel as two bytes.
#define C2PORT_ADDRESSABLE 65536
// Block lengths are kept in a u8 and sent as one byte, so this must not exceed 255.
#define C2PORT_MAX_XFER 128

#define GFP_NOWAIT 0x800u

// Reason code of a fortified strscpy write overflow.
#define FORTIFY_STRSCPY_WRITE ((3 << 1) | 1)

extern "C" {

void __fortify_panic(const u8 reason, size_t_k avail, size_t_k size);

static inline void udelay(unsigned long usecs) { __const_udelay(usecs * 4295); }

// Guards only the id table. Line traffic started from the attribute files is serialised by each
// port's own mutex instead.
static spinlock_t c2port_idr_lock;
static idr c2port_idr;
static dev_class *c2port_class;

// The port's flash size as the attributes show it: the product as an int.
static int c2port_flash_size(const c2port_ops *ops)
{
	return (int)((u32)ops->blocks_num * ops->block_size);
}

// The part of the flash the two address bytes can reach.
static long c2port_flash_extent(const c2port_ops *ops)
{
	// For example, 64 blocks of 512 bytes give 32768 and are fully reachable, while 256 such
	// blocks give 131072 and are cut to 65536. Reads and writes bound their offsets with this
	// value, whereas the flash_size attribute shows the full product.
	long size = (long)((u32)ops->blocks_num * ops->block_size);
	return size < C2PORT_ADDRESSABLE ? size : C2PORT_ADDRESSABLE;
}

// ---- bit level --------------------------------------------------------

// One clock pulse; the low phase runs with local interrupts off.  Kept out
// of line: its interrupt-flag sites are patched once, not per caller.
static __attribute__((noinline)) void c2port_strobe_ck(c2port_device *dev)
{
	c2port_ops *ops = dev->ops;

	// An interrupt taken during the low phase could stretch it towards the 25 us that resets the
	// target. Interrupts are switched back on unconditionally, so this must not be called with
	// them already disabled.
	local_irq_disable();
	ops->c2ck_set(dev, 0);
	udelay(1);
	ops->c2ck_set(dev, 1);
	local_irq_enable();
	udelay(1);
}

// Holding the clock low for 25 us resets the target.
static void c2port_reset(c2port_device *dev)
{
	c2port_ops *ops = dev->ops;

	local_irq_disable();
	ops->c2ck_set(dev, 0);
	udelay(25);
	ops->c2ck_set(dev, 1);
	local_irq_enable();
	udelay(1);
}

// Selects the target register that later data frames act on. The frame has no wait phase, so it
// cannot report a target that fails to answer. C2PORT_FPDAT, 0xB4, goes out as 0, 0, 1, 0, 1, 1,
// 0, 1.
static void c2port_write_ar(c2port_device *dev, u8 addr)
{
	c2port_ops *ops = dev->ops;

	c2port_strobe_ck(dev); // START
	ops->c2d_dir(dev, 0);  // instruction 11, first bit first
	ops->c2d_set(dev, 1);
	c2port_strobe_ck(dev);
	ops->c2d_set(dev, 1);
	c2port_strobe_ck(dev);
	for (int i = 0; i < 8; i++) { // address, least significant bit first
		ops->c2d_set(dev, addr & 0x01);
		c2port_strobe_ck(dev);
		addr >>= 1;
	}
	// Direction 1 releases the data line so that the target can drive it; 0 makes the host drive
	// it.
	ops->c2d_dir(dev, 1);
	c2port_strobe_ck(dev); // STOP
}

// Eight bits in, least significant first, each sampled after its strobe.
static u8 c2port_read_byte(c2port_device *dev)
{
	c2port_ops *ops = dev->ops;
	u8 value = 0;

	for (int i = 0; i < 8; i++) {
		// Shifting before sampling lets the first bit enter at 0x80 and move down seven times to
		// bit 0. A target sending 1 and then seven zeros therefore yields 0x01.
		value >>= 1;
		c2port_strobe_ck(dev);
		if (ops->c2d_get(dev)) value |= 0x80;
	}
	return value;
}

static int c2port_read_ar(c2port_device *dev, u8 *addr)
{
	c2port_ops *ops = dev->ops;

	c2port_strobe_ck(dev); // START
	ops->c2d_dir(dev, 0);  // instruction 10: bits 0 then 1
	ops->c2d_set(dev, 0);
	c2port_strobe_ck(dev);
	ops->c2d_set(dev, 1);
	c2port_strobe_ck(dev);
	ops->c2d_dir(dev, 1);
	*addr = c2port_read_byte(dev);
	c2port_strobe_ck(dev); // STOP
	return 0;
}

// The target holds C2D low while it is busy.  A timeout leaves the frame
// without its STOP; the next frame opens with its own START.
static int c2port_wait(c2port_device *dev)
{
	c2port_ops *ops = dev->ops;

	for (int i = 0; i < 20; i++) {
		c2port_strobe_ck(dev);
		if (ops->c2d_get(dev)) return 0;
		udelay(1);
	}
	return -EIO;
}

static int c2port_write_dr(c2port_device *dev, u8 data)
{
	c2port_ops *ops = dev->ops;

	c2port_strobe_ck(dev); // START
	ops->c2d_dir(dev, 0);  // instruction 01: bits 1 then 0
	ops->c2d_set(dev, 1);
	c2port_strobe_ck(dev);
	ops->c2d_set(dev, 0);
	c2port_strobe_ck(dev);
	ops->c2d_set(dev, 0); // length 00: one byte
	c2port_strobe_ck(dev);
	ops->c2d_set(dev, 0);
	c2port_strobe_ck(dev);
	for (int i = 0; i < 8; i++) {
		ops->c2d_set(dev, data & 0x01);
		c2port_strobe_ck(dev);
		data >>= 1;
	}
	ops->c2d_dir(dev, 1);
	if (c2port_wait(dev) < 0) return -EIO;
	c2port_strobe_ck(dev); // STOP
	return 0;
}

// Reads one byte from the register last selected with c2port_write_ar. On -EIO *data is left
// unset, so callers test the result before using it.
static int c2port_read_dr(c2port_device *dev, u8 *data)
{
	c2port_ops *ops = dev->ops;

	c2port_strobe_ck(dev); // START
	ops->c2d_dir(dev, 0);  // instruction 00, length 00
	for (int i = 0; i < 4; i++) {
		ops->c2d_set(dev, 0);
		c2port_strobe_ck(dev);
	}
	ops->c2d_dir(dev, 1);
	if (c2port_wait(dev) < 0) return -EIO;
	*data = c2port_read_byte(dev);
	c2port_strobe_ck(dev); // STOP
	return 0;
}

static int c2port_poll_in_busy(c2port_device *dev)
{
	u8 addr;

	for (int i = 0; i < 20; i++) {
		if (c2port_read_ar(dev, &addr) < 0) return -EIO;
		if (!(addr & C2PORT_IN_BUSY)) return 0;
		udelay(1);
	}
	return -EIO;
}

static int c2port_poll_out_ready(c2port_device *dev)
{
	u8 addr;

	// Each try is a full address read of 12 strobes at 2 us or more, plus the extra 1 us, so 10000
	// tries allow the target at least 250 ms. The 20 tries of the busy poll amount to at least
	// half a millisecond.
	for (int i = 0; i < 10000; i++) {
		if (c2port_read_ar(dev, &addr) < 0) return -EIO;
		if (addr & C2PORT_OUT_READY) return 0;
		udelay(1);
	}
	return -EIO;
}

// ---- flash programming interface --------------------------------------

static int c2port_enable_flash(c2port_device *dev)
{
	int ret;

	c2port_write_ar(dev, C2PORT_FPCTL);
	ret = c2port_write_dr(dev, 0x02);
	if (ret < 0) return ret;
	ret = c2port_write_dr(dev, 0x01);
	if (ret < 0) return ret;
	for (int i = 0; i < 25; i++) udelay(1000); // the interface settles
	return 0;
}

// Separates two failures: -EIO means that no status byte arrived, -EBUSY that one arrived but was
// not C2PORT_COMMAND_OK.
static int c2port_read_status(c2port_device *dev)
{
	u8 status;

	if (c2port_poll_out_ready(dev) < 0) return -EIO;
	if (c2port_read_dr(dev, &status) < 0) return -EIO;
	return status == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

// Sends a flash command and checks that the target accepts it.
static int c2port_command(c2port_device *dev, u8 cmd)
{
	// The register stays selected for all that follows the command: block header, data and
	// confirmation bytes are sent with no new address write. The caller's mutex keeps other frames
	// from selecting a different register in between.
	c2port_write_ar(dev, C2PORT_FPDAT);
	c2port_write_dr(dev, cmd);
	if (c2port_poll_in_busy(dev) < 0) return -EIO;
	return c2port_read_status(dev);
}

// Address (high byte first) and length of a block transfer.
static int c2port_send_block(c2port_device *dev, long offset, u8 n)
{
	// Offset 0x1234 with n = 128 is sent as 0x12, 0x34, 0x80. The casts drop higher offset bits,
	// so callers must first check the offset against c2port_flash_extent, which never exceeds
	// 65536.
	const u8 bytes[3] = { (u8)(offset >> 8), (u8)offset, n };

	for (int i = 0; i < 3; i++) {
		c2port_write_dr(dev, bytes[i]);
		if (c2port_poll_in_busy(dev) < 0) return -EIO;
	}
	return c2port_read_status(dev);
}

// Transfers at most 128 bytes and returns the number read, so a larger request takes repeated
// calls with a rising offset. Reading at or past the end returns 0. If a byte fails midway, the
// error is returned and the bytes already in buffer are not counted.
static ssize_t_k c2port_flash_read(c2port_device *dev, char *buffer, loff_t_k offset, size_t_k count)
{
	long size = c2port_flash_extent(dev->ops);
	u8 n = C2PORT_MAX_XFER;
	int ret;

	if (offset >= size) return 0;
	// The comparison comes before the narrowing: a count of 256 keeps n at 128 instead of becoming
	// 0 in the cast. With an extent of 65536, offset 65500 and count 4096, the two limits take n
	// from 128 to 36.
	if (count < n) n = (u8)count;
	if (size - offset < n) n = (u8)(size - offset);
	if (n == 0) return 0;

	ret = c2port_command(dev, C2PORT_BLOCK_READ);
	if (ret < 0) return ret;
	ret = c2port_send_block(dev, offset, n);
	if (ret < 0) return ret;
	for (int i = 0; i < n; i++) {
		if (c2port_poll_out_ready(dev) < 0) return -EIO;
		if (c2port_read_dr(dev, (u8 *)&buffer[i]) < 0) return -EIO;
	}
	return n;
}

// Mirrors the read path and its limit of 128 bytes a call, but an offset at or past the end is
// -EINVAL instead of 0. Nothing is erased beforehand; that is a separate step through flash_erase.
static ssize_t_k c2port_flash_write(c2port_device *dev, const char *data, loff_t_k offset, size_t_k count)
{
	long size = c2port_flash_extent(dev->ops);
	u8 n = C2PORT_MAX_XFER;
	int ret;

	if (offset >= size) return -EINVAL;
	if (count < n) n = (u8)count;
	if (size - offset < n) n = (u8)(size - offset);

	ret = c2port_command(dev, C2PORT_BLOCK_WRITE);
	if (ret < 0) return ret;
	ret = c2port_send_block(dev, offset, n);
	if (ret < 0) return ret;
	for (int i = 0; i < n; i++) {
		ret = c2port_write_dr(dev, (u8)data[i]);
		if (ret < 0) return ret;
		if (c2port_poll_in_busy(dev) < 0) return -EIO;
	}
	if (c2port_poll_out_ready(dev) < 0) return -EIO;
	return n;
}

// Once the target has accepted the command, the three confirmation bytes follow in this order,
// each taken by the target before the next is sent. The last poll waits for the target to report
// back.
static int c2port_flash_erase(c2port_device *dev)
{
	static const u8 confirm[3] = { 0xDE, 0xAD, 0xA5 };
	int ret;

	ret = c2port_command(dev, C2PORT_DEVICE_ERASE);
	if (ret < 0) return ret;
	for (int i = 0; i < 3; i++) {
		c2port_write_dr(dev, confirm[i]);
		if (c2port_poll_in_busy(dev) < 0) return -EIO;
	}
	if (c2port_poll_out_ready(dev) < 0) return -EIO;
	return 0;
}

// ---- attributes --------------------------------------------------------

static c2port_device *to_port(device *dev) { return (c2port_device *)dev_get_drvdata(dev); }

static ssize_t_k c2port_show_name(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return sprintf(buf, "%s\n", to_port(dev)->name);
}

static ssize_t_k c2port_show_flash_blocks_num(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return sprintf(buf, "%d\n", to_port(dev)->ops->blocks_num);
}

static ssize_t_k c2port_show_flash_block_size(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return sprintf(buf, "%d\n", to_port(dev)->ops->block_size);
}

static ssize_t_k c2port_show_flash_size(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return sprintf(buf, "%d\n", c2port_flash_size(to_port(dev)->ops));
}

static ssize_t_k access_show(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return sprintf(buf, "%d\n", to_port(dev)->access);
}

static ssize_t_k access_store(device *dev, device_attribute *attr, const char *buf, size_t_k count)
{
	c2port_device *c2dev = to_port(dev);
	c2port_ops *ops = c2dev->ops;
	int status;
	(void)attr;

	if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

	mutex_lock(&c2dev->mutex);
	c2dev->access = !!status;
	// Clock high before the lines are connected, so connecting is no strobe.
	if (c2dev->access) ops->c2ck_set(c2dev, 1);
	ops->access(c2dev, c2dev->access);
	if (c2dev->access) ops->c2d_dir(c2dev, 1);
	mutex_unlock(&c2dev->mutex);
	return count;
}

static ssize_t_k c2port_store_reset(device *dev, device_attribute *attr, const char *buf, size_t_k count)
{
	c2port_device *c2dev = to_port(dev);
	(void)attr;
	(void)buf;

	if (!c2dev->access) return -EBUSY;

	mutex_lock(&c2dev->mutex);
	c2port_reset(c2dev);
	// A reset target has to go through c2port_enable_flash again, so erase, read and write answer
	// -EBUSY until flash_access is written once more.
	c2dev->flash_access = 0;
	mutex_unlock(&c2dev->mutex);
	return count;
}

// Shared by dev_id and rev_id, which differ only in the register. Address write and data read
// happen under one hold of the mutex; otherwise another reader could select its own register
// between them.
static ssize_t_k c2port_show_id(device *dev, char *buf, u8 reg)
{
	c2port_device *c2dev = to_port(dev);
	u8 data;
	int ret;

	if (!c2dev->access) return -EBUSY;

	mutex_lock(&c2dev->mutex);
	c2port_write_ar(c2dev, reg);
	ret = c2port_read_dr(c2dev, &data);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		_dev_err(dev, "cannot read from %s\n", c2dev->name);
		return ret;
	}
	return sprintf(buf, "%d\n", data);
}

static ssize_t_k c2port_show_dev_id(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return c2port_show_id(dev, buf, C2PORT_DEVICEID);
}

static ssize_t_k c2port_show_rev_id(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return c2port_show_id(dev, buf, C2PORT_REVID);
}

static ssize_t_k c2port_show_flash_access(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	return sprintf(buf, "%d\n", to_port(dev)->flash_access);
}

static ssize_t_k c2port_store_flash_access(device *dev, device_attribute *attr, const char *buf,
					   size_t_k count)
{
	c2port_device *c2dev = to_port(dev);
	int status, ret;
	(void)attr;

	if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

	mutex_lock(&c2dev->mutex);
	if (!c2dev->access) {
		mutex_unlock(&c2dev->mutex);
		_dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
		return -EBUSY;
	}
	// Writing 0 only clears the flag and sends nothing to the target. Writing non-zero runs the
	// enable sequence each time, even when the flag was already set.
	c2dev->flash_access = !!status;
	if (!c2dev->flash_access) {
		mutex_unlock(&c2dev->mutex);
		return count;
	}
	ret = c2port_enable_flash(c2dev);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		_dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
		return ret;
	}
	return count;
}

static ssize_t_k c2port_store_flash_erase(device *dev, device_attribute *attr, const char *buf,
					  size_t_k count)
{
	c2port_device *c2dev = to_port(dev);
	int ret;
	(void)attr;
	(void)buf;

	if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

	mutex_lock(&c2dev->mutex);
	ret = c2port_flash_erase(c2dev);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) {
		_dev_err(dev, "cannot erase %s flash\n", c2dev->name);
		return ret;
	}
	return count;
}

// The port is found from the file's kobject, since one bin_attribute object serves every port.
static ssize_t_k c2port_read_flash_data(file *filp, kobject *kobj, bin_attribute *attr, char *buffer,
					loff_t_k offset, size_t_k count)
{
	c2port_device *c2dev = to_port(kobj_to_dev(kobj));
	ssize_t_k ret;
	(void)filp;
	(void)attr;

	if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

	mutex_lock(&c2dev->mutex);
	ret = c2port_flash_read(c2dev, buffer, offset, count);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) _dev_err(c2dev->dev, "cannot read %s flash\n", c2dev->name);
	return ret;
}

static ssize_t_k c2port_write_flash_data(file *filp, kobject *kobj, bin_attribute *attr, char *buffer,
					 loff_t_k offset, size_t_k count)
{
	c2port_device *c2dev = to_port(kobj_to_dev(kobj));
	ssize_t_k ret;
	(void)filp;
	(void)attr;

	if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

	mutex_lock(&c2dev->mutex);
	ret = c2port_flash_write(c2dev, buffer, offset, count);
	mutex_unlock(&c2dev->mutex);
	if (ret < 0) _dev_err(c2dev->dev, "cannot write %s flash\n", c2dev->name);
	return ret;
}

// The first argument becomes both the variable name and the file name users see, so renaming it
// changes the interface.
#define C2PORT_ATTR(nm, md, sh, st) \
	static device_attribute dev_attr_##nm = { { #nm, md }, sh, st }

C2PORT_ATTR(name, 0444, c2port_show_name, nullptr);
C2PORT_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
C2PORT_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
C2PORT_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);
C2PORT_ATTR(access, 0644, access_show, access_store);
C2PORT_ATTR(reset, 0200, nullptr, c2port_store_reset);
C2PORT_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);
C2PORT_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);
C2PORT_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
C2PORT_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

// One object for every port; each registration sets its size.
static bin_attribute bin_attr_flash_data = {
	{ "flash_data", 0644 }, 0, nullptr, c2port_read_flash_data, c2port_write_flash_data
};

// A new attribute gets a file only when listed here, ahead of the closing nullptr. The table
// reaches the devices through c2port_groups, which c2port_init hangs on the class.
static attribute *c2port_attrs[] = {
	&dev_attr_name.attr, &dev_attr_flash_blocks_num.attr, &dev_attr_flash_block_size.attr,
	&dev_attr_flash_size.attr, &dev_attr_access.attr, &dev_attr_reset.attr,
	&dev_attr_dev_id.attr, &dev_attr_rev_id.attr, &dev_attr_flash_access.attr,
	&dev_attr_flash_erase.attr, nullptr
};

static bin_attribute *c2port_bin_attrs[] = { &bin_attr_flash_data, nullptr };

static const attribute_group c2port_group = { nullptr, c2port_attrs, c2port_bin_attrs };

static const attribute_group *c2port_groups[] = { &c2port_group, nullptr };

// ---- registration -------------------------------------------------------

c2port_device *c2port_device_register(char *name, c2port_ops *ops, void *devdata)
{
	static lock_class_key mutex_key;
	c2port_device *c2dev;
	size_t_k len;
	int ret;
	(void)devdata;

	// These five callbacks are called later without a null test, so a driver missing one is
	// refused here.
	if (unlikely(!ops) || unlikely(!ops->access || !ops->c2d_dir || !ops->c2ck_set || !ops->c2d_get ||
				       !ops->c2d_set))
		return (c2port_device *)ERR_PTR(-EINVAL);

	c2dev = (c2port_device *)kzalloc(sizeof(*c2dev), GFP_KERNEL);
	if (unlikely(!c2dev)) return (c2port_device *)ERR_PTR(-ENOMEM);

	// Memory for the id table is set aside while sleeping is allowed, because the insert runs
	// under a spin lock and uses GFP_NOWAIT. Ids start at 0, and a freed one can be given out
	// again.
	idr_preload(GFP_KERNEL);
	_raw_spin_lock_irq(&c2port_idr_lock);
	ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
	_raw_spin_unlock_irq(&c2port_idr_lock);
	idr_preload_end();
	if (ret < 0) goto error_idr_alloc;
	c2dev->id = ret;

	bin_attr_flash_data.size = (size_t_k)((u32)ops->blocks_num * ops->block_size);

	// The record is complete before its attribute files appear: a handler
	// may run as soon as the device exists.
	len = strnlen(name, sizeof(c2dev->name));
	// A name that fits gets one more byte for its terminator: 5 letters give 6. A name that fills
	// the field keeps len at the field size and loses its tail in the copy. Either way the check
	// below does not fire.
	len = len == sizeof(c2dev->name) ? len : len + 1;
	if (len > sizeof(c2dev->name)) __fortify_panic(FORTIFY_STRSCPY_WRITE, sizeof(c2dev->name), len);
	sized_strscpy(c2dev->name, name, len);
	c2dev->ops = ops;
	__mutex_init(&c2dev->mutex, "&c2dev->mutex", &mutex_key);
	c2dev->access = 0;
	c2dev->flash_access = 0;

	c2dev->dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->id);
	if (IS_ERR(c2dev->dev)) {
		ret = (int)PTR_ERR(c2dev->dev);
		goto error_device_create;
	}
	dev_set_drvdata(c2dev->dev, c2dev);

	// Every port starts disconnected.
	ops->access(c2dev, 0);

	_dev_info(c2dev->dev, "C2 port %s added\n", name);
	_dev_info(c2dev->dev, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name, ops->blocks_num,
		  ops->block_size, c2port_flash_size(ops));
	return c2dev;

// Clean-up runs in reverse order and falls through: a failed device gives back its id and then the
// record, a failed id only the record.
error_device_create:
	_raw_spin_lock_irq(&c2port_idr_lock);
	idr_remove(&c2port_idr, c2dev->id);
	_raw_spin_unlock_irq(&c2port_idr_lock);
error_idr_alloc:
	kfree(c2dev);
	return (c2port_device *)ERR_PTR(ret);
}
EXPORT_SYMBOL(c2port_device_register);

// Accepts null but not the error pointer of a failed registration, which would be dereferenced.
// The record is freed, so the caller must not use the port afterwards.
void c2port_device_unregister(c2port_device *c2dev)
{
	if (!c2dev) return;

	_dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);

	// Every port device has number 0: remove this port's own device, not the
	// first of the class with that number.  The device goes before its id is
	// freed, or a registration in between would be handed the same id and
	// create a second "c2portN" while this one still exists.
	device_unregister(c2dev->dev);

	_raw_spin_lock_irq(&c2port_idr_lock);
	idr_remove(&c2port_idr, c2dev->id);
	_raw_spin_unlock_irq(&c2port_idr_lock);

	kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

// ---- module -------------------------------------------------------------

static int __init c2port_init(void)
{
	_printk(KERN_INFO "Silicon Labs C2 port support v. " DRIVER_VERSION " - (C) 2026 Ostri C2 port maintainers\n");

	c2port_class = class_create("c2port");
	if (IS_ERR(c2port_class)) {
		_printk(KERN_ERR "c2port: failed to allocate class\n");
		return (int)PTR_ERR(c2port_class);
	}
	// Set before any port can register, so that each new device is created with its attribute
	// files.
	c2port_class->dev_groups = c2port_groups;
	return 0;
}

static void __exit c2port_exit(void)
{
	class_destroy(c2port_class);
}

module_init(c2port_init);
module_exit(c2port_exit);

} // extern "C"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
MODULE_AUTHOR("Ostri C2 port maintainers <c2port@ostri.invalid>");
