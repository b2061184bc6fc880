// More host services: memory, strings, network-device messages, receive
// path helpers, I/O regions and the reports of the hardening checks.
#include <ostri/ioport.h>
#include <ostri/kernel.h>
#include <ostri/netdevice.h>
#include <ostri/slab.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "modhost.h"
#include "modhost_internal.h"

// Emulates the allocator, network-device and I/O-region services over ordinary host memory.
// Allocations pass through a table of size caches and are recorded in a set, which lets kfree
// recognise its own pointers and tests count what is still held. Received packets are queued for
// the test instead of being processed. Port regions form a sibling list under one root, claimed by
// the test side and released by module code.
struct kmem_cache {
	unsigned type;
	unsigned size;
};

namespace {
kmem_cache caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
std::set<const void *> live;
std::vector<sk_buff *> rx_queue;

struct cache_init {
	cache_init()
	{
		// Cache i serves objects of 1 << i bytes, so index 3 holds 8 and index 10 holds 1024. The
		// exported table carries pointers into caches, which therefore must stay in place.
		for (unsigned t = 0; t < NR_KMALLOC_TYPES; t++)
			for (unsigned i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
				caches[t][i] = { t, 1u << i };
				kmalloc_caches[t][i] = &caches[t][i];
			}
	}
};
} // namespace

extern "C" {
kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
}
// Fills the cache table during static initialisation, before main runs.
static cache_init init_caches;

unsigned modhost_kmalloc_live() { return unsigned(live.size()); }
std::vector<sk_buff *> &modhost_rx_queue() { return rx_queue; }

static void fatal(const char *what)
{
	fprintf(stderr, "modhost: %s\n", what);
	abort();
}

extern "C" {

void *__kmalloc_cache_noprof(kmem_cache *s, gfp_t gfpflags, size_t_k size)
{
	// Requests with this flag bit set must come from a context that may sleep; others skip the
	// check.
	if (gfpflags & 0x400u) modhost_might_sleep("__kmalloc_cache_noprof");
	if (!s || size > s->size) fatal("allocation larger than its cache");
	// The whole cache object is allocated and zeroed, not just the requested size.
	void *p = calloc(1, s->size);
	live.insert(p);
	return p;
}

void kfree(const void *objp)
{
	if (!objp || IS_ERR(objp)) return;
	// Erasing the record first means a second kfree of the same pointer aborts here, unless the
	// address has been handed out again.
	if (!live.erase(objp)) fatal("kfree of memory the allocator did not hand out");
	free(const_cast<void *>(objp));
}

long sized_strscpy(char *dest, const char *src, size_t_k count)
{
	if (count == 0) return -7; // too big
	size_t_k i = 0;
	// Leaves room for the terminator. With count 4, "abc" is copied whole and returns 3, while
	// "abcd" is stored as "abc" and returns -7.
	for (; i < count - 1 && src[i]; i++) dest[i] = src[i];
	dest[i] = 0;
	return src[i] ? -7 : long(i);
}

static void netdev_print(const char *level, const net_device *dev, const char *fmt, va_list ap)
{
	char buf[1024];
	// n is the length of the prefix, and the message is formatted directly behind it.
	int n = snprintf(buf, sizeof buf, "%s%s: ", level, dev ? dev->name : "(NULL net_device)");
	vsnprintf(buf + n, sizeof buf - size_t(n), fmt, ap);
	modhost_log_append(buf);
}

#define NETDEV_PRINT(name, level)                              \
	void name(const net_device *dev, const char *fmt, ...) \
	{                                                      \
		va_list ap;                                    \
		va_start(ap, fmt);                             \
		netdev_print(level, dev, fmt, ap);             \
		va_end(ap);                                    \
	}
// An octal escape takes at most three digits, so "\0013" is byte 1 followed by the character '3',
// which the log shows as "<3>".
NETDEV_PRINT(netdev_err, "\0013")
NETDEV_PRINT(netdev_warn, "\0014")
NETDEV_PRINT(netdev_notice, "\0015")

struct _ddebug;
void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *dev, const char *fmt, ...)
{
	(void)descriptor;
	va_list ap;
	va_start(ap, fmt);
	netdev_print("\0017", dev, fmt, ap);
	va_end(ap);
}

