// Network device, socket buffer and link-kind records shared by the host and
// the network modules.  Only the members the modules touch have a fixed
// meaning; the host keeps its own bookkeeping in `host_priv`.
#pragma once
#include <ostri/types.h>

// Defines the records through which network drivers and the host exchange devices, packets and
// link kinds, plus small inline helpers over them. A driver fills in a net_device and its
// operation table, and the host calls back through that table with sk_buff packets. Driver-private
// data lives in the same allocation, directly behind the aligned net_device. Flow control runs
// through a stop bit in the transmit queue's state word, which the module-only helpers at the end
// change atomically. Host and modules must agree on these layouts, because both access the fields
// directly.
#define IFNAMSIZ 16
#define ETH_ALEN 6
// These lengths leave out the 4-byte frame checksum: 1514 is 14 header bytes plus 1500 data bytes,
// and 60 is Ethernet's 64-byte minimum less 4.
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514
#define MAX_ADDR_LEN 32

#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_NOARP 0x80
#define IFF_MULTICAST 0x1000
#define IFF_LIVE_ADDR_CHANGE 0x8000u
#define IFF_NO_QUEUE 0x80000u

#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_NAME_ENUM 1

#define NETDEV_PCPU_STAT_NONE 0
#define NETDEV_PCPU_STAT_LSTATS 1

// The state constants are bit numbers for set_bit and test_bit, not masks like the IFF_ flags. Two
// of them can share bit 0 because device and queue have separate state words.
#define __LINK_STATE_START 0     // device state bit 0: running
#define __QUEUE_STATE_DRV_XOFF 0 // queue state bit 0: stopped
#define __LINK_STATE_NOCARRIER 1

#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10

#define IFLA_ADDRESS 1

typedef u64 netdev_features_t;

struct net_device;
struct sk_buff;
struct device;

struct netdev_queue {
	net_device *dev;
	unsigned long state;
	unsigned long trans_start;
};

struct rtnl_link_stats64 {
	u64 rx_packets, tx_packets, rx_bytes, tx_bytes;
	u64 rx_errors, tx_errors, rx_dropped, tx_dropped;
	u64 multicast, collisions;
	u64 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	u64 rx_fifo_errors, rx_missed_errors;
	u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	u64 tx_heartbeat_errors, tx_window_errors;
	u64 rx_compressed, tx_compressed, rx_nohandler;
};

// Has the same counters in the same order as rtnl_link_stats64 except the final rx_nohandler, so
// it is one counter shorter and must not be copied using the larger record's size.
struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long multicast, collisions;
	unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	unsigned long rx_fifo_errors, rx_missed_errors;
	unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	unsigned long tx_heartbeat_errors, tx_window_errors;
	unsigned long rx_compressed, tx_compressed;
};

// Per-processor light statistics (64-bit counters, no sequence lock needed).
struct pcpu_lstats {
	u64 packets;
	u64 bytes;
};

struct netdev_hw_addr {
	netdev_hw_addr *next;
	u8 addr[MAX_ADDR_LEN];
};

struct netdev_hw_addr_list {
	netdev_hw_addr *head;
	int count;
};

