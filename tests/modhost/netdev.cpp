// Network devices, link kinds and socket buffers of the host.
#include <ostri/kernel.h>
#include <ostri/netdevice.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modhost.h"
#include "modhost_internal.h"

namespace {

// Host-side state of a device, reached through host_priv from alloc_netdev_mqs until free_netdev.
// The addr array backs dev->dev_addr, and lstats is non-zero only while a device that asked for
// these statistics is registered.
struct host_dev {
	bool registered = false;
	unsigned long lstats = 0; // per-processor pointer
	u8 addr[MAX_ADDR_LEN] = {};
};

std::vector<net_device *> devices; // registered, in registration order
// Holds the registrants' own pointers, not copies, so an ops structure must stay valid until it is
// unregistered.
std::vector<rtnl_link_ops *> link_kinds;
bool rtnl_held = false;

host_dev *hd(const net_device *dev) { return static_cast<host_dev *>(dev->host_priv); }

void die(const char *what)
{
	fprintf(stderr, "modhost: %s\n", what);
	abort();
}

void assert_rtnl(const char *who)
{
	if (!rtnl_held) {
		fprintf(stderr, "modhost: %s called without rtnl_lock\n", who);
		abort();
	}
}

// "dummy%d" -> lowest free "dummyN".
bool assign_name(net_device *dev)
{
	// A name without "%d" is left as it is; register_netdevice checks it for duplicates
	// afterwards.
	const char *pct = strstr(dev->name, "%d");
	if (!pct) return true;
	std::string prefix(dev->name, size_t(pct - dev->name)), suffix(pct + 2);
	for (int n = 0; n < 100000; n++) {
		std::string cand = prefix + std::to_string(n) + suffix;
		// Candidates only get longer as n grows, so the search can stop at the first one that
		// leaves no room for the terminator.
		if (cand.size() >= IFNAMSIZ) return false;
		if (!modhost_netdev_by_name(cand.c_str())) {
			memset(dev->name, 0, IFNAMSIZ);
			memcpy(dev->name, cand.data(), cand.size());
			return true;
		}
	}
	return false;
}

// Takes the device out of the list before ndo_uninit runs, so lookups made from there no longer
// find it. The statistics are still allocated during ndo_uninit.
void unregister_one(net_device *dev)
{
	auto it = std::find(devices.begin(), devices.end(), dev);
	if (it == devices.end()) die("unregistering a device that is not registered");
	devices.erase(it);
	if (dev->netdev_ops && dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
	// Must be cleared before the free below, because free_netdev aborts on a device still marked
	// registered.
	hd(dev)->registered = false;
	if (hd(dev)->lstats) {
		modhost_percpu_free(hd(dev)->lstats);
		hd(dev)->lstats = 0;
		dev->lstats = nullptr;
	}
	// With needs_free_netdev set, dev is gone once this returns and callers must not touch it;
	// otherwise the device's owner still has to free it.
	if (dev->needs_free_netdev) free_netdev(dev);
}

} // namespace

bool modhost_rtnl_held() { return rtnl_held; }
bool modhost_pernet_held() { return pernet_ops_rwsem.count != 0; }
std::vector<net_device *> modhost_netdevs() { return devices; }

net_device *modhost_netdev_by_name(const char *name)
{
	for (net_device *d : devices)
		if (!strncmp(d->name, name, IFNAMSIZ)) return d;
	return nullptr;
}

bool modhost_link_kind_registered(const char *kind)
{
	for (auto *k : link_kinds)
		if (!strcmp(k->kind, kind)) return true;
	return false;
}

void modhost_unregister_kind_devices(const void *ops)
{
	// Collected first because unregister_one erases from devices, which would invalidate an
	// iterator walking that list.
	std::vector<net_device *> victims;
	for (net_device *d : devices)
		if (d->rtnl_link_ops == ops) victims.push_back(d);
	for (net_device *d : victims) unregister_one(d);
}

int modhost_link_new(const char *kind, nlattr **tb, net_device **out)
{
	rtnl_link_ops *ops = nullptr;
	for (auto *k : link_kinds)
		if (!strcmp(k->kind, kind)) ops = k;
	if (!ops) return -EINVAL;
	if (ops->validate) {
		int err = ops->validate(tb, nullptr, nullptr);
		// Only negative results refuse the request.
		if (err < 0) return err;
	}
	// Kind "dummy" gives "dummy%d", which registration turns into a numbered name. A pattern of
	// IFNAMSIZ characters or more makes the allocation return null, reported here as -ENOMEM.
	std::string pattern = std::string(kind) + "%d";
	net_device *dev = alloc_netdev_mqs(int(ops->priv_size), pattern.c_str(), NET_NAME_ENUM, ops->setup, 1, 1);
	if (!dev) return -ENOMEM;
	dev->rtnl_link_ops = ops;
	// Set before registration, so ndo_init already sees the requested address.
	if (tb && tb[IFLA_ADDRESS]) dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), ETH_ALEN);
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	if (err < 0) {
		// A failed registration never put the device in the list, so it still belongs to this
		// function.
		free_netdev(dev);
		return err;
	}
	if (out) *out = dev;
	return 0;
}