u16 eth_type_trans(sk_buff *skb, net_device *dev)
{
	const u8 *eth = skb->data;
	skb->dev = dev;
	// The lowest bit of the first address byte marks a group address.
	if (eth[0] & 1)
		skb->pkt_type = memcmp(eth, dev->broadcast, ETH_ALEN) ? 2 /* multicast */ : 1 /* broadcast */;
	else
		skb->pkt_type = memcmp(eth, dev->dev_addr, ETH_ALEN) ? 3 /* other host */ : 0 /* host */;
	// From here skb->data is the payload, while eth still points at the header for the type field.
	skb->data += ETH_HLEN;
	skb->len -= ETH_HLEN;
	u16 proto;
	memcpy(&proto, eth + 12, 2);
	// The type stays in network byte order and is swapped only for the comparison. Bytes 08 00
	// load as 0x0008, compare as 0x0800 and are returned as 0x0008.
	if (((proto & 0xff) << 8 | proto >> 8) >= 0x600) return proto;
	// 802.3 frames: raw IPX (0xFFFF) or 802.2 LLC
	return (skb->data[0] == 0xff && skb->data[1] == 0xff) ? 0x0100 : 0x0400;
}

int netif_rx(sk_buff *skb)
{
	// Only stores the pointer; modhost_rx_queue gives the caller the queue itself, to read or
	// empty.
	rx_queue.push_back(skb);
	return 0;
}

void netif_tx_wake_queue(netdev_queue *q) { q->state &= ~(1ul << __QUEUE_STATE_DRV_XOFF); }

unsigned long dev_trans_start(net_device *dev)
{
	unsigned long t = 0;
	for (unsigned i = 0; i < dev->num_tx_queues; i++)
		if (dev->_tx[i].trans_start > t) t = dev->_tx[i].trans_start;
	return t;
}

resource ioport_resource = { 0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr };

void __release_region(resource *parent, resource_size_t start, resource_size_t n)
{
	// p addresses the link that leads to the current region, so the first and later entries are
	// unlinked alike. Both ends must match exactly: start 0x300 with n 8 needs an end of 0x307.
	for (resource **p = &parent->child; *p; p = &(*p)->sibling) {
		resource *r = *p;
		if (r->start == start && r->end == start + n - 1) {
			*p = r->sibling;
			delete r;
			return;
		}
	}
	modhost_printf("\0014Trying to free nonexistent resource <%#06llx-%#06llx>\n", (unsigned long long)start,
		       (unsigned long long)(start + n - 1));
}

void __ubsan_handle_out_of_bounds(void *data, void *index)
{
	(void)data;
	fprintf(stderr, "modhost: array index out of bounds (index %p)\n", index);
	abort();
}

void __fortify_panic(const u8 reason, size_t_k avail, size_t_k size)
{
	fprintf(stderr, "modhost: fortified string copy overflow (reason %u, %zu > %zu)\n", reason, size_t(size),
		size_t(avail));
	abort();
}

} // extern "C"

// Test side of the region tree: claims a region as a board would.
bool modhost_request_region(unsigned long start, unsigned long n, const char *name)
{
	// Ends are inclusive. With 0x300-0x307 claimed, asking for 8 ports at 0x304 is refused because
	// 0x304 <= 0x307 and 0x30b >= 0x300.
	for (resource *r = ioport_resource.child; r; r = r->sibling)
		if (start <= r->end && start + n - 1 >= r->start) return false;
	// Allocated with new because __release_region deletes it; the old list head becomes its
	// sibling.
	resource *r = new resource{ start, start + n - 1, name, IORESOURCE_IO | IORESOURCE_BUSY, &ioport_resource,
				    ioport_resource.child, nullptr };
	ioport_resource.child = r;
	return true;
}