struct net_device_ops {
	int (*ndo_init)(net_device *dev);
	void (*ndo_uninit)(net_device *dev);
	int (*ndo_open)(net_device *dev);
	int (*ndo_stop)(net_device *dev);
	int (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
	void (*ndo_set_rx_mode)(net_device *dev);
	int (*ndo_set_mac_address)(net_device *dev, void *addr);
	int (*ndo_validate_addr)(net_device *dev);
	void (*ndo_tx_timeout)(net_device *dev, unsigned int txqueue);
	// Fills a record supplied by the caller, whereas ndo_get_stats returns a pointer to a record
	// that must outlive the call.
	void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
	net_device_stats *(*ndo_get_stats)(net_device *dev);
	void (*ndo_poll_controller)(net_device *dev);
	int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};

struct kernel_ethtool_ts_info;
struct ethtool_ops {
	int (*get_ts_info)(net_device *dev, kernel_ethtool_ts_info *info);
};

struct nlattr {
	u16 nla_len;
	u16 nla_type;
};
// The stored length includes the 4-byte header, so 10 means a 6-byte payload such as a MAC
// address. The int cast makes a length below 4 come out negative instead of wrapping to a huge
// value.
static inline int nla_len(const nlattr *nla) { return nla->nla_len - (int)sizeof(nlattr); }
static inline void *nla_data(const nlattr *nla) { return (char *)nla + sizeof(nlattr); }

struct netlink_ext_ack;

struct rtnl_link_ops {
	void *list_next; // host's chain of registered kinds
	const char *kind;
	u64 priv_size;
	void (*setup)(net_device *dev);
	int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
	int (*newlink)(void *src_net, net_device *dev, nlattr *tb[], nlattr *data[],
		       netlink_ext_ack *extack);
	int (*changelink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
	void (*dellink)(net_device *dev, void *head);
	u32 maxtype;
	const void *policy;
};

typedef struct ethtool_ops ethtool_ops_t;
typedef struct rtnl_link_ops rtnl_link_ops_t;

struct net_device {
	char name[IFNAMSIZ];
	unsigned long state;
	netdev_features_t features;
	netdev_features_t hw_features;
	netdev_features_t hw_enc_features;
	u32 flags;
	u32 priv_flags;
	u32 mtu;
	u32 min_mtu;
	u32 max_mtu;
	u16 type;
	u16 hard_header_len;
	u8 addr_len;
	u8 addr_assign_type;
	u8 name_assign_type;
	u8 pcpu_stat_type;
	bool needs_free_netdev;
	int irq;
	unsigned long base_addr;
	unsigned long mem_start;
	unsigned long mem_end;
	int watchdog_timeo;
	const net_device_ops *netdev_ops;
	const ethtool_ops_t *ethtool_ops;
	const rtnl_link_ops_t *rtnl_link_ops;
	const u8 *dev_addr;
	u8 broadcast[MAX_ADDR_LEN];
	u8 perm_addr[MAX_ADDR_LEN];
	net_device_stats stats;
	// A per-processor pointer: it has to be resolved to one processor's copy before it is
	// dereferenced.
	pcpu_lstats __percpu *lstats;
	netdev_queue *_tx;
	u32 num_tx_queues;
	u32 real_num_tx_queues;
	u32 num_rx_queues;
	netdev_hw_addr_list mc;
	device *dev_parent;
	void *host_priv;
};

#define NETDEV_ALIGN 32
static inline void *netdev_priv(const net_device *dev)
{
	// Rounds the record size up to a multiple of 32, so a size of 420 would put the private area
	// at offset 448. The allocation must reserve this padding as well as the private size. A null
	// dev is not detected and yields a small non-null pointer.
	return (char *)dev + ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(unsigned long)(NETDEV_ALIGN - 1));
}

struct skb_shared_info {
	u8 flags;
	u8 tx_flags;
	u16 nr_frags;
};
#define SKBTX_SW_TSTAMP (1 << 1)

struct sk_buff {
	sk_buff *next;
	sk_buff *prev;
	net_device *dev;
	u32 len;
	u32 data_len;
	u16 protocol;
	u8 pkt_type;
	u8 ip_summed;
	u8 *head;
	u8 *data;
	// tail and end are offsets, unlike the pointers head and data; skb_shinfo adds end to head.
	u32 tail;
	u32 end;
	void *host_priv;
};
static inline skb_shared_info *skb_shinfo(const sk_buff *skb)
{
	// The shared info starts exactly where the packet buffer ends, so writing beyond end would
	// overwrite its flags.
	return (skb_shared_info *)(skb->head + skb->end);
}

enum skb_drop_reason {
	SKB_CONSUMED = 1,
	SKB_DROP_REASON_NOT_SPECIFIED = 2
};

// Tests the lowest bit of the first byte: 01:00:5e:00:00:01 matches and 02:00:00:00:00:01 does
// not. Broadcast, all ff, matches too, so is_valid_ether_addr also rejects it.
static inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 1; }
static inline bool is_zero_ether_addr(const u8 *a)
{
	// The OR of the six bytes is zero only if every byte is zero.
	return (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
}
static inline bool is_valid_ether_addr(const u8 *addr)
{
	return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

// Feature bits.
#define NETIF_F_SG_BIT 0
#define NETIF_F_HW_CSUM_BIT 3
#define NETIF_F_HIGHDMA_BIT 5
#define NETIF_F_FRAGLIST_BIT 6
#define NETIF_F_LLTX_BIT 12
#define NETIF_F_TSO_BIT 16
#define NETIF_F_TSO_ECN_BIT 18
#define NETIF_F_TSO_MANGLEID_BIT 19
#define NETIF_F_TSO6_BIT 20
#define NETIF_F_GSO_GRE_BIT 22
#define NETIF_F_GSO_GRE_CSUM_BIT 23
#define NETIF_F_GSO_IPXIP4_BIT 24
#define NETIF_F_GSO_IPXIP6_BIT 25
#define NETIF_F_GSO_UDP_TUNNEL_BIT 26
#define NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT 27
#define NETIF_F_GSO_SCTP_BIT 30
#define NETIF_F_GSO_UDP_L4_BIT 33
#define NETIF_F_GSO_FRAGLIST_BIT 34
// Takes the bare feature name, as in __NETIF_F(GSO_UDP_L4). The cast comes before the shift
// because bits such as 33 do not fit in an int.
#define __NETIF_F(b) ((netdev_features_t)1 << NETIF_F_##b##_BIT)

extern "C" {
// Services the host exports (see modules/host_symbols.list).
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
			     void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
void ether_setup(net_device *dev);
int register_netdevice(net_device *dev);
void free_netdev(net_device *dev);
void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, size_t_k len);
int eth_mac_addr(net_device *dev, void *p);
int eth_validate_addr(net_device *dev);
u16 eth_type_trans(sk_buff *skb, net_device *dev);
int netif_rx(sk_buff *skb);
void netif_tx_wake_queue(netdev_queue *dev_queue);
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
unsigned long dev_trans_start(net_device *dev);
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);
int ethtool_op_get_ts_info(net_device *dev, kernel_ethtool_ts_info *eti);
int __rtnl_link_register(rtnl_link_ops *ops);
void __rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_lock(void);
void rtnl_unlock(void);
sk_buff *__netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp_mask);
void *skb_put(sk_buff *skb, unsigned int len);
void consume_skb(sk_buff *skb);
void dev_kfree_skb_any_reason(sk_buff *skb, enum skb_drop_reason reason);
void skb_clone_tx_timestamp(sk_buff *skb);
void skb_tstamp_tx(sk_buff *orig_skb, void *hwtstamps);
bool skb_defer_rx_timestamp(sk_buff *skb);
}

