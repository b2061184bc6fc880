// The dummy module and the test modules running in the module host.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "modhost.h"

namespace {

// Loads the dummy module and the test modules into the module host and checks the state they leave
// there: network devices, counters, symbols, locks and refusal texts. SetUp initialises the host
// with the signing certificate and clears injected faults before each test. A test then calls
// load(), which returns the host's error code and leaves the reason in the shared error string
// that the assertions print. All other state, such as the device list, modhost_count, the current
// processor and the random hook, belongs to the host and is reached through its free functions and
// globals. Modules that import symbols are loaded after their exporter and unloaded before it.
class Host : public ::testing::Test {
protected:
	void SetUp() override
	{
		modhost_init(SIG_CERT);
		modhost_reset_faults();
	}
	int load(const char *name, const char *params = nullptr)
	{
		// A reason left by an earlier load in the same test must not satisfy a later check on the
		// text.
		error.clear();
		return modhost_load_file((std::string(MODULE_DIR "/") + name).c_str(), params, error);
	}
	std::string error;
};

// A netlink attribute as it lies in memory: the 4-byte header with the payload right behind it.
// Eight payload bytes leave room for the lengths 5, 6 and 7 used in the tests.
struct ifla_address {
	nlattr hdr;
	u8 addr[8];
};

TEST_F(Host, DummyCreatesDevicesAndUnloadsCleanly)
{
	ASSERT_EQ(load("dummy", "numdummies=3"), 0) << error;
	EXPECT_TRUE(modhost_link_kind_registered("dummy"));
	// Both locks must be free again once init has returned.
	EXPECT_FALSE(modhost_rtnl_held());
	EXPECT_FALSE(modhost_pernet_held());
	auto devs = modhost_netdevs();
	ASSERT_EQ(devs.size(), 3u);
	// Relies on the list being in creation order: entry i has to carry the name "dummy" plus i.
	for (int i = 0; i < 3; i++) {
		net_device *d = devs[size_t(i)];
		EXPECT_EQ(std::string(d->name), "dummy" + std::to_string(i));
		// features must equal the mask exactly, while the two hw sets only have to contain it, so
		// further bits there pass.
		EXPECT_EQ(d->features, 0x64FDD1069ull);
		EXPECT_EQ(d->hw_features & 0x64FDD1069ull, 0x64FDD1069ull);
		EXPECT_EQ(d->hw_enc_features & 0x64FDD1069ull, 0x64FDD1069ull);
		EXPECT_TRUE(d->flags & IFF_NOARP);
		// ether_setup turns on both broadcast and multicast, so a cleared multicast bit shows that
		// the module's own setup changed the flags after it.
		EXPECT_FALSE(d->flags & IFF_MULTICAST);
		EXPECT_TRUE(d->flags & IFF_BROADCAST); // left from ether_setup
		EXPECT_EQ(d->priv_flags & (IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE), IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
		EXPECT_TRUE(d->needs_free_netdev);
		// ether_setup puts 68 and 1500 into these limits, so the zeros have to come from the
		// module. To the network core a max_mtu of 0 means no upper limit.
		EXPECT_EQ(d->min_mtu, 0u);
		EXPECT_EQ(d->max_mtu, 0u);
		EXPECT_EQ(d->mtu, 1500u);
		EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
		EXPECT_EQ(d->name_assign_type, NET_NAME_ENUM);
		EXPECT_EQ(d->pcpu_stat_type, NETDEV_PCPU_STAT_LSTATS);
		EXPECT_EQ(d->dev_addr[0] & 3, 2) << "unicast, locally administered";
		EXPECT_EQ(d->num_tx_queues, 1u);
		EXPECT_EQ(d->num_rx_queues, 1u);
		ASSERT_TRUE(d->rtnl_link_ops);
		EXPECT_STREQ(d->rtnl_link_ops->kind, "dummy");
		ASSERT_TRUE(d->ethtool_ops && d->ethtool_ops->get_ts_info);
		EXPECT_EQ(d->ethtool_ops->get_ts_info(d, nullptr), 0);
	}
	// With two of 48 bits fixed, two random addresses agree about once in 2^46 runs, so equal
	// addresses mean that the devices did not get a draw of their own.
	EXPECT_NE(memcmp(devs[0]->dev_addr, devs[1]->dev_addr, 6), 0);
	// One reschedule point for each device created, here 3.
	EXPECT_EQ(modhost_count.cond_resched, 3u);
	std::string value;
	// -2 is -ENOENT.
	EXPECT_EQ(modhost_param_read("dummy", "numdummies", value), -2) << "mode 0: no attribute file";

	ASSERT_EQ(modhost_unload("dummy", error), 0) << error;
	EXPECT_FALSE(modhost_link_kind_registered("dummy"));
	EXPECT_TRUE(modhost_netdevs().empty());
	// An empty device list shows only that nothing is registered; this count also catches a device
	// that was unregistered but not freed.
	EXPECT_EQ(modhost_count.netdevs_allocated, 0u);
	EXPECT_FALSE(modhost_is_loaded("dummy"));
	// The same file loads again after unloading.
	ASSERT_EQ(load("dummy"), 0) << error;
	// No parameter is passed this time, so the single device is the module's default and the 3 of
	// the earlier load has not survived.
	EXPECT_EQ(modhost_netdevs().size(), 1u);
}

// The random station address is made unicast and locally administered:
// only bits 0 and 1 of the first byte change.
TEST_F(Host, RandomAddressIsUnicastAndLocal)
{
	// want is first with bit 0 cleared and bit 1 set: 0xfd becomes 0xfc and then 0xfe, 0x5c
	// becomes 0x5e, and 0x02 stays as it is.
	static const struct {
		uint8_t first, want;
	} cases[] = { { 0xff, 0xfe }, { 0x01, 0x02 }, { 0x00, 0x02 }, { 0x02, 0x02 }, { 0x03, 0x02 }, { 0xfe, 0xfe }, { 0xfd, 0xfe }, { 0x5c, 0x5e } };
	// The hook lambda captures nothing, so it can use only variables with static storage.
	static size_t next;
	// The static keeps its value when the test runs again in the same process, so it is set back
	// here.
	next = 0;
	modhost_random_hook = [](uint8_t *buf, size_t len) {
		for (size_t i = 0; i < len; i++) buf[i] = uint8_t(0xa0 + i);
		// Bytes 1 to 5 keep the pattern 0xa1 to 0xa5, which exposes a change outside the first
		// byte. Draws past the end of the table are still counted, so the later check on next
		// notices extra ones.
		if (len && next < std::size(cases)) buf[0] = cases[next].first;
		next++;
	};
	std::string param = "numdummies=" + std::to_string(std::size(cases));
	int err = load("dummy", param.c_str());
	// Removed before the first ASSERT, because a failing ASSERT returns at once and would leave
	// the hook installed for later tests.
	modhost_random_hook = nullptr;
	ASSERT_EQ(err, 0) << error;
	ASSERT_EQ(next, std::size(cases)) << "one random draw per device";
	auto devs = modhost_netdevs();
	ASSERT_EQ(devs.size(), std::size(cases));
	for (size_t k = 0; k < std::size(cases); k++) {
		SCOPED_TRACE(testing::Message() << "first byte " << std::hex << int(cases[k].first));
		const uint8_t want[6] = { cases[k].want, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5 };
		EXPECT_EQ(memcmp(devs[k]->dev_addr, want, 6), 0) << std::hex << int(devs[k]->dev_addr[0]);
		EXPECT_EQ(devs[k]->addr_assign_type, NET_ADDR_RANDOM);
	}
}

TEST_F(Host, NumdummiesZeroOrNegativeCreatesNone)
{
	// The count has to be treated as signed: read as unsigned, -4 would ask for billions of
	// devices. Init still succeeds and registers the link kind, and the unload at the end of each
	// pass makes room for the next load.
	for (const char *p : { "numdummies=0", "numdummies=-4" }) {
		ASSERT_EQ(load("dummy", p), 0) << error;
		EXPECT_TRUE(modhost_link_kind_registered("dummy"));
		EXPECT_TRUE(modhost_netdevs().empty());
		ASSERT_EQ(modhost_unload("dummy", error), 0);
	}
}

TEST_F(Host, TransmitCountsAndDiscardsAcrossProcessors)
{
	ASSERT_EQ(load("dummy"), 0) << error;
	net_device *d = modhost_netdev_by_name("dummy0");
	ASSERT_TRUE(d);
	uint8_t frame[1514] = {};
	unsigned total = 0, packets = 0;
	for (int cpu = 0; cpu < MODHOST_NR_CPUS; cpu++) {
		modhost_set_cpu(cpu);
		for (unsigned k = 0; k <= unsigned(cpu); k++) {
			// Processor c sends c + 1 frames of 42 + 100c + k bytes, so every processor has a
			// different total. The longest is 42 + 101c bytes, which fits the 1514-byte buffer up
			// to c = 14; more processors would need a larger one.
			unsigned len = 42 + 100 * unsigned(cpu) + k;
			// The last argument asks for a software timestamp on the first frame of each processor
			// only, which is why tx_tstamp_sw ends up as the number of processors while
			// tx_tstamp_clone counts every packet.
			EXPECT_EQ(modhost_xmit(d, frame, len, k == 0), NETDEV_TX_OK);
			total += len;
			packets++;
		}
	}
	modhost_set_cpu(0);
	EXPECT_EQ(modhost_count.skbs_live, 0u);
	EXPECT_EQ(modhost_count.skbs_consumed, packets);
	EXPECT_EQ(modhost_count.tx_tstamp_clone, packets);
	EXPECT_EQ(modhost_count.tx_tstamp_sw, unsigned(MODHOST_NR_CPUS));
	// Each processor's counters hold only what was sent on it.
	auto *l2 = static_cast<pcpu_lstats *>(modhost_per_cpu_ptr(reinterpret_cast<unsigned long>(d->lstats), 2));
	// Processor 2 sent 242, 243 and 244 bytes: 3 packets and 729 bytes.
	EXPECT_EQ(l2->packets, 3u);
	EXPECT_EQ(l2->bytes, 3u * 242 + 0 + 1 + 2);
	rtnl_link_stats64 st;
	// Filling the structure with a non-zero pattern makes a field that nobody writes show up as a
	// wrong count, also where 0 is expected.
	memset(&st, 0x55, sizeof st);
	modhost_get_stats64(d, &st);
	EXPECT_EQ(st.tx_packets, packets);
	EXPECT_EQ(st.tx_bytes, total);
	EXPECT_EQ(st.rx_packets, 0u);
	EXPECT_EQ(st.rx_bytes, 0u);
	EXPECT_EQ(st.tx_dropped, 0u);
}

TEST_F(Host, CarrierAndAddressOperations)
{
	ASSERT_EQ(load("dummy"), 0) << error;
	net_device *d = modhost_netdev_by_name("dummy0");
	const net_device_ops *ops = d->netdev_ops;
	EXPECT_EQ(ops->ndo_change_carrier(d, false), 0);
	EXPECT_FALSE(modhost_carrier_ok(d));
	EXPECT_EQ(ops->ndo_change_carrier(d, true), 0);
	EXPECT_TRUE(modhost_carrier_ok(d));
	ops->ndo_set_rx_mode(d); // does nothing
	EXPECT_EQ(ops->ndo_validate_addr(d), 0);
	// Has the shape of a sockaddr, a 16-bit family followed by 14 data bytes, which is what the
	// address operation reads through its untyped pointer. Family 1 is the Ethernet hardware type.
	struct {
		u16 family;
		char data[14];
	} sa = { 1, { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 } };
	// The kernel's Ethernet address helper answers -EBUSY for a running device that lacks
	// IFF_LIVE_ADDR_CHANGE, so success here depends on that flag.
	d->state |= 1ul << __LINK_STATE_START; // running: live change is allowed
	EXPECT_EQ(ops->ndo_set_mac_address(d, &sa), 0);
	EXPECT_EQ(memcmp(d->dev_addr, sa.data, 6), 0);
	// Bit 0 of the first byte marks a multicast address, which a device cannot have as its own.
	sa.data[0] = 0x01;
	EXPECT_EQ(ops->ndo_set_mac_address(d, &sa), -EADDRNOTAVAIL);
	EXPECT_EQ(ops->ndo_open, nullptr);
	EXPECT_EQ(ops->ndo_get_stats, nullptr);
}

TEST_F(Host, LinkValidation)
{
	ASSERT_EQ(load("dummy", "numdummies=0"), 0) << error;
	// The first two rows hold a valid address and differ only in length, so -EINVAL can come only
	// from the length. The next two have the right length but a multicast or all-zero address. In
	// the last row the 0x01 sits in the final byte, where it has no multicast meaning.
	struct tcase {
		u16 payload;
		u8 addr[8];
		int want;
	} cases[] = {
		{ 5, { 0x02, 0, 0, 0, 0 }, -EINVAL },
		{ 7, { 0x02, 0, 0, 0, 0, 1, 0 }, -EINVAL },
		{ 6, { 0x01, 0, 0, 0, 0, 0 }, -EADDRNOTAVAIL },
		{ 6, { 0, 0, 0, 0, 0, 0 }, -EADDRNOTAVAIL },
		{ 6, { 0x02, 0, 0, 0, 0, 0x01 }, 0 },
	};
	for (auto &c : cases) {
		// The attribute length includes its 4-byte header: 10 for a 6-byte address.
		ifla_address attr = { { u16(4 + c.payload), IFLA_ADDRESS }, {} };
		memcpy(attr.addr, c.addr, 8);
		// The table is indexed by attribute type and IFLA_ADDRESS is 1, so the address belongs in
		// slot 1.
		nlattr *tb[2] = { nullptr, &attr.hdr };
		net_device *dev = nullptr;
		EXPECT_EQ(modhost_link_new("dummy", tb, &dev), c.want) << "payload " << c.payload;
		if (c.want == 0) {
			ASSERT_TRUE(dev);
			// The four refused attempts before it must not have used up a name.
			EXPECT_STREQ(dev->name, "dummy0");
			EXPECT_EQ(memcmp(dev->dev_addr, c.addr, 6), 0);
		}
	}
	// Absent address: valid, random address.
	nlattr *none[2] = { nullptr, nullptr };
	net_device *dev2 = nullptr;
	ASSERT_EQ(modhost_link_new("dummy", none, &dev2), 0);
	// dummy0 from the table above still exists, so the next free number is 1.
	EXPECT_STREQ(dev2->name, "dummy1");
	EXPECT_EQ(modhost_netdevs().size(), 2u);
	EXPECT_EQ(modhost_link_del(dev2), 0);
	EXPECT_EQ(modhost_netdevs().size(), 1u);
	// Exit removes the devices created through the link interface too.
	ASSERT_EQ(modhost_unload("dummy", error), 0);
	EXPECT_TRUE(modhost_netdevs().empty());
	EXPECT_EQ(modhost_count.netdevs_allocated, 0u);
}

TEST_F(Host, FailureInTheMiddleOfInitLeavesNothing)
{
	// The positions count calls from 1, and 0 injects no failure: register_at = 2 lets the first
	// device through and fails the second. want is the code that load must pass on unchanged.
	struct tcase {
		unsigned alloc_at, register_at;
		int register_err, want;
	} cases[] = {
		{ 0, 2, -EBUSY, -EBUSY },   // registering the second of three devices fails
		{ 2, 0, 0, -ENOMEM },       // allocating the second fails
		{ 0, 1, -EINVAL, -EINVAL }, // the very first registration fails
	};
	for (auto &c : cases) {
		modhost_reset_faults();
		modhost_fault.alloc_netdev_fail_at = c.alloc_at;
		modhost_fault.register_netdevice_fail_at = c.register_at;
		modhost_fault.register_netdevice_error = c.register_err;
		EXPECT_EQ(load("dummy", "numdummies=3"), c.want);
		EXPECT_NE(error.find("init failed"), std::string::npos) << error;
		EXPECT_FALSE(modhost_is_loaded("dummy"));
		EXPECT_FALSE(modhost_link_kind_registered("dummy"));
		EXPECT_TRUE(modhost_netdevs().empty());
		EXPECT_EQ(modhost_count.netdevs_allocated, 0u);
		// An error path that returned early could leave a lock held and carry it into the next
		// case.
		EXPECT_FALSE(modhost_rtnl_held());
		EXPECT_FALSE(modhost_pernet_held());
	}
}

TEST_F(Host, ExportsBindDependentModule)
{
	// The exporter has to be loaded first, since modtest_needy binds to its symbols while loading.
	ASSERT_EQ(load("modtest_exp"), 0) << error;
	ASSERT_EQ(load("modtest_needy"), 0) << error;
	auto *result = static_cast<int *>(modhost_module_symbol("modtest_needy", "needy_result"));
	auto *indirect = static_cast<int *>(modhost_module_symbol("modtest_needy", "needy_indirect"));
	ASSERT_TRUE(result && indirect);
	// modtest_zeta applied to modtest_alpha_value gives 42 * 3 = 126, and twice that is 252. The 7
	// below is what MODTEST_Upper returns.
	EXPECT_EQ(*result, 252); // doubled by the second source file
	EXPECT_EQ(*indirect, 7);
	// A module in use by another stays.
	EXPECT_LT(modhost_unload("modtest_exp", error), 0);
	EXPECT_NE(error.find("in use by modtest_needy"), std::string::npos) << error;
	// The user goes first; after that nothing holds modtest_exp and the same unload that was
	// refused succeeds.
	ASSERT_EQ(modhost_unload("modtest_needy", error), 0);
	ASSERT_EQ(modhost_unload("modtest_exp", error), 0);
}

TEST_F(Host, FailingInitIsUndone)
{
	ASSERT_EQ(load("modtest_exp"), 0) << error;
	EXPECT_EQ(load("modtest_needy", "needy_fail=1"), -EBUSY);
	EXPECT_FALSE(modhost_is_loaded("modtest_needy"));
	// Loading the same module again succeeds only if the failed attempt left neither its name nor
	// its symbols behind.
	ASSERT_EQ(load("modtest_needy", "needy_fail=0"), 0) << error;
}

TEST_F(Host, BadParameterValueRefuses)
{
	// The parameter text is refused as a whole, and the missing link kind shows that no effect of
	// init remains.
	EXPECT_EQ(load("dummy", "numdummies=three"), -EINVAL);
	EXPECT_NE(error.find("invalid for parameter 'numdummies'"), std::string::npos) << error;
	EXPECT_FALSE(modhost_is_loaded("dummy"));
	EXPECT_FALSE(modhost_link_kind_registered("dummy"));
}

} // namespace