// Works only for devices that have a link kind. The caller's pointer may be dangling after
// success, depending on needs_free_netdev.
int modhost_link_del(net_device *dev)
{
	if (!dev->rtnl_link_ops) return -EINVAL;
	rtnl_lock();
	unregister_one(dev);
	rtnl_unlock();
	return 0;
}

int modhost_xmit(net_device *dev, const void *frame, unsigned len, bool want_sw_tstamp)
{
	sk_buff *skb = __netdev_alloc_skb(dev, len, GFP_ATOMIC);
	if (!skb) return -ENOMEM;
	memcpy(skb_put(skb, len), frame, len);
	if (want_sw_tstamp) skb_shinfo(skb)->tx_flags |= SKBTX_SW_TSTAMP;
	// The driver takes over the buffer here, and its transmit result is returned unchanged.
	return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

void modhost_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
	memset(stats, 0, sizeof *stats);
	if (dev->netdev_ops->ndo_get_stats64) dev->netdev_ops->ndo_get_stats64(dev, stats);
}

// The state bit means "no carrier", so a freshly zeroed device counts as having one.
bool modhost_carrier_ok(const net_device *dev) { return !(dev->state & (1ul << __LINK_STATE_NOCARRIER)); }

extern "C" {

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
			     void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
	// Calls are counted only while a failure is armed. With fail_at 2 the first call succeeds, the
	// second returns null and the third succeeds again.
	if (modhost_fault.alloc_netdev_fail_at && ++modhost_fault.alloc_calls == modhost_fault.alloc_netdev_fail_at) return nullptr;
	if (txqs < 1 || rxqs < 1 || sizeof_priv < 0 || strlen(name) >= IFNAMSIZ) return nullptr;
	// Rounds the structure up so the private area after it starts aligned. With an alignment of
	// 32, a 100-byte structure gives base 128, and 10 private bytes make an allocation of 160.
	size_t base = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~size_t(NETDEV_ALIGN - 1);
	net_device *dev = static_cast<net_device *>(aligned_alloc(NETDEV_ALIGN, (base + size_t(sizeof_priv) + 31) & ~size_t(31)));
	memset(dev, 0, base + size_t(sizeof_priv));
	host_dev *h = new host_dev;
	dev->host_priv = h;
	// Points into the host record, so what dev_addr_mod writes there shows up through dev_addr at
	// once.
	dev->dev_addr = h->addr;
	strncpy(dev->name, name, IFNAMSIZ - 1);
	dev->name_assign_type = name_assign_type;
	dev->_tx = static_cast<netdev_queue *>(calloc(txqs, sizeof(netdev_queue)));
	for (unsigned i = 0; i < txqs; i++) dev->_tx[i].dev = dev;
	dev->num_tx_queues = dev->real_num_tx_queues = txqs;
	dev->num_rx_queues = rxqs;
	dev->mtu = ETH_DATA_LEN;
	modhost_count.netdevs_allocated++;
	// Runs last, so setup can override the defaults above, such as the MTU, and finds the queues
	// in place.
	setup(dev);
	return dev;
}