static inline void skb_tx_timestamp(sk_buff *skb)
{
	// The caller must still own the buffer here, since both steps use it; stamp before handing the
	// packet on or freeing it. The software stamp is taken only when the packet's flags ask for
	// it, and the null argument means that no hardware time is supplied.
	skb_clone_tx_timestamp(skb);
	if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP) skb_tstamp_tx(skb, nullptr);
}

#ifdef OSTRI_MODULE
#include <ostri/bitops.h>
static inline netdev_queue *netdev_get_tx_queue(const net_device *dev, unsigned int index)
{
	// The index is not checked and must be below the number of allocated transmit queues.
	return &dev->_tx[index];
}
// The start, stop, wake and stopped helpers act on queue 0 alone, so a device with more queues
// must handle the others itself. Starting merely clears the stop bit, while waking goes through
// the host.
static inline void netif_start_queue(net_device *dev) { clear_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state); }
static inline void netif_stop_queue(net_device *dev) { set_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state); }
static inline void netif_wake_queue(net_device *dev) { netif_tx_wake_queue(&dev->_tx[0]); }
static inline bool netif_queue_stopped(const net_device *dev)
{
	// Reads the bit without a lock, so the answer may be out of date as soon as it returns. A set
	// bit means stopped here, but running in netif_running.
	return test_bit(__QUEUE_STATE_DRV_XOFF, &dev->_tx[0].state);
}
static inline bool netif_running(const net_device *dev) { return test_bit(__LINK_STATE_START, &dev->state); }
#endif
