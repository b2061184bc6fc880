// The module host: loads module files the way the kernel proper does and
// provides the services they import.  Single-threaded; "processors" are
// simulated by switching the GS base between per-processor areas.
#pragma once
#include <ostri/module_abi.h>
#include <ostri/kernel.h>
#include <ostri/netdevice.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define MODHOST_NR_CPUS 4

struct loaded_module;

// Set-up: per-processor areas, GS base of processor 0, trusted certificate.
void modhost_init(const char *cert_path);
// Loads a module file; `params` is "name=value ..." as on a command line.
// Returns 0 or a negative error number; on failure `error` holds the reason
// and nothing of the module stays loaded.
int modhost_load_file(const char *path, const char *params, std::string &error);
int modhost_load(const uint8_t *data, size_t len, const char *params, std::string &error);
// Every check and step of a load short of running the module's code (no
// parameters, no init), then undone: 0 when the file would load.
int modhost_check_load(const uint8_t *data, size_t len, std::string &error);
int modhost_unload(const char *name, std::string &error);
bool modhost_is_loaded(const char *name);
const loaded_module *modhost_find(const char *name);
// Address of a symbol of a loaded module (any binding), or null.
void *modhost_module_symbol(const char *module, const char *symbol);

// Processors.
void modhost_set_cpu(int cpu);
int modhost_current_cpu();
unsigned long modhost_percpu_alloc(size_t size, size_t align);
void modhost_percpu_free(unsigned long ptr);
void *modhost_per_cpu_ptr(unsigned long ptr, int cpu);

// Messages printed through the host's print family, one entry per call,
// with the level prefix turned into "<n>".
const std::vector<std::string> &modhost_log();
void modhost_clear_log();

// Network side.
std::vector<net_device *> modhost_netdevs();
net_device *modhost_netdev_by_name(const char *name);
bool modhost_link_kind_registered(const char *kind);
// The link interface: validate, create and register a device of a kind.
int modhost_link_new(const char *kind, nlattr **tb, net_device **out);
int modhost_link_del(net_device *dev);
// Sends a frame through the device's transmit operation.
int modhost_xmit(net_device *dev, const void *frame, unsigned len, bool want_sw_tstamp);
void modhost_get_stats64(net_device *dev, rtnl_link_stats64 *stats);
bool modhost_carrier_ok(const net_device *dev);

struct modhost_counters {
	unsigned skbs_live; // allocated and not yet freed
	unsigned skbs_consumed;
	unsigned tx_tstamp_clone;
	unsigned tx_tstamp_sw;
	unsigned cond_resched;
	unsigned netdevs_allocated; // not yet freed
};
extern modhost_counters modhost_count;

// Fault injection for init-path tests: the n-th call (1-based) fails.
struct modhost_faults {
	unsigned alloc_netdev_fail_at;
	unsigned register_netdevice_fail_at;
	int register_netdevice_error;
	unsigned alloc_calls; // calls counted so far
	unsigned register_calls;
	unsigned skb_alloc_fail_at; // __netdev_alloc_skb
	unsigned skb_alloc_calls;
};
extern modhost_faults modhost_fault;
void modhost_reset_faults();

// Lock state a test may inspect.
bool modhost_rtnl_held();
bool modhost_pernet_held();

// Replaces the trusted certificate; null trusts none.
void modhost_set_trusted_cert_for_test(const char *path);

// Interrupts: the test acts as the board that owns a line.
typedef int (*modhost_irq_handler)(int irq, void *dev_id);
void modhost_request_irq(unsigned irq, modhost_irq_handler handler, void *dev_id);
void modhost_free_irq(unsigned irq);
// Marks the line pending and delivers it when the virtual interrupt flag
// is set and the line is enabled (also checked at unlock/enable points).
void modhost_raise_irq(unsigned irq);
void modhost_deliver_irqs();
int modhost_irq_depth(unsigned irq);
bool modhost_irqs_enabled();
// Runs at every spinlock release, while the lock is still held (all unlock
// variants); null: nothing.
extern void (*modhost_spin_unlock_hook)(const spinlock_t *lock);
bool modhost_in_hardirq();

// Port I/O executed by module code is routed to these device models.
typedef uint32_t (*modhost_port_read)(void *ctx, uint16_t port, int size);
typedef void (*modhost_port_write)(void *ctx, uint16_t port, int size, uint32_t value);
void modhost_register_ports(uint16_t base, uint16_t count, modhost_port_read read, modhost_port_write write,
			    void *ctx);
void modhost_unregister_ports(uint16_t base);

// "module section+offset" for an address inside a loaded module.
std::string modhost_describe_address(const void *addr);
bool modhost_is_module_text(const void *addr);

// Device model: attribute files of class devices.
struct device;
struct dev_class;
device *modhost_device_by_name(const char *name);
std::vector<device *> modhost_class_devices(const char *class_name);
bool modhost_class_exists(const char *class_name);
// Results are what the attribute layer returns: a byte count or an error.
long modhost_attr_read(device *dev, const char *attr, std::string &out);
long modhost_attr_write(device *dev, const char *attr, const std::string &text);
long modhost_bin_read(device *dev, const char *attr, long long off, size_t count, std::vector<uint8_t> &out);
long modhost_bin_write(device *dev, const char *attr, long long off, const std::vector<uint8_t> &data);
int modhost_attr_mode(device *dev, const char *attr); // -1 when absent
// Runs right after device_create has made a device and its attribute files
// (user space may open them at once); null: nothing.
extern void (*modhost_device_created_hook)(device *dev);
// Runs right after device_unregister has removed a device (given its name);
// null: nothing.
extern void (*modhost_device_removed_hook)(const char *name);

// Frames handed to netif_rx, oldest first (the host owns them).
std::vector<sk_buff *> &modhost_rx_queue();
unsigned modhost_kmalloc_live();
int modhost_preempt_count();
bool modhost_request_region(unsigned long start, unsigned long n, const char *name);
// Turns every dynamic-debug site of a module on or off; returns the number
// of sites.
int modhost_dyndbg_enable(const char *module, bool on);

// Source of get_random_bytes; null: the host's seeded generator.
extern void (*modhost_random_hook)(uint8_t *buf, size_t len);

// Time: busy waits advance a virtual microsecond clock; jiffies move only
// when a test ticks (which also delivers pending interrupts).
extern "C" unsigned long long modhost_now_us(void);
void modhost_tick(unsigned long jiffies_delta);

// Value of a module parameter as its attribute file shows it; -ENOENT when
// the parameter has no file (mode 0).
long modhost_param_read(const char *module, const char *param, std::string &out);