void free_netdev(net_device *dev)
{
	if (!dev) return;
	if (hd(dev)->registered) die("free_netdev of a registered device");
	for (netdev_hw_addr *a = dev->mc.head; a;) {
		// The next pointer is read before its node is freed.
		netdev_hw_addr *n = a->next;
		free(a);
		a = n;
	}
	free(dev->_tx);
	delete hd(dev);
	memset(dev, 0x6b, sizeof *dev);
	free(dev);
	modhost_count.netdevs_allocated--;
}

void ether_setup(net_device *dev)
{
	dev->type = 1; // Ethernet
	dev->hard_header_len = ETH_HLEN;
	dev->min_mtu = 68;
	dev->max_mtu = ETH_DATA_LEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags = 0;
	memset(dev->broadcast, 0xff, ETH_ALEN);
}

// The caller holds the rtnl lock. The device joins the list only after every step that can fail,
// but a name already chosen from a pattern stays in dev->name even if a later step fails.
int register_netdevice(net_device *dev)
{
	assert_rtnl("register_netdevice");
	if (modhost_fault.register_netdevice_fail_at && ++modhost_fault.register_calls == modhost_fault.register_netdevice_fail_at)
		return modhost_fault.register_netdevice_error ? modhost_fault.register_netdevice_error : -EBUSY;
	if (hd(dev)->registered) die("register_netdevice twice");
	if (!assign_name(dev)) return -ENFILE_NETDEV;
	if (modhost_netdev_by_name(dev->name)) return -EEXIST_;
	if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
		int err = dev->netdev_ops->ndo_init(dev);
		if (err) return err;
	}
	// Checked after ndo_init, so that callback may still choose the statistics type.
	if (dev->pcpu_stat_type == NETDEV_PCPU_STAT_LSTATS) {
		unsigned long p = modhost_percpu_alloc(sizeof(pcpu_lstats), 8);
		if (!p) return -ENOMEM;
		hd(dev)->lstats = p;
		dev->lstats = reinterpret_cast<pcpu_lstats *>(p);
	}
	hd(dev)->registered = true;
	devices.push_back(dev);
	return 0;
}

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t_k len)
{
	if (offset + len > MAX_ADDR_LEN) die("dev_addr_mod beyond the address");
	memcpy(hd(dev)->addr + offset, addr, len);
}

struct sockaddr_k {
	u16 sa_family;
	char sa_data[14];
};

int eth_mac_addr(net_device *dev, void *p)
{
	const sockaddr_k *sa = static_cast<const sockaddr_k *>(p);
	// A started device keeps its address unless it declares that live changes are fine.
	if ((dev->state & (1ul << __LINK_STATE_START)) && !(dev->priv_flags & IFF_LIVE_ADDR_CHANGE)) return -EBUSY;
	if (!is_valid_ether_addr(reinterpret_cast<const u8 *>(sa->sa_data))) return -EADDRNOTAVAIL;
	dev_addr_mod(dev, 0, sa->sa_data, ETH_ALEN);
	return 0;
}

int eth_validate_addr(net_device *dev)
{
	return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

void netif_carrier_on(net_device *dev) { dev->state &= ~(1ul << __LINK_STATE_NOCARRIER); }
void netif_carrier_off(net_device *dev) { dev->state |= 1ul << __LINK_STATE_NOCARRIER; }

// Sums the counters of all simulated processors; the totals are zero while the device has no
// statistics area, as before registration.
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes)
{
	*packets = 0;
	*bytes = 0;
	if (!hd(dev)->lstats) return;
	for (int c = 0; c < MODHOST_NR_CPUS; c++) {
		const pcpu_lstats *l = static_cast<const pcpu_lstats *>(modhost_per_cpu_ptr(hd(dev)->lstats, c));
		*packets += l->packets;
		*bytes += l->bytes;
	}
}

int ethtool_op_get_ts_info(net_device *dev, kernel_ethtool_ts_info *eti)
{
	(void)dev;
	(void)eti;
	return 0;
}

