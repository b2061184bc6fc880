// Test port driver: registers C2 ports whose lines are driven through a
// small I/O-port adapter per port, so the host's C2 target model sees every
// line change.  The tests call c2tp_add/c2tp_remove directly.
#include <ostri/module.h>
#include <ostri/irq.h>
#include <ostri/c2port.h>

// Adapter registers, from the port's base.
#define C2TP_CK 0     // write: C2CK level
#define C2TP_D_OUT 1  // write: level driven on C2D
#define C2TP_D_DIR 2  // write: 0 host drives C2D, 1 input
#define C2TP_D_IN 3   // read: C2D level
#define C2TP_ACCESS 4 // write: 1 connect the lines, 0 release them

#define C2TP_SLOTS 4

extern "C" {

static c2port_ops c2tp_ops[C2TP_SLOTS];
static u16 c2tp_base[C2TP_SLOTS];
static c2port_device *c2tp_port[C2TP_SLOTS];
static bool c2tp_used[C2TP_SLOTS];

// The ops record identifies the slot: private_data is not yet set while
// the core calls access() inside registration.
static u16 c2tp_io(c2port_device *dev, int reg) { return (u16)(c2tp_base[dev->ops - c2tp_ops] + reg); }

static void c2tp_access(c2port_device *dev, int status) { outb((u8)status, c2tp_io(dev, C2TP_ACCESS)); }
static void c2tp_c2d_dir(c2port_device *dev, int dir) { outb((u8)dir, c2tp_io(dev, C2TP_D_DIR)); }
static int c2tp_c2d_get(c2port_device *dev) { return inb(c2tp_io(dev, C2TP_D_IN)) & 1; }
static void c2tp_c2d_set(c2port_device *dev, int status) { outb((u8)status, c2tp_io(dev, C2TP_D_OUT)); }
static void c2tp_c2ck_set(c2port_device *dev, int status) { outb((u8)status, c2tp_io(dev, C2TP_CK)); }

// Registers a port on the adapter at `base`; `missing` (1..5) leaves that
// line operation null: access, c2d_dir, c2ck_set, c2d_get, c2d_set.
c2port_device *c2tp_add(char *name, u16 base, u16 blocks_num, u16 block_size, int missing)
{
	int i;
	for (i = 0; i < C2TP_SLOTS && c2tp_used[i]; i++) {
	}
	if (i == C2TP_SLOTS) return (c2port_device *)ERR_PTR(-EBUSY);
	c2port_ops *ops = &c2tp_ops[i];
	ops->block_size = block_size;
	ops->blocks_num = blocks_num;
	ops->access = missing == 1 ? nullptr : c2tp_access;
	ops->c2d_dir = missing == 2 ? nullptr : c2tp_c2d_dir;
	ops->c2ck_set = missing == 3 ? nullptr : c2tp_c2ck_set;
	ops->c2d_get = missing == 4 ? nullptr : c2tp_c2d_get;
	ops->c2d_set = missing == 5 ? nullptr : c2tp_c2d_set;
	c2tp_base[i] = base;
	c2port_device *port = c2port_device_register(name, ops, nullptr);
	if (IS_ERR(port)) return port;
	c2tp_used[i] = true;
	c2tp_port[i] = port;
	return port;
}

void c2tp_remove(c2port_device *port)
{
	c2port_device_unregister(port);
	for (int i = 0; i < C2TP_SLOTS; i++)
		if (c2tp_used[i] && c2tp_port[i] == port) {
			c2tp_used[i] = false;
			c2tp_port[i] = nullptr;
		}
}

static int __init c2tp_init(void) { return 0; }

static void __exit c2tp_exit(void)
{
	for (int i = 0; i < C2TP_SLOTS; i++)
		if (c2tp_used[i]) c2port_device_unregister(c2tp_port[i]);
}

module_init(c2tp_init);
module_exit(c2tp_exit);

} // extern "C"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("C2 test port adapter");
