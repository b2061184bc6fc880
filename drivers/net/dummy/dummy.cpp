// dummy: network devices that count and discard every frame sent to them.
#include <ostri/module.h>
#include <ostri/kernel.h>
#include <ostri/percpu.h>
#include <ostri/netdevice.h>

extern "C" {

// Read when the module loads: 0 or a negative value creates no devices but still registers the
// link type.
static int numdummies = 1;

#define DUMMY_FEATURES                                                          \
	(__NETIF_F(SG) | __NETIF_F(HW_CSUM) | __NETIF_F(HIGHDMA) |              \
	 __NETIF_F(FRAGLIST) | __NETIF_F(LLTX) | __NETIF_F(TSO) |               \
	 __NETIF_F(TSO_ECN) | __NETIF_F(TSO_MANGLEID) | __NETIF_F(TSO6) |       \
	 __NETIF_F(GSO_GRE) | __NETIF_F(GSO_GRE_CSUM) | __NETIF_F(GSO_IPXIP4) | \
	 __NETIF_F(GSO_IPXIP6) | __NETIF_F(GSO_UDP_TUNNEL) |                    \
	 __NETIF_F(GSO_UDP_TUNNEL_CSUM) | __NETIF_F(GSO_SCTP) |                 \
	 __NETIF_F(GSO_UDP_L4) | __NETIF_F(GSO_FRAGLIST))
// The list above names 18 flags and the constant has 18 bits set, so no two share a bit. Adding or
// removing a flag means updating the number as well.
static_assert(DUMMY_FEATURES == 0x64FDD1069ull, "dummy feature set");

// Lock class of the devices' transmit busy-lock; carries nothing in this
// build but keeps the devices in one class.
static lock_class_key dummy_netdev_xmit_lock_key;

static void set_multicast_list(net_device *dev)
{
	(void)dev;
}

static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
	dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// Returns NETDEV_TX_OK for every frame. The length is read before consume_skb gives the buffer up;
// after that call skb must not be touched. The counters are this CPU's own, and dummy_get_stats64
// gathers them through dev_lstats_read.
static int dummy_xmit(sk_buff *skb, net_device *dev)
{
	pcpu_lstats *lstats = this_cpu_ptr(dev->lstats);
	lstats->bytes += skb->len;
	lstats->packets++;
	skb_tx_timestamp(skb);
	consume_skb(skb);
	return NETDEV_TX_OK;
}

static int dummy_dev_init(net_device *dev)
{
	dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
	(void)&dummy_netdev_xmit_lock_key;
	return 0;
}

static int dummy_change_carrier(net_device *dev, bool new_carrier)
{
	if (new_carrier)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

static const net_device_ops dummy_netdev_ops = {
	.ndo_init = dummy_dev_init,
	.ndo_uninit = nullptr,
	.ndo_open = nullptr,
	.ndo_stop = nullptr,
	.ndo_start_xmit = dummy_xmit,
	.ndo_set_rx_mode = set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_tx_timeout = nullptr,
	.ndo_get_stats64 = dummy_get_stats64,
	.ndo_get_stats = nullptr,
	.ndo_poll_controller = nullptr,
	.ndo_change_carrier = dummy_change_carrier,
};

static const ethtool_ops dummy_ethtool_ops = {
	.get_ts_info = ethtool_op_get_ts_info,
};

// Runs both for the devices created at load and for those made through dummy_link_ops.
static void dummy_setup(net_device *dev)
{
	ether_setup(dev);

	dev->netdev_ops = &dummy_netdev_ops;
	dev->ethtool_ops = &dummy_ethtool_ops;
	dev->needs_free_netdev = true;

	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;

	dev->features |= DUMMY_FEATURES;
	// Copied only after DUMMY_FEATURES has been merged in, so that both sets include it.
	dev->hw_features |= dev->features;
	dev->hw_enc_features |= dev->features;

	u8 addr[ETH_ALEN];
	get_random_bytes(addr, ETH_ALEN);
	// Clearing bit 0 and setting bit 1 leaves the other six bits random: 0x01 becomes 0x02 and
	// 0xFF becomes 0xFE.
	addr[0] &= 0xfe; // unicast
	addr[0] |= 0x02; // locally administered
	dev_addr_mod(dev, 0, addr, ETH_ALEN);
	dev->addr_assign_type = NET_ADDR_RANDOM;

	dev->min_mtu = 0;
	dev->max_mtu = 0;
}

static int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack)
{
	(void)data;
	(void)extack;
	// The address is optional. Its length is checked first because is_valid_ether_addr reads six
	// bytes.
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) return -EINVAL;
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS]))) return -EADDRNOTAVAIL;
	}
	return 0;
}

static rtnl_link_ops dummy_link_ops __read_mostly = {
	.list_next = nullptr,
	.kind = "dummy",
	.priv_size = 0,
	.setup = dummy_setup,
	.validate = dummy_validate,
	.newlink = nullptr,
	.changelink = nullptr,
	.dellink = nullptr,
	.maxtype = 0,
	.policy = nullptr,
};

static int __init dummy_init_module(void)
{
	int err;

	// Both locks are held through the whole loop, hence the link calls with two underscores; they
	// are released in reverse order.
	down_write(&pernet_ops_rwsem);
	rtnl_lock();
	err = __rtnl_link_register(&dummy_link_ops);
	if (err < 0) goto out;

	for (int i = 0; i < numdummies; i++) {
		net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
		if (!dev) {
			cond_resched();
			err = -ENOMEM;
			goto unregister;
		}
		// Set before registration, so that removing the link type also finds this device.
		dev->rtnl_link_ops = &dummy_link_ops;
		err = register_netdevice(dev);
		if (err < 0) {
			// A device that failed to register is unknown to the link type's clean-up, so it is
			// freed here; earlier ones are left to the unregister label.
			free_netdev(dev);
			cond_resched();
			goto unregister;
		}
		cond_resched();
	}
	goto out;

unregister:
	// Also removes the devices registered so far.
	__rtnl_link_unregister(&dummy_link_ops);
out:
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
	return err;
}

static void __exit dummy_cleanup_module(void)
{
	// The devices go with their link type, so none is tracked here.
	rtnl_link_unregister(&dummy_link_ops);
}

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

} // extern "C"

MODULE_ALIAS("rtnl-link-dummy");
MODULE_DESCRIPTION("Dummy netdevice driver which discards all packets sent to it");
MODULE_LICENSE("GPL");
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
module_param(numdummies, int, 0);