int __rtnl_link_register(rtnl_link_ops *ops)
{
	assert_rtnl("__rtnl_link_register");
	if (!modhost_pernet_held()) die("__rtnl_link_register without pernet_ops_rwsem");
	// Duplicates are judged by the kind string, so a different ops structure with the same name is
	// refused too.
	if (modhost_link_kind_registered(ops->kind)) return -EEXIST_;
	link_kinds.push_back(ops);
	return 0;
}

void __rtnl_link_unregister(rtnl_link_ops *ops)
{
	assert_rtnl("__rtnl_link_unregister");
	if (!modhost_pernet_held()) die("__rtnl_link_unregister without pernet_ops_rwsem");
	// Devices go before their kind, as they still point to its ops.
	modhost_unregister_kind_devices(ops);
	link_kinds.erase(std::remove(link_kinds.begin(), link_kinds.end(), ops), link_kinds.end());
}

// For callers holding neither lock: takes pernet_ops_rwsem outside and rtnl inside, then releases
// them in reverse.
void rtnl_link_unregister(rtnl_link_ops *ops)
{
	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
}

void rtnl_lock(void)
{
	// The lock does not nest; a second take aborts instead of hanging, since there is no other
	// thread to release it.
	if (rtnl_held) die("rtnl_lock taken twice");
	rtnl_held = true;
}

void rtnl_unlock(void)
{
	if (!rtnl_held) die("rtnl_unlock without rtnl_lock");
	rtnl_held = false;
}

sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp_mask)
{
	(void)gfp_mask;
	if (modhost_fault.skb_alloc_fail_at && ++modhost_fault.skb_alloc_calls == modhost_fault.skb_alloc_fail_at) return nullptr;
	const unsigned headroom = 32;
	// Headroom plus data is rounded up to 64 bytes: length 60 gives 92, then 128. The shared info
	// gets its own zeroed space beyond that.
	unsigned size = (headroom + length + 63) & ~63u;
	sk_buff *skb = static_cast<sk_buff *>(calloc(1, sizeof(sk_buff)));
	skb->head = static_cast<u8 *>(calloc(1, size + sizeof(skb_shared_info)));
	skb->data = skb->head + headroom;
	skb->tail = headroom;
	skb->end = size;
	skb->dev = dev;
	modhost_count.skbs_live++;
	return skb;
}

// Appends len bytes and returns where they start; tail is an offset from head. On a fresh buffer,
// adding 60 returns head + 32 and moves tail to 92.
void *skb_put(sk_buff *skb, unsigned int len)
{
	if (skb->tail + len > skb->end) die("skb_put over the end");
	void *p = skb->head + skb->tail;
	skb->tail += len;
	skb->len += len;
	return p;
}

static void free_skb(sk_buff *skb)
{
	if (!skb) return;
	free(skb->head);
	memset(skb, 0x6b, sizeof *skb);
	free(skb);
	modhost_count.skbs_live--;
}

void consume_skb(sk_buff *skb)
{
	// Checked here as well as in free_skb, so a null buffer is not counted as consumed.
	if (!skb) return;
	modhost_count.skbs_consumed++;
	free_skb(skb);
}

// Frees without raising skbs_consumed, which lets a test tell dropped buffers from consumed ones.
void dev_kfree_skb_any_reason(sk_buff *skb, enum skb_drop_reason reason)
{
	(void)reason;
	free_skb(skb);
}

void skb_clone_tx_timestamp(sk_buff *skb)
{
	(void)skb;
	modhost_count.tx_tstamp_clone++;
}

void skb_tstamp_tx(sk_buff *orig_skb, void *hwtstamps)
{
	(void)orig_skb;
	if (hwtstamps) die("dummy software timestamp with hardware stamps");
	modhost_count.tx_tstamp_sw++;
}

bool skb_defer_rx_timestamp(sk_buff *skb)
{
	(void)skb;
	// False means the frame was not taken, so the caller keeps it and carries on delivering it.
	return false;
}

} // extern "C"
