// Test module that uses the host's general services: port I/O, the
// interrupt flag, locks, memory, strings, ids and class devices with
// attribute files.  The test calls its functions directly.
#include <ostri/module.h>
#include <ostri/device.h>
#include <ostri/idr.h>
#include <ostri/irq.h>
#include <ostri/kernel.h>
#include <ostri/slab.h>

extern "C" {

struct svc_item {
	int id;
	int value;
	char name[8];
	device *dev;
};

static dev_class *svc_class;
static idr svc_idr;
static spinlock_t svc_lock;
static mutex svc_mutex;
static unsigned long svc_flags;
static int svc_level;
int svc_irq_count;
int svc_irq_saw_if;

int svc_ports(void)
{
	outb(0x5a, 0x300);
	u8 b = inb(0x301);
	outw(0x1234, 0x302);
	u16 w = inw(0x302);
	outl(0xdeadbeef, 0x304);
	u32 l = inl(0x304);
	u8 imm = inb(0x80);
	return int(b) + int(w) + int(l & 0xff) + int(imm);
}

// clang-format off
void svc_cli(void) { asm volatile("cli" ::: "memory"); }
void svc_sti(void) { asm volatile("sti" ::: "memory"); }
void svc_pv_disable(void) { asm volatile("call *pv_ops+%c0(%%rip)" ::"i"(PV_IRQ_DISABLE) : "rax", "memory"); }
void svc_pv_enable(void) { asm volatile("call *pv_ops+%c0(%%rip)" ::"i"(PV_IRQ_ENABLE) : "rax", "memory"); }
// clang-format on
void svc_local_disable(void) { local_irq_disable(); }
void svc_local_enable(void) { local_irq_enable(); }
void svc_lock_irqsave(void) { svc_flags = _raw_spin_lock_irqsave(&svc_lock); }
void svc_unlock_irqrestore(void) { _raw_spin_unlock_irqrestore(&svc_lock, svc_flags); }
void svc_lock_twice(void)
{
	_raw_spin_lock(&svc_lock);
	_raw_spin_lock(&svc_lock);
}
void svc_sleep_under_lock(void)
{
	svc_flags = _raw_spin_lock_irqsave(&svc_lock);
	mutex_lock(&svc_mutex);
}
int svc_fault(int *p) { return *(volatile int *)p; }

int svc_handler(int irq, void *dev_id)
{
	(void)dev_id;
	svc_irq_count += irq;
	svc_irq_saw_if = int(pv_ops.irq.save_fl() != 0);
	return 1;
}

static ssize_t_k value_show(device *dev, device_attribute *attr, char *buf)
{
	(void)attr;
	svc_item *it = (svc_item *)dev_get_drvdata(dev);
	return sprintf(buf, "%d\n", it->value);
}

static ssize_t_k value_store(device *dev, device_attribute *attr, const char *buf, size_t_k count)
{
	(void)attr;
	int v;
	if (sscanf(buf, "%d", &v) != 1) return -EINVAL;
	svc_item *it = (svc_item *)dev_get_drvdata(dev);
	mutex_lock(&svc_mutex);
	it->value = v;
	mutex_unlock(&svc_mutex);
	return (ssize_t_k)count;
}

static ssize_t_k blob_read(file *f, kobject *kobj, bin_attribute *attr, char *buf, loff_t_k off, size_t_k count)
{
	(void)f;
	(void)attr;
	svc_item *it = (svc_item *)dev_get_drvdata(kobj_to_dev(kobj));
	for (size_t_k i = 0; i < count; i++) buf[i] = char(it->id + off + (loff_t_k)i);
	return (ssize_t_k)count;
}

static device_attribute dev_attr_value = { { "value", 0644 }, value_show, value_store };
static bin_attribute bin_attr_blob = { { "blob", 0444 }, 64, nullptr, blob_read, nullptr };
static attribute *svc_attrs[] = { &dev_attr_value.attr, nullptr };
static bin_attribute *svc_bin_attrs[] = { &bin_attr_blob, nullptr };
static const attribute_group svc_group = { nullptr, svc_attrs, svc_bin_attrs };
static const attribute_group *svc_groups[] = { &svc_group, nullptr };

svc_item *svc_add(const char *name)
{
	svc_item *it = (svc_item *)kzalloc(sizeof(svc_item), GFP_KERNEL);
	if (!it) return (svc_item *)ERR_PTR(-ENOMEM);
	idr_preload(GFP_KERNEL);
	unsigned long flags = _raw_spin_lock_irqsave(&svc_lock);
	int id = idr_alloc(&svc_idr, it, 0, 0, GFP_ATOMIC);
	_raw_spin_unlock_irqrestore(&svc_lock, flags);
	idr_preload_end();
	if (id < 0) {
		kfree(it);
		return (svc_item *)ERR_PTR(id);
	}
	it->id = id;
	sized_strscpy(it->name, name, sizeof it->name);
	it->dev = device_create(svc_class, nullptr, 0, it, "svc%d", id);
	_dev_info(it->dev, "added %s (%d)\n", it->name, int(strnlen(name, 100)));
	return it;
}

void svc_remove(svc_item *it)
{
	unsigned long flags = _raw_spin_lock_irqsave(&svc_lock);
	idr_remove(&svc_idr, (unsigned long)it->id);
	_raw_spin_unlock_irqrestore(&svc_lock, flags);
	device_destroy(svc_class, 0);
	kfree(it);
}

u32 svc_crc(const unsigned char *p, size_t_k n) { return crc32_le(~0u, p, n) ^ byte_rev_table[1]; }

static int __init modtest_svc_init(void)
{
	_printk(KERN_INFO "svc: loading\n");
	__mutex_init(&svc_mutex, "svc_mutex", nullptr);
	__const_udelay(10 * 4295);
	svc_class = class_create("svc");
	if (IS_ERR(svc_class)) return (int)PTR_ERR(svc_class);
	svc_class->dev_groups = svc_groups;
	return 0;
}

static void __exit modtest_svc_exit(void) { class_destroy(svc_class); }

module_init(modtest_svc_init);
module_exit(modtest_svc_exit);

} // extern "C"

MODULE_LICENSE("GPL");
MODULE_PARM_DESC(svc_level, "Visible test parameter");
module_param(svc_level, int, 0444);
