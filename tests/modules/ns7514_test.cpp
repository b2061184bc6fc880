// The 7514 library in the module host, driven by a test board whose chip
// is the model in ns7514_chip.cpp: set-up, open/close, transmit through
// both buffers, receive ring drain, overrun recovery, transmit timeout,
// multicast filter, statistics and message-level gating.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib7514.h"
#include "modhost.h"
#include "ns7514_chip.h"

namespace {

using frame = std::vector<uint8_t>;

constexpr uint16_t kBase = 0x300;
constexpr unsigned kIrq = 5;
// Pages of 256 bytes. Pages 0x40 to 0x4b hold two transmit buffers of six pages (1536 bytes,
// enough for a 1514-byte frame); the ring takes the 52 pages 0x4c to 0x7f, as the stop page is
// exclusive.
constexpr uint8_t kTxStart = 0x40, kRxStart = 0x4c, kStop = 0x80;
const uint8_t kMac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

// Board callbacks receive just the net_device, so the chip and the fault counters are reached
// through globals. SetUp resets them and TearDown checks the counters.
ns7514_chip *g_chip;
unsigned g_board_calls_unlocked;
unsigned g_hdr_outside_ring;

ei_device *ei_of(net_device *dev) { return static_cast<ei_device *>(netdev_priv(dev)); }

// Board side: buffer memory through the chip's remote DMA.
void board_check_lock(net_device *dev)
{
	// Counted, not asserted, because the caller is module code in the middle of an operation;
	// TearDown reports the total.
	if (!ei_of(dev)->page_lock.locked) g_board_calls_unlocked++;
}
void rdma_setup(unsigned addr, unsigned count, uint8_t cmd)
{
	ns7514_chip &c = *g_chip;
	// Selects page 0 before the address and count go out. On page 1 the offsets 8 to 11 are
	// multicast filter registers, and the same writes would damage the filter.
	c.write(c.base + 0, 1, 0x22);
	c.write(c.base + 10, 1, count & 0xff);
	c.write(c.base + 11, 1, count >> 8);
	c.write(c.base + 8, 1, addr & 0xff);
	c.write(c.base + 9, 1, addr >> 8);
	// Must come last: the chip copies address and count into its DMA cursor when it sees this
	// command.
	c.write(c.base + 0, 1, cmd);
}
void rdma_read(unsigned addr, uint8_t *out, unsigned count)
{
	rdma_setup(addr, count, 0x0a);
	for (unsigned i = 0; i < count; i++) out[i] = uint8_t(g_chip->read(g_chip->base + ns7514_chip::kDataPort, 1));
	// The last byte raised the remote-DMA-complete bit. Clearing it here keeps it out of the
	// status the interrupt handler reads next.
	g_chip->write(g_chip->base + 7, 1, 0x40);
}
void board_reset(net_device *dev)
{
	board_check_lock(dev);
	// The read itself triggers the reset; its value is of no interest. The acknowledgement after
	// it leaves bit 0x80 set, which goes away when the chip is started.
	g_chip->read(g_chip->base + ns7514_chip::kResetPort, 1);
	g_chip->write(g_chip->base + 7, 1, 0xff);
}
void board_get_hdr(net_device *dev, e7514_pkt_hdr *hdr, int page)
{
	board_check_lock(dev);
	// The entry is still read, so a stray page shows up in TearDown as a count and not as a crash
	// inside the library.
	if (page < ei_of(dev)->rx_start_page || page >= ei_of(dev)->stop_page) g_hdr_outside_ring++;
	uint8_t b[4];
	rdma_read(unsigned(page) << 8, b, 4);
	hdr->status = b[0];
	hdr->next = b[1];
	hdr->count = uint16_t(b[2] | b[3] << 8);
}
void board_block_input(net_device *dev, int count, sk_buff *skb, int offset)
{
	board_check_lock(dev);
	ei_device *ei = ei_of(dev);
	// Splits a frame that crosses the ring's end. For 1518 bytes at 0x7e04 the first part is
	// 0x8000 - 0x7e04 = 508 bytes, and the other 1010 come from 0x4c00.
	unsigned end = unsigned(ei->stop_page) << 8, first = unsigned(count);
	if (unsigned(offset) + first > end) first = end - unsigned(offset);
	rdma_read(unsigned(offset), skb->data, first);
	if (first < unsigned(count)) rdma_read(unsigned(ei->rx_start_page) << 8, skb->data + first, unsigned(count) - first);
}
void board_block_output(net_device *dev, int count, const u8 *data, int page)
{
	(void)dev; // runs with local interrupts on, under the lock taken plainly
	board_check_lock(dev);
	rdma_setup(unsigned(page) << 8, unsigned(count), 0x12);
	// Sends exactly the programmed count, so the last byte ends the DMA and raises the status bit
	// acknowledged below.
	for (int i = 0; i < count; i++) g_chip->write(g_chip->base + ns7514_chip::kDataPort, 1, data[i]);
	g_chip->write(g_chip->base + 7, 1, 0x40);
}

frame make_frame(const uint8_t *dest, unsigned len, uint8_t fill)
{
	// Needs a length of at least 14, as the Ethernet header is written without a check. Payload
	// bytes vary with their position (fill 0x10 puts 0x1e at byte 14), so a shifted or wrongly
	// wrapped copy does not compare equal.
	frame f(len, fill);
	memcpy(f.data(), dest, 6);
	memcpy(f.data() + 6, "\x02\x99\x99\x99\x99\x99", 6);
	f[12] = 0x08;
	f[13] = 0x00;
	for (unsigned i = 14; i < len; i++) f[i] = uint8_t(fill + i);
	return f;
}

// Runs the module against a fresh chip model per test. The usual path is setup_dev(), which loads
// the module and probes a device, then open(). Tests that free the device themselves must set dev
// to null, or TearDown frees it a second time.
class Lib7514 : public ::testing::Test {
protected:
	void SetUp() override
	{
		modhost_init(SIG_CERT);
		modhost_reset_faults();
		chip = new ns7514_chip;
		g_chip = chip;
		g_board_calls_unlocked = 0;
		g_hdr_outside_ring = 0;
		chip->attach(kBase, kIrq);
	}
	void TearDown() override
	{
		// The device goes first because its operations and interrupt handler are module code,
		// which must still be loaded for the close.
		if (dev) {
			if (dev->state & 1) close();
			free_netdev(dev);
		}
		for (sk_buff *s : modhost_rx_queue()) dev_kfree_skb_any_reason(s, SKB_CONSUMED);
		modhost_rx_queue().clear();
		modhost_free_irq(kIrq);
		std::string error;
		if (modhost_is_loaded("7514")) EXPECT_EQ(modhost_unload("7514", error), 0) << error;
		chip->detach();
		// These checks follow the close and the unload, so register accesses made during shutdown
		// are counted as well.
		EXPECT_EQ(chip->lock_violations, 0u) << "register access without page_lock";
		EXPECT_EQ(g_board_calls_unlocked, 0u) << "board callback without page_lock";
		EXPECT_EQ(g_hdr_outside_ring, 0u) << "ring header read outside the ring";
		delete chip;
	}
	void load(const char *params = nullptr)
	{
		std::string error;
		ASSERT_EQ(modhost_load_file(MODULE_DIR "/7514", params, error), 0) << error;
		// These addresses belong to the loaded image and go stale on unload, so a test that
		// reloads the module has to come through here again.
		alloc_ = reinterpret_cast<net_device *(*)(int)>(modhost_module_symbol("7514", "__alloc_ei_netdev"));
		init_ = reinterpret_cast<void (*)(net_device *, int)>(modhost_module_symbol("7514", "NS7514_init"));
		intr_ = reinterpret_cast<int (*)(int, void *)>(modhost_module_symbol("7514", "ei_interrupt"));
		ops = static_cast<const net_device_ops *>(modhost_module_symbol("7514", "ei_netdev_ops"));
		// A fatal assertion returns from load() and not from the calling test; callers go on and
		// meet null entry points.
		ASSERT_TRUE(alloc_ && init_ && intr_ && ops);
	}
	// What a board driver's probe does, in the order the library asks for.
	net_device *probe(int board_priv = 16, const uint8_t *mac = kMac, unsigned word16 = 0, unsigned bigendian = 0)
	{
		net_device *d = alloc_(board_priv);
		if (!d) return nullptr;
		d->base_addr = kBase;
		d->irq = int(kIrq);
		dev_addr_mod(d, 0, mac, 6);
		ei_device *e = ei_of(d);
		e->name = "testboard";
		e->reset_7514 = board_reset;
		e->get_7514_hdr = board_get_hdr;
		e->block_input = board_block_input;
		e->block_output = board_block_output;
		e->tx_start_page = kTxStart;
		e->rx_start_page = kRxStart;
		e->stop_page = kStop;
		e->word16 = word16 & 1;
		e->bigendian = bigendian & 1;
		// The handler may be attached before the initialisation because that leaves the chip
		// stopped with its interrupts masked.
		modhost_request_irq(kIrq, intr_, d);
		// Comes after the fields are filled, since the page limits, data width and station address
		// it programs are taken from them.
		init_(d, 0);
		return d;
	}
	void setup_dev(const char *params = nullptr)
	{
		load(params);
		dev = probe();
		ASSERT_TRUE(dev);
		ei = ei_of(dev);
		// Set after the probe, so the initialisation, which runs without page_lock, does not count
		// as a violation. The pointer leads into the device's private area and must be cleared
		// before the device is freed.
		chip->lock = &ei->page_lock;
	}
	void open()
	{
		dev->state |= 1; // running, as the host sets it before the open call
		ASSERT_EQ(ops->ndo_open(dev), 0);
	}
	void close()
	{
		dev->state &= ~1ul;
		ASSERT_EQ(ops->ndo_stop(dev), 0);
	}
	int xmit(const frame &f, bool tstamp = false) { return modhost_xmit(dev, f.data(), unsigned(f.size()), tstamp); }
	bool queue_stopped() const { return dev->_tx[0].state & 1; }
	bool logged(const std::string &needle) const
	{
		// Searches the whole log since it was last cleared, so a test for a missing message should
		// clear it first if earlier steps may have logged the same text.
		for (auto &l : modhost_log())
			if (l.find(needle) != std::string::npos) return true;
		return false;
	}
	frame rx_frame(size_t i)
	{
		// The buffer's data starts behind the Ethernet header, so the header is taken from the 14
		// bytes before it to rebuild the frame as sent. at() throws if fewer frames arrived.
		sk_buff *s = modhost_rx_queue().at(i);
		return frame(s->data - ETH_HLEN, s->data + s->len);
	}

	ns7514_chip *chip = nullptr;
	net_device *dev = nullptr;
	ei_device *ei = nullptr;
	const net_device_ops *ops = nullptr;
	net_device *(*alloc_)(int) = nullptr;
	void (*init_)(net_device *, int) = nullptr;
	int (*intr_)(int, void *) = nullptr;
};

TEST_F(Lib7514, OperationsTableAndAllocation)
{
	load();
	EXPECT_EQ(ops->ndo_open, modhost_module_symbol("7514", "ei_open"));
	EXPECT_EQ(ops->ndo_stop, modhost_module_symbol("7514", "ei_close"));
	EXPECT_EQ(ops->ndo_start_xmit, modhost_module_symbol("7514", "ei_start_xmit"));
	EXPECT_EQ(ops->ndo_set_rx_mode, modhost_module_symbol("7514", "ei_set_multicast_list"));
	EXPECT_EQ(ops->ndo_tx_timeout, modhost_module_symbol("7514", "ei_tx_timeout"));
	EXPECT_EQ(ops->ndo_get_stats, modhost_module_symbol("7514", "ei_get_stats"));
	EXPECT_EQ(ops->ndo_poll_controller, modhost_module_symbol("7514", "ei_poll"));
	EXPECT_EQ(ops->ndo_set_mac_address, &eth_mac_addr);
	EXPECT_EQ(ops->ndo_validate_addr, &eth_validate_addr);
	EXPECT_FALSE(ops->ndo_init || ops->ndo_uninit || ops->ndo_get_stats64 || ops->ndo_change_carrier);

	net_device *d = alloc_(100);
	ASSERT_TRUE(d);
	EXPECT_EQ(d->netdev_ops, ops);
	// Nothing here registers the device, so the name keeps its template. That is why the log
	// checks in this suite look for a literal "eth%d:".
	EXPECT_STREQ(d->name, "eth%d");
	EXPECT_EQ(d->type, 1) << "ether_setup ran";
	EXPECT_EQ(ei_of(d)->msg_enable, 0u);
	EXPECT_EQ(ei_of(d)->page_lock.locked, 0u);
	free_netdev(d);

	// Makes the next device allocation fail; the library must pass the null on, and the unload
	// after it must still succeed.
	modhost_fault.alloc_netdev_fail_at = 1;
	EXPECT_EQ(alloc_(0), nullptr);
	std::string error;
	EXPECT_EQ(modhost_unload("7514", error), 0) << error;
}

// A value n from 0 to 31 turns on the n lowest bits, so 3 gives 0x7. Values outside that range
// (32, -1) fall back to 0xc3. The module is reloaded per case because the parameter is read at
// load time and the banner appears once per load.
TEST_F(Lib7514, MsgEnableFromParameterAndBannerOnce)
{
	// clang-format off
	struct {
		const char* param;
		u32 bits;
	} cases[] = {{"msg_enable=0", 0}, {"msg_enable=3", 0x7}, {"msg_enable=31", 0x7fffffff},
	             {"msg_enable=32", 0xc3}, {"msg_enable=-1", 0xc3}, {nullptr, 0}};
	// clang-format on
	for (auto &c : cases) {
		SCOPED_TRACE(c.param ? c.param : "default");
		modhost_clear_log();
		load(c.param);
		// Two allocations with one banner expected: the second must stay silent, and with bit 0 of
		// the mask clear both do.
		net_device *a = alloc_(0);
		net_device *b = alloc_(0);
		EXPECT_EQ(ei_of(a)->msg_enable, c.bits);
		EXPECT_EQ(ei_of(b)->msg_enable, c.bits);
		int banners = 0;
		for (auto &l : modhost_log())
			if (l.find("lib7514: v") != std::string::npos) {
				banners++;
				EXPECT_EQ(l.rfind("<6>", 0), 0u) << "info level";
			}
		EXPECT_EQ(banners, (c.bits & 1) ? 1 : 0);
		std::string v;
		EXPECT_GT(modhost_param_read("7514", "msg_enable", v), 0);
		free_netdev(a);
		free_netdev(b);
		std::string error;
		ASSERT_EQ(modhost_unload("7514", error), 0) << error;
	}
}

TEST_F(Lib7514, ProbeInitWritesInOrderAndLeavesChipStopped)
{
	load();
	chip->writes.clear();
	dev = probe();
	ei = ei_of(dev);
	auto P0 = [](int off) { return off; };
	// The log keeps the page in its high byte, so 0x101 is the first station-address register.
	auto P1 = [](int off) { return 0x100 | off; };
	// clang-format off
	std::vector<std::pair<int, uint8_t>> expect = {
		{P0(0), 0x21}, {P0(14), 0x48}, {P0(10), 0}, {P0(11), 0}, {P0(12), 0x20}, {P0(13), 0x02},
		{P0(4), kTxStart}, {P0(1), kRxStart}, {P0(3), kStop - 1}, {P0(2), kStop}, {P0(7), 0xff}, {P0(15), 0},
		{P0(0), 0x61}};
	// clang-format on
	for (int i = 0; i < 6; i++) expect.push_back({ P1(1 + i), kMac[i] });
	// The current page starts at 0x4c while the boundary was set to 0x7f, one page behind it
	// around the ring. That leaves 51 of the 52 pages free.
	expect.push_back({ P1(7), kRxStart });
	expect.push_back({ P1(0), 0x21 });
	EXPECT_EQ(chip->writes, expect);
	EXPECT_FALSE(chip->running());
	EXPECT_EQ(chip->imr, 0);
	EXPECT_EQ(memcmp(chip->par, kMac, 6), 0);
	EXPECT_EQ(ei->tx1, 0);
	EXPECT_EQ(ei->tx2, 0);
	EXPECT_EQ(ei->txing, 0u);
	EXPECT_EQ(ei->current_page, kRxStart);
}

// The whole initialisation as the chip sees it, for a board moving 16-bit
// words: every write in order, and not one read (the probe bit is off).
TEST_F(Lib7514, WordModeInitWriteTraceWithoutReads)
{
	static const uint8_t kLocalMac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 };
	static const uint8_t kHighMac[6] = { 0x02, 0xfe, 0x80, 0x7f, 0x01, 0xff };
	struct {
		unsigned bigendian;
		const uint8_t *mac;
		int startp;
		uint8_t dcr;
	} cases[] = {
		{ 0, kLocalMac, 0, 0x49 },
		{ 1, kLocalMac, 0, 0x4b },
		{ 0, kLocalMac, 1, 0x49 },
		{ 1, kLocalMac, 1, 0x4b },
		{ 0, kHighMac, 0, 0x49 },
		{ 1, kHighMac, 1, 0x4b },
	};
	load();
	auto P0 = [](int off) { return off; };
	auto P1 = [](int off) { return 0x100 | off; };
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "bigendian " << c.bigendian << " startp " << c.startp << " mac[1] "
						<< int(c.mac[1]));
		chip->writes.clear();
		chip->reads.clear();
		net_device *d = probe(16, c.mac, 1, c.bigendian);
		ASSERT_TRUE(d);
		// probe() has already initialised without starting. The log is cleared and the call
		// repeated, so the expected list covers the starting variant alone; the read log is not
		// cleared and covers both calls.
		if (c.startp) {
			chip->writes.clear();
			init_(d, 1);
		}
		// clang-format off
		std::vector<std::pair<int, uint8_t>> expect = {
			{P0(0), 0x21}, {P0(14), c.dcr}, {P0(10), 0}, {P0(11), 0}, {P0(12), 0x20}, {P0(13), 0x02},
			{P0(4), kTxStart}, {P0(1), kRxStart}, {P0(3), kStop - 1}, {P0(2), kStop}, {P0(7), 0xff}, {P0(15), 0},
			{P0(0), 0x61}};
		// clang-format on
		for (int i = 0; i < 6; i++) expect.push_back({ P1(1 + i), c.mac[i] });
		expect.push_back({ P1(7), kRxStart });
		expect.push_back({ P1(0), 0x21 });
		if (c.startp) {
			// Start, then the empty filter with broadcast reception (not running:
			// no receive-configuration write before the filter).
			for (auto w : std::vector<std::pair<int, uint8_t>>{
				     { P0(7), 0xff }, { P0(15), 0x3f }, { P0(0), 0x22 }, { P0(13), 0x00 }, { P0(12), 0x04 }, { P0(0), 0x60 } })
				expect.push_back(w);
			for (int i = 0; i < 8; i++) expect.push_back({ P1(8 + i), 0 });
			expect.push_back({ P1(0), 0x20 });
			expect.push_back({ P0(12), 0x04 });
		}
		EXPECT_EQ(chip->writes, expect);
		EXPECT_EQ(chip->reads, std::vector<int>{}) << "initialisation reads the chip";
		EXPECT_EQ(chip->dcr, c.dcr);
		EXPECT_EQ(memcmp(chip->par, c.mac, 6), 0);
		EXPECT_EQ(chip->running(), c.startp != 0);
		EXPECT_EQ(ei_of(d)->current_page, kRxStart);
		EXPECT_EQ(ei_of(d)->tx1 | ei_of(d)->tx2, 0);
		free_netdev(d);
	}
}

// Byte order counts just for word transfers: with word16 off both settings give 0x48, with it on
// the bigendian flag adds 0x02 to 0x49.
TEST_F(Lib7514, DataConfigurationFollowsWordAndByteOrder)
{
	load();
	dev = probe();
	ei = ei_of(dev);
	struct {
		unsigned word16, bigendian;
		uint8_t dcr;
	} cases[] = { { 0, 0, 0x48 }, { 0, 1, 0x48 }, { 1, 0, 0x49 }, { 1, 1, 0x4b } };
	for (auto &c : cases) {
		ei->word16 = c.word16;
		ei->bigendian = c.bigendian;
		init_(dev, 0);
		EXPECT_EQ(chip->dcr, c.dcr);
	}
}

TEST_F(Lib7514, StationAddressReadBackReportedOnlyWithProbeBit)
{
	// Register 3 ignores writes and keeps 0, while the station address has 0x33 there, so the
	// read-back differs at index 3 and nowhere else.
	chip->par_stuck = 3;
	load("msg_enable=2");
	dev = probe();
	EXPECT_TRUE(logged("<3>eth%d: Hw. address read/write mismap 3"));
	EXPECT_FALSE(logged("mismap 2"));
	free_netdev(dev);
	// Cleared at once, so that a failing assertion below does not make TearDown free the device
	// again.
	dev = nullptr;
	std::string error;
	ASSERT_EQ(modhost_unload("7514", error), 0);
	modhost_clear_log();
	load();
	dev = probe();
	EXPECT_FALSE(logged("mismap"));
}

TEST_F(Lib7514, OpenStartsAndCloseStops)
{
	setup_dev();
	// Zero asks the library for its default of 50; the second open shows that a value already set,
	// 400, is kept.
	dev->watchdog_timeo = 0;
	chip->writes.clear();
	open();
	EXPECT_EQ(dev->watchdog_timeo, 50);
	EXPECT_TRUE(chip->running());
	EXPECT_EQ(chip->imr, 0x3f);
	EXPECT_EQ(chip->tcr, 0);
	EXPECT_EQ(chip->rcr, 0x04);
	EXPECT_EQ(chip->page(), 0);
	EXPECT_FALSE(queue_stopped());
	EXPECT_EQ(ei->irqlock, 0u);
	EXPECT_TRUE(modhost_irqs_enabled());
	// The start sequence: acknowledge, unmask, start, normal transmit, broadcast.
	std::vector<std::pair<int, uint8_t>> tail(chip->writes.begin() + 21, chip->writes.begin() + 26);
	// Open first repeats the stopped set-up: 13 writes on page 0, six address bytes, the current
	// page and the return to page 0. The start sequence therefore begins at index 21.
	std::vector<std::pair<int, uint8_t>> expect = { { 7, 0xff }, { 15, 0x3f }, { 0, 0x22 }, { 13, 0x00 }, { 12, 0x04 } };
	EXPECT_EQ(tail, expect);
	close();
	EXPECT_FALSE(chip->running());
	EXPECT_EQ(chip->imr, 0);
	EXPECT_TRUE(queue_stopped());
	dev->watchdog_timeo = 400;
	open();
	EXPECT_EQ(dev->watchdog_timeo, 400);
}

// irqlock shares a word with the other flag bits, so open clears it while
// page_lock is still held: the host records its value at every release.
TEST_F(Lib7514, OpenClearsIrqlockUnderTheLock)
{
	static const spinlock_t *watched;
	static const ei_device *watched_ei;
	static std::vector<unsigned> at_unlock;
	setup_dev();
	watched = &ei->page_lock;
	watched_ei = ei;
	// The statics outlive the test, so values from an earlier run in the same process are dropped.
	at_unlock.clear();
	ei->irqlock = 1; // left set, as a transmit path that masked the chip would
	modhost_spin_unlock_hook = [](const spinlock_t *l) {
		if (l == watched) at_unlock.push_back(watched_ei->irqlock);
	};
	open();
	// Removed before the assertions. A fatal one would otherwise leave the hook installed while
	// TearDown closes and frees the device it watches.
	modhost_spin_unlock_hook = nullptr;
	ASSERT_EQ(at_unlock.size(), 1u) << "open releases page_lock once";
	EXPECT_EQ(at_unlock[0], 0u) << "irqlock still set when page_lock was released";
	EXPECT_EQ(ei->irqlock, 0u);
}

TEST_F(Lib7514, TransmitThroughBothBuffers)
{
	setup_dev();
	open();
	const uint8_t peer[6] = { 0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee };
	// A 14-byte frame leaves as 60 bytes with a zero tail.
	frame small = make_frame(peer, 14, 0x10);
	ASSERT_EQ(xmit(small, true), NETDEV_TX_OK);
	ASSERT_EQ(chip->wire.size(), 1u);
	frame expect_small = small;
	// The length sent is the padded one: the wire shows 60 bytes and tx_bytes counts 60, not 14.
	expect_small.resize(60, 0);
	EXPECT_EQ(chip->wire[0].data, expect_small);
	EXPECT_FALSE(chip->wire[0].loopback);
	EXPECT_EQ(dev->stats.tx_bytes, 60u);
	EXPECT_EQ(modhost_count.tx_tstamp_clone, 1u);
	EXPECT_EQ(modhost_count.tx_tstamp_sw, 1u);
	EXPECT_EQ(chip->tpsr, kTxStart);
	// In tx1 and tx2 a 0 means free, a positive length means loaded and waiting, and -1 means on
	// the wire.
	EXPECT_EQ(ei->tx1, -1);
	EXPECT_EQ(ei->lasttx, -1);
	EXPECT_EQ(ei->txing, 1u);
	EXPECT_FALSE(queue_stopped());
	EXPECT_EQ(chip->imr, 0x3f);
	EXPECT_EQ(modhost_irq_depth(kIrq), 0);

	// Second frame waits in buffer 2; both buffers busy stops the queue.
	frame big = make_frame(peer, 1514, 0x20);
	ASSERT_EQ(xmit(big), NETDEV_TX_OK);
	EXPECT_EQ(chip->wire.size(), 1u);
	EXPECT_EQ(ei->tx2, 1514);
	EXPECT_EQ(ei->txqueue, 1);
	EXPECT_TRUE(queue_stopped());
	EXPECT_EQ(dev->stats.tx_bytes, 60u + 1514u);

	// A third frame is refused and not consumed.
	unsigned live = modhost_count.skbs_live;
	sk_buff *third = __netdev_alloc_skb(dev, 100, GFP_ATOMIC);
	memcpy(skb_put(third, 100), big.data(), 100);
	// Called directly, without the xmit helper, to see who owns the buffer. On NETDEV_TX_BUSY it
	// stays with the caller, which is why the live count includes it and the test frees it.
	EXPECT_EQ(ops->ndo_start_xmit(third, dev), NETDEV_TX_BUSY);
	EXPECT_EQ(modhost_count.skbs_live, live + 1);
	dev_kfree_skb_any_reason(third, SKB_CONSUMED);
	EXPECT_EQ(dev->stats.tx_errors, 1u);
	// The refusal leaves through the same restored state as a success: flag clear, chip unmasked
	// and interrupt line enabled again.
	EXPECT_EQ(ei->irqlock, 0u);
	EXPECT_EQ(chip->imr, 0x3f);
	EXPECT_EQ(modhost_irq_depth(kIrq), 0);

	// Buffer 1 done: buffer 2 goes out.
	jiffies = jiffies + 7;
	// Time has moved by 7 since the first send, so the timestamp check below fails if the second
	// start does not refresh it.
	chip->complete_tx(0x01, 0x02);
	chip->fire();
	ASSERT_EQ(chip->wire.size(), 2u);
	EXPECT_EQ(chip->wire[1].data, big);
	// The second buffer lies six pages on, at 0x46.
	EXPECT_EQ(chip->tpsr, kTxStart + 6);
	EXPECT_EQ(ei->tx1, 0);
	EXPECT_EQ(ei->tx2, -1);
	EXPECT_EQ(ei->lasttx, 2);
	EXPECT_EQ(dev->_tx[0].trans_start, jiffies);
	EXPECT_FALSE(queue_stopped()) << "transmit-done wakes the queue";
	EXPECT_EQ(dev->stats.tx_packets, 1u);

	// A frame now goes to buffer 1 and waits; buffer 2 done starts it.
	frame third_frame = make_frame(peer, 200, 0x30);
	ASSERT_EQ(xmit(third_frame), NETDEV_TX_OK);
	EXPECT_EQ(ei->tx1, 200);
	chip->complete_tx(0x01, 0x02);
	chip->fire();
	ASSERT_EQ(chip->wire.size(), 3u);
	EXPECT_EQ(chip->wire[2].data, third_frame);
	EXPECT_EQ(ei->lasttx, 1);
	EXPECT_EQ(ei->tx1, -1);
	EXPECT_EQ(ei->tx2, 0);

	// Buffer 1 done, nothing waiting.
	chip->complete_tx(0x01, 0x02);
	chip->fire();
	EXPECT_EQ(ei->lasttx, 20);
	EXPECT_EQ(ei->txing, 0u);
	EXPECT_EQ(ei->tx1, 0);
	// A lone frame from buffer 2's side: send uses buffer 1 first again.
	ASSERT_EQ(xmit(third_frame), NETDEV_TX_OK);
	EXPECT_EQ(ei->lasttx, -1);
	EXPECT_EQ(dev->stats.tx_packets, 3u);
	EXPECT_EQ(modhost_count.skbs_live, 0u);
	// Two frames had to wait and raised the count; three completions lowered it. 2 - 3 is 255 in a
	// u8.
	EXPECT_EQ(ei->txqueue, u8(2 - 3)) << "decremented on every transmit-done, wrapping";
}

TEST_F(Lib7514, TransmitStatusCounters)
{
	setup_dev();
	open();
	struct {
		uint8_t tsr, isr_bits;
		unsigned long packets, errors, collisions, aborted, carrier, fifo, heartbeat, window;
		bool freed;
	} cases[] = {
		{ 0x01, 0x02, 1, 0, 0, 0, 0, 0, 0, 0, true },
		{ 0x05, 0x02, 1, 0, 1, 0, 0, 0, 0, 0, true },
		{ 0x08, 0x08, 0, 1, 16, 1, 0, 0, 0, 0, true }, // aborted: error path frees the buffer
		{ 0x20, 0x08, 0, 1, 0, 0, 0, 1, 0, 0, true },  // underrun: likewise
		{ 0x50, 0x08, 0, 1, 0, 0, 1, 0, 1, 0, false }, // carrier, heartbeat: counted only
		{ 0x80, 0x08, 0, 1, 0, 0, 0, 0, 0, 1, false },
		{ 0x14, 0x02, 0, 1, 1, 0, 1, 0, 0, 0, true }, // done without the sent bit
	};
	const uint8_t peer[6] = { 0x02, 1, 2, 3, 4, 5 };
	for (auto &c : cases) {
		SCOPED_TRACE(int(c.tsr));
		// Reopening frees a buffer that the carrier and window cases leave occupied, so the next
		// frame starts at once. Counters are zeroed while the device is closed.
		close();
		dev->stats = net_device_stats{};
		open();
		ASSERT_EQ(xmit(make_frame(peer, 100, 1)), 0);
		chip->complete_tx(c.tsr, c.isr_bits);
		chip->fire();
		EXPECT_EQ(dev->stats.tx_packets, c.packets);
		EXPECT_EQ(dev->stats.tx_errors, c.errors);
		EXPECT_EQ(dev->stats.collisions, c.collisions);
		EXPECT_EQ(dev->stats.tx_aborted_errors, c.aborted);
		EXPECT_EQ(dev->stats.tx_carrier_errors, c.carrier);
		EXPECT_EQ(dev->stats.tx_fifo_errors, c.fifo);
		EXPECT_EQ(dev->stats.tx_heartbeat_errors, c.heartbeat);
		EXPECT_EQ(dev->stats.tx_window_errors, c.window);
		EXPECT_EQ(ei->tx1 == 0, c.freed);
		EXPECT_EQ(chip->isr & 0x0a, 0) << "acknowledged";
	}
}

TEST_F(Lib7514, ReceiveDrainsRingIntoBuffers)
{
	setup_dev();
	open();
	frame a = make_frame(kMac, 60, 0x11), b = make_frame(kMac, 1518, 0x22);
	const uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	frame c = make_frame(bcast, 300, 0x33);
	// Push the ring near its end so the long frame wraps.
	chip->curr = kStop - 3;
	chip->bnry = kStop - 4;
	ei->current_page = kStop - 3;
	ASSERT_TRUE(chip->receive(a));
	// The first frame takes page 0x7d. This one starts at 0x7e, runs over the ring's end and
	// leaves the next free page at 0x50, where the broadcast frame follows.
	ASSERT_TRUE(chip->receive(b));
	ASSERT_TRUE(chip->receive(c));
	chip->fire();
	ASSERT_EQ(modhost_rx_queue().size(), 3u);
	EXPECT_EQ(rx_frame(0), a);
	EXPECT_EQ(rx_frame(1), b);
	EXPECT_EQ(rx_frame(2), c);
	EXPECT_EQ(modhost_rx_queue()[2]->pkt_type, 1) << "broadcast";
	// The type 0x0800 is kept in network order and reads as 0x0008 on a little-endian host.
	EXPECT_EQ(modhost_rx_queue()[0]->protocol, 0x0008);
	// Two bytes plus the 14-byte header put the payload at offset 16.
	EXPECT_EQ((reinterpret_cast<uintptr_t>(modhost_rx_queue()[0]->data)) % 4, 0u) << "2 bytes of headroom";
	EXPECT_EQ(dev->stats.rx_packets, 3u);
	EXPECT_EQ(dev->stats.rx_bytes, 60u + 1518u + 300u);
	EXPECT_EQ(dev->stats.multicast, 1u);
	EXPECT_EQ(ei->current_page, chip->curr);
	// The library keeps the boundary one page behind its read page; if the two were equal, the
	// chip model would take the ring as full.
	EXPECT_EQ(uint8_t(chip->bnry + 1), chip->curr);
	EXPECT_EQ(chip->isr, 0);
}

TEST_F(Lib7514, NineFramesPerDrain)
{
	setup_dev();
	open();
	for (int i = 0; i < 10; i++) ASSERT_TRUE(chip->receive(make_frame(kMac, 64, uint8_t(i))));
	// One interrupt delivers nine frames. The tenth stays in the ring, where a further receive
	// interrupt picks it up. At 68 bytes with header, a frame here takes one page.
	chip->fire();
	EXPECT_EQ(modhost_rx_queue().size(), 9u);
	EXPECT_EQ(ei->current_page, kRxStart + 9);
	chip->isr |= 0x01; // next frame-received interrupt
	chip->fire();
	ASSERT_EQ(modhost_rx_queue().size(), 10u);
	EXPECT_EQ(rx_frame(9), make_frame(kMac, 64, 9));
}

TEST_F(Lib7514, BadRingEntriesAreCountedAndSkipped)
{
	setup_dev("msg_enable=12"); // 0xfff: receive-errors and receive-status bits on
	modhost_dyndbg_enable("7514", true);
	open();
	std::vector<uint8_t> pay(2000, 0x5a);
	memcpy(pay.data(), kMac, 6);
	uint8_t p = kRxStart;
	// Lengths 59 and 1519 (count includes the header) are length errors.
	chip->put_entry(p, 0x01, p + 1, 59 + 4, pay);
	// 1523 bytes reach over six pages, so the next page is p + 7. The next-page values are right
	// for these lengths; the size alone makes the entries bad.
	chip->put_entry(p + 1, 0x01, p + 2 + 5, 1519 + 4, pay);
	// Bad status with FIFO overrun: counted, skipped.
	chip->put_entry(p + 7, 0x02 | 0x08, p + 8, 100, pay);
	// A good frame after them.
	chip->put_entry(p + 8, 0x01, p + 9, 104, pay);
	chip->curr = p + 9;
	chip->isr |= 0x01;
	chip->fire();
	EXPECT_EQ(dev->stats.rx_length_errors, 2u);
	EXPECT_EQ(dev->stats.rx_fifo_errors, 1u);
	// Two length errors and one bad status; the skipped entries do not stop the drain from
	// reaching the good frame.
	EXPECT_EQ(dev->stats.rx_errors, 3u);
	EXPECT_EQ(dev->stats.rx_packets, 1u);
	EXPECT_EQ(modhost_rx_queue().size(), 1u);
	EXPECT_TRUE(logged("bogus packet size: 63, status=0x1 nxpg=0x4d"));
	EXPECT_TRUE(logged("<3>eth%d: bogus packet: status=0xa nxpg=0x54 size=100"));

	// A header whose next page is far off: skip to where the chip is.
	chip->put_entry(p + 9, 0x01, p + 30, 104, pay);
	// These four entries are good but are lost: a next page of p + 30 where p + 10 was due makes
	// the library give up on the chain and jump to the chip's current page. That is one error, and
	// rx_packets stays at 1.
	for (int i = 10; i < 14; i++) chip->put_entry(uint8_t(p + i), 0x01, uint8_t(p + i + 1), 104, pay);
	chip->curr = p + 14;
	chip->isr |= 0x01;
	chip->fire();
	EXPECT_EQ(dev->stats.rx_errors, 4u);
	EXPECT_EQ(dev->stats.rx_packets, 1u);
	EXPECT_EQ(ei->current_page, p + 14);
	EXPECT_EQ(chip->bnry, p + 13);
}

TEST_F(Lib7514, MismatchedReadPointerReportedWithReceiveStatusBit)
{
	for (const char *param : { "msg_enable=12", "msg_enable=11" }) { // 0xfff has the bit, 0x7ff not
		SCOPED_TRACE(param);
		setup_dev(param);
		open();
		modhost_clear_log();
		ASSERT_TRUE(chip->receive(make_frame(kMac, 80, 3)));
		// The boundary still says 0x4c (0x7f plus one, wrapped), while the library's copy is moved
		// to 0x51.
		ei->current_page = kRxStart + 5; // the library's copy went astray
		chip->fire();
		EXPECT_EQ(logged("<3>eth%d: mismatched read page pointers 4c vs 51"), std::string(param) == "msg_enable=12");
		EXPECT_EQ(modhost_rx_queue().size(), 1u) << "the chip's boundary decides";
		close();
		// The lock lies inside the device about to be freed, so the chip has to let go of it
		// first. The reload is needed because the message level is set at load time.
		chip->lock = nullptr;
		free_netdev(dev);
		dev = nullptr;
		for (sk_buff *q : modhost_rx_queue()) dev_kfree_skb_any_reason(q, SKB_CONSUMED);
		modhost_rx_queue().clear();
		std::string error;
		ASSERT_EQ(modhost_unload("7514", error), 0) << error;
	}
}

TEST_F(Lib7514, HeaderNextMatchingOnlyAfterWrapIsAccepted)
{
	setup_dev();
	open();
	std::vector<uint8_t> pay(300, 0x42);
	memcpy(pay.data(), kMac, 6);
	// Last ring page; the frame fills two pages, so the next page is the
	// second page of the ring: expected = stop + 1, wrapped = rx_start + 1.
	uint8_t last = kStop - 1;
	chip->curr = last;
	chip->bnry = last - 1;
	ei->current_page = last;
	// The last page holds the 4-byte header and 252 payload bytes; the other 48 continue at 0x4c.
	chip->put_entry(last, 0x01, kRxStart + 1, 304, pay);
	chip->curr = kRxStart + 1;
	chip->isr |= 0x01;
	chip->fire();
	ASSERT_EQ(modhost_rx_queue().size(), 1u);
	EXPECT_EQ(rx_frame(0), pay);
	EXPECT_EQ(ei->current_page, kRxStart + 1);
	EXPECT_EQ(dev->stats.rx_errors, 0u);
}

TEST_F(Lib7514, NextPageBeyondRingRestartsAtRingStart)
{
	setup_dev();
	open();
	std::vector<uint8_t> pay(100, 0x42);
	memcpy(pay.data(), kMac, 6);
	// Last ring page, next = stop_page: matches "expected" but is no ring page.
	uint8_t last = kStop - 1;
	chip->curr = last;
	chip->bnry = last - 1;
	ei->current_page = last;
	chip->put_entry(last, 0x01, kStop, 104, pay);
	chip->curr = kRxStart;
	chip->isr |= 0x01;
	chip->fire();
	ASSERT_EQ(modhost_rx_queue().size(), 1u);
	EXPECT_TRUE(logged("<5>eth%d: next frame inconsistency, 0x80"));
	// The frame itself is delivered, and just the next page is corrected. The boundary is that
	// page minus one, 0x4b.
	EXPECT_EQ(ei->current_page, kRxStart);
	EXPECT_EQ(chip->bnry, kRxStart - 1);
}

TEST_F(Lib7514, HeaderNextBelowRingIsUnusable)
{
	setup_dev();
	open();
	std::vector<uint8_t> pay(100, 0x42);
	memcpy(pay.data(), kMac, 6);
	// expected - stop + rx_start without a wrap lies below the ring: corrupt.
	uint8_t below = uint8_t(kRxStart + 1 - (kStop - kRxStart));
	// The value works out as 0x4d - 0x34 = 0x19. The good entry written next is skipped too, which
	// is why rx_packets stays 0.
	chip->put_entry(kRxStart, 0x01, below, 104, pay);
	chip->put_entry(kRxStart + 1, 0x01, kRxStart + 2, 104, pay);
	chip->curr = kRxStart + 2;
	chip->isr |= 0x01;
	chip->fire();
	EXPECT_EQ(dev->stats.rx_errors, 1u);
	EXPECT_EQ(dev->stats.rx_packets, 0u);
	EXPECT_EQ(ei->current_page, kRxStart + 2) << "skipped to where the chip is";
	EXPECT_EQ(chip->bnry, kRxStart + 1);
}

TEST_F(Lib7514, ExpectedNextPageCountsTheHeaderedLength)
{
	setup_dev();
	open();
	std::vector<uint8_t> pay(300, 0x42);
	memcpy(pay.data(), kMac, 6);
	// 255 bytes with the header fit one page; 256 reach the next one, so a
	// header naming the page right after is not the chip's.
	chip->put_entry(kRxStart, 0x01, kRxStart + 1, 255, pay);
	// This entry sits on page 0x4d, where 256 bytes put the expected next page at 0x4f. The header
	// names 0x4e, so it is counted as an error.
	chip->put_entry(kRxStart + 1, 0x01, kRxStart + 2, 256, pay);
	chip->curr = kRxStart + 2;
	chip->isr |= 0x01;
	chip->fire();
	EXPECT_EQ(dev->stats.rx_packets, 1u);
	EXPECT_EQ(dev->stats.rx_errors, 1u);
	EXPECT_EQ(ei->current_page, kRxStart + 2);
}

TEST_F(Lib7514, ReceiveAllocationFailureKeepsFrameInRing)
{
	setup_dev("msg_enable=7");
	open();
	frame f = make_frame(kMac, 100, 7);
	ASSERT_TRUE(chip->receive(f));
	// Hits the one buffer allocation of the next drain. The read page must stay where it is, so
	// that the second interrupt finds the same frame intact.
	modhost_fault.skb_alloc_fail_at = 1;
	chip->fire();
	EXPECT_EQ(dev->stats.rx_dropped, 1u);
	EXPECT_TRUE(modhost_rx_queue().empty());
	EXPECT_TRUE(logged("Couldn't allocate a sk_buff of size 100"));
	EXPECT_EQ(ei->current_page, kRxStart);
	chip->isr |= 0x01;
	chip->fire();
	ASSERT_EQ(modhost_rx_queue().size(), 1u);
	EXPECT_EQ(rx_frame(0), f);
}

TEST_F(Lib7514, OverrunStopsDrainsAndResends)
{
	setup_dev();
	open();
	const uint8_t peer[6] = { 0x02, 1, 2, 3, 4, 5 };
	frame out = make_frame(peer, 100, 9);
	ASSERT_EQ(xmit(out), 0); // transmitter busy while the ring overruns
	// A frame of 1004 bytes with its header takes four pages. Twelve fit into the 51 free pages;
	// the thirteenth needs four where three are left and raises the overrun.
	int n = 0;
	while (chip->receive(make_frame(kMac, 1000, uint8_t(n)))) n++;
	EXPECT_TRUE(chip->isr & 0x10);
	unsigned long long t0 = modhost_now_us();
	size_t sent = chip->wire.size();
	chip->writes.clear();
	chip->fire();
	// Recovery has to wait at least 10 ms on the host's clock after stopping the chip.
	EXPECT_GE(modhost_now_us() - t0, 10000u);
	EXPECT_EQ(dev->stats.rx_over_errors, 1u);
	EXPECT_EQ(modhost_rx_queue().size(), size_t(n < 9 ? n : 9));
	EXPECT_EQ(chip->tcr, 0);
	EXPECT_TRUE(chip->running());
	// The stop aborts the transmission in progress, so the library has to issue it again from
	// buffer memory, which still holds the frame.
	ASSERT_EQ(chip->wire.size(), sent + 1) << "the interrupted frame goes out again";
	EXPECT_EQ(chip->wire.back().data, out);
	// Stop, then loopback before the restart.
	ASSERT_GE(chip->writes.size(), 5u);
	EXPECT_EQ(chip->writes[1], std::make_pair(0, uint8_t(0x21)));
	EXPECT_EQ(chip->isr & 0x10, 0);
}

TEST_F(Lib7514, OverrunAfterTransmitDoneDoesNotResend)
{
	setup_dev();
	open();
	const uint8_t peer[6] = { 0x02, 1, 2, 3, 4, 5 };
	ASSERT_EQ(xmit(make_frame(peer, 100, 9)), 0);
	// Set by hand because complete_tx() would clear tx_busy, and with it the transmit bit in the
	// command register. The library must trust the done status over that bit, or the frame goes
	// out twice.
	chip->isr |= 0x02; // done, but the chip still shows the transmit bit
	chip->tsr = 0x01;
	chip->overrun();
	size_t sent = chip->wire.size();
	chip->fire();
	EXPECT_EQ(chip->wire.size(), sent);
	EXPECT_EQ(dev->stats.tx_packets, 1u);
}

TEST_F(Lib7514, TransmitTimeoutResetsAndFlipsTransceiver)
{
	setup_dev();
	modhost_dyndbg_enable("7514", true);
	open();
	const uint8_t peer[6] = { 0x02, 1, 2, 3, 4, 5 };
	ASSERT_EQ(xmit(make_frame(peer, 100, 9)), 0);
	ASSERT_EQ(xmit(make_frame(peer, 100, 9)), 0);
	EXPECT_TRUE(queue_stopped());
	dev->_tx[0].trans_start = jiffies;
	// The gap between the last start and now is what the message prints as t=60.
	jiffies = jiffies + 60;
	unsigned resets = chip->resets;
	chip->tsr = 0;
	ops->ndo_tx_timeout(dev, 0);
	EXPECT_EQ(chip->resets, resets + 1);
	EXPECT_EQ(dev->stats.tx_errors, 1u);
	EXPECT_EQ(ei->interface_num, 1);
	EXPECT_TRUE(chip->running());
	EXPECT_EQ(chip->imr, 0x3f);
	EXPECT_EQ(ei->tx1, 0);
	EXPECT_EQ(ei->tx2, 0);
	EXPECT_EQ(ei->txing, 0u);
	EXPECT_FALSE(queue_stopped());
	EXPECT_EQ(modhost_irq_depth(kIrq), 0);
	// The format %#2x prints zero without a prefix, padded to two places, hence "= 0" here and
	// "=0x8" further down.
	EXPECT_TRUE(logged("<7>eth%d: Tx timed out, cable problem? TSR= 0, ISR= 0, t=60"));
	// Once a frame went out, or with a pending status, no flip.
	dev->stats.tx_packets = 1;
	ops->ndo_tx_timeout(dev, 0);
	EXPECT_EQ(ei->interface_num, 1);
	chip->tsr = 0x08;
	ops->ndo_tx_timeout(dev, 0);
	EXPECT_TRUE(logged("Tx timed out, excess collisions. TSR=0x8"));
}

TEST_F(Lib7514, MulticastFilterAgreesWithChipHash)
{
	setup_dev();
	open();
	const uint8_t groups[][6] = { { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 },
				      { 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 },
				      { 0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb } };
	for (auto &g : groups) {
		auto *a = static_cast<netdev_hw_addr *>(calloc(1, sizeof(netdev_hw_addr)));
		memcpy(a->addr, g, 6);
		a->next = dev->mc.head;
		dev->mc.head = a;
		dev->mc.count++;
	}
	chip->writes.clear();
	ops->ndo_set_rx_mode(dev);
	uint8_t expect[8] = {};
	for (auto &g : groups) {
		// The expected filter comes from the chip model's own hash, so the library's CRC is
		// checked against a separate implementation.
		unsigned i = ns7514_chip::hash_index(g);
		expect[i >> 3] |= uint8_t(1u << (i & 7));
	}
	EXPECT_EQ(memcmp(ei->mcfilter, expect, 8), 0);
	EXPECT_EQ(memcmp(chip->mar, expect, 8), 0);
	// This group hashes to 31: byte 31 >> 3 = 3, bit 31 & 7 = 7. The next two land on 62 and 15.
	EXPECT_EQ(expect[3] & 0x80, 0x80) << "01:00:5E:00:00:01";
	EXPECT_EQ(expect[7] & 0x40, 0x40) << "33:33:00:00:00:01";
	EXPECT_EQ(expect[1] & 0x80, 0x80) << "01:00:5E:00:00:FB";
	EXPECT_EQ(chip->rcr, 0x0c);
	EXPECT_EQ(chip->writes.front(), std::make_pair(12, uint8_t(0x04))) << "multicast off while loading";
	EXPECT_EQ(chip->page(), 0);
	// The chip now takes a subscribed group and drops another.
	EXPECT_TRUE(chip->receive(make_frame(groups[0], 64, 1)));
	const uint8_t other[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x02 };
	unsigned oi = ns7514_chip::hash_index(other);
	// Sixty-four filter bits are shared by all groups, so an unsubscribed one may still pass. The
	// result is worked out from the filter and not assumed to be a drop.
	EXPECT_EQ(chip->receive(make_frame(other, 64, 1)), bool(expect[oi >> 3] & (1u << (oi & 7))));

	struct {
		u32 flags;
		bool list;
		uint8_t fill, rcr;
	} modes[] = { { IFF_PROMISC, true, 0xff, 0x1c }, { IFF_ALLMULTI, false, 0xff, 0x0c }, { 0, false, 0x00, 0x04 } };
	// Order matters: clearing the count in the second case is not undone, so the promiscuous case
	// has to run while the list is still filled.
	for (auto &m : modes) {
		dev->flags = (dev->flags & ~u32(IFF_PROMISC | IFF_ALLMULTI)) | m.flags;
		if (!m.list) dev->mc.count = 0;
		ops->ndo_set_rx_mode(dev);
		for (int i = 0; i < 8; i++) EXPECT_EQ(chip->mar[i], m.fill);
		EXPECT_EQ(chip->rcr, m.rcr);
	}
}

TEST_F(Lib7514, StatisticsReadCountersOnlyWhileRunning)
{
	setup_dev();
	chip->cntr[0] = 3;
	chip->cntr[1] = 4;
	chip->cntr[2] = 5;
	net_device_stats *s = ops->ndo_get_stats(dev);
	EXPECT_EQ(s, &dev->stats);
	EXPECT_EQ(s->rx_frame_errors + s->rx_crc_errors + s->rx_missed_errors, 0u);
	// The counters clear when read, so an unwanted read would lose these values as well as break
	// the rule.
	EXPECT_EQ(chip->cntr[0], 3) << "stopped chip untouched";
	open();
	// Open left the counters alone; this first read moves them into the totals, which later reads
	// add to.
	ops->ndo_get_stats(dev);
	EXPECT_EQ(s->rx_frame_errors, 3u);
	EXPECT_EQ(s->rx_crc_errors, 4u);
	EXPECT_EQ(s->rx_missed_errors, 5u);
	// The counter-overflow interrupt adds them too.
	chip->cntr[0] = 1;
	chip->cntr[1] = 1;
	chip->cntr[2] = 2;
	chip->isr |= 0x20;
	chip->fire();
	EXPECT_EQ(s->rx_frame_errors, 4u);
	EXPECT_EQ(s->rx_crc_errors, 5u);
	EXPECT_EQ(s->rx_missed_errors, 7u);
	EXPECT_EQ(chip->isr, 0);
}

TEST_F(Lib7514, InterruptRefusalsAndLimits)
{
	setup_dev("msg_enable=10"); // includes the interrupts bit 0x200
	open();
	// Nothing pending: not handled.
	EXPECT_EQ(intr_(int(kIrq), dev), 0);
	// The transmit path has the chip masked.
	ei->irqlock = 1;
	chip->isr = 0x01;
	EXPECT_EQ(intr_(int(kIrq), dev), 0);
	// The mask shows as 0 though 0x3f is programmed: on page 0 the model answers a read of offset
	// 15 with the missed-frame counter, not the mask.
	EXPECT_TRUE(logged("<3>eth%d: Interrupted while interrupts are masked! isr=0x1 imr= 0"));
	ei->irqlock = 0;
	chip->isr = 0;
	// Remote-DMA complete that will not clear: eleven passes, then a warning.
	chip->isr_stuck = 0x40;
	modhost_clear_log();
	chip->writes.clear();
	EXPECT_EQ(intr_(int(kIrq), dev), 1);
	EXPECT_TRUE(logged("<4>eth%d: Too much work at interrupt, status 0x40"));
	int starts = 0;
	for (auto &w : chip->writes) starts += w == std::make_pair(0, uint8_t(0x22));
	EXPECT_EQ(starts, 12);
	EXPECT_EQ(chip->writes.back(), std::make_pair(7, uint8_t(0x3f)));
	// A removed card reads 0xff: acknowledged without the warning.
	chip->isr_stuck = 0xff;
	modhost_clear_log();
	EXPECT_EQ(intr_(int(kIrq), dev), 1);
	EXPECT_FALSE(logged("Too much work"));
	chip->isr_stuck = 0;
	chip->isr = 0;
	// An interrupt from a stopped device is acknowledged and reported.
	dev->state &= ~1ul;
	chip->isr = 0x05;
	EXPECT_EQ(intr_(int(kIrq), dev), 1);
	EXPECT_TRUE(logged("<4>eth%d: interrupt from stopped card"));
	EXPECT_EQ(chip->isr, 0);
	// Put back so that TearDown closes the device in the normal way.
	dev->state |= 1;
}

TEST_F(Lib7514, TooMuchWorkWithoutInterruptsBitWritesNothing)
{
	// The default mask is 0, so the interrupts bit is off. The handler still stops at its limit
	// and reports the interrupt as handled, but leaves out the final 0x3f acknowledgement and the
	// warning.
	setup_dev();
	open();
	chip->isr_stuck = 0x40;
	chip->writes.clear();
	EXPECT_EQ(intr_(int(kIrq), dev), 1);
	EXPECT_NE(chip->writes.back(), std::make_pair(7, uint8_t(0x3f)));
	EXPECT_FALSE(logged("Too much work"));
}

TEST_F(Lib7514, PollRunsServiceWithLineDisabled)
{
	setup_dev();
	open();
	ASSERT_TRUE(chip->receive(make_frame(kMac, 80, 3)));
	// No fire() here: the poll call alone has to service the pending frame, and must leave the
	// line's disable count balanced.
	ops->ndo_poll_controller(dev);
	EXPECT_EQ(modhost_rx_queue().size(), 1u);
	EXPECT_EQ(modhost_irq_depth(kIrq), 0);
}

TEST_F(Lib7514, DebugSitesNeedHostAndMessageBit)
{
	setup_dev("msg_enable=8"); // 0xff: no interrupts bit, transmit-queueing bit off
	open();
	// The result is the number of debug sites switched on, one for each of the module's seven
	// records.
	EXPECT_EQ(modhost_dyndbg_enable("7514", true), 7);
	chip->isr |= 0x20;
	chip->fire();
	EXPECT_FALSE(logged("interrupt(isr="));
	const uint8_t peer[6] = { 0x02, 1, 2, 3, 4, 5 };
	ASSERT_EQ(xmit(make_frame(peer, 100, 9)), 0);
	ASSERT_EQ(xmit(make_frame(peer, 100, 9)), 0);
	EXPECT_FALSE(logged("idle transmitter"));
	// Both transmit buffers are occupied now, so this buffer is refused and remains the test's to
	// free. The message needs the site enabled and its bit in the mask.
	sk_buff *s = __netdev_alloc_skb(dev, 60, GFP_ATOMIC);
	skb_put(s, 60);
	EXPECT_EQ(ops->ndo_start_xmit(s, dev), NETDEV_TX_BUSY);
	dev_kfree_skb_any_reason(s, SKB_CONSUMED);
	EXPECT_TRUE(logged("<7>eth%d: No Tx buffers free! tx1=-1 tx2=100 last=-1"));
	// Site off: nothing even with the bit.
	modhost_dyndbg_enable("7514", false);
	modhost_clear_log();
	s = __netdev_alloc_skb(dev, 60, GFP_ATOMIC);
	skb_put(s, 60);
	EXPECT_EQ(ops->ndo_start_xmit(s, dev), NETDEV_TX_BUSY);
	dev_kfree_skb_any_reason(s, SKB_CONSUMED);
	EXPECT_FALSE(logged("No Tx buffers free"));
}

} // namespace

namespace {

// A board driver module linked against the library's exports moves the
// buffer memory with 16-bit port I/O from its own code.
TEST_F(Lib7514, BoardModuleWithWordTransfers)
{
	// The library goes first, because the board module imports its symbols.
	load();
	std::string error;
	ASSERT_EQ(modhost_load_file(MODULE_DIR "/ns7514_board", "io=0x300 irq=5", error), 0) << error;
	// The symbol is the address of the module's pointer variable, hence the double pointer. The
	// device belongs to the board module, whose exit function frees it.
	auto **board_dev = static_cast<net_device **>(modhost_module_symbol("ns7514_board", "board_dev"));
	ASSERT_TRUE(board_dev && *board_dev);
	dev = *board_dev;
	ei = ei_of(dev);
	EXPECT_EQ(dev->netdev_ops, ops);
	EXPECT_EQ(chip->dcr, 0x49) << "word transfers, little-endian";
	EXPECT_FALSE(chip->running());
	chip->lock = &ei->page_lock;
	modhost_request_irq(kIrq, intr_, dev);
	open();

	const uint8_t peer[6] = { 0x02, 1, 2, 3, 4, 5 };
	// The board rounds 61 up to 62 and moves 31 words, while the length given to the transmitter
	// stays 61, so the padding byte must not appear on the wire.
	frame odd = make_frame(peer, 61, 0x40);
	ASSERT_EQ(xmit(odd), 0);
	ASSERT_EQ(chip->wire.size(), 1u);
	EXPECT_EQ(chip->wire[0].data, odd);
	chip->complete_tx(0x01, 0x02);
	chip->fire();
	EXPECT_EQ(dev->stats.tx_packets, 1u);

	// An odd length again: 50 words and then a single byte read. With its header the frame fits
	// the last page, and the next entry would start at 0x4c.
	frame in = make_frame(dev->dev_addr, 101, 0x50);
	chip->curr = kStop - 1; // wraps at the ring's end
	chip->bnry = kStop - 2;
	ei->current_page = kStop - 1;
	ASSERT_TRUE(chip->receive(in));
	chip->fire();
	ASSERT_EQ(modhost_rx_queue().size(), 1u);
	EXPECT_EQ(rx_frame(0), in);

	// The transmit timeout resets the board through its callback.
	auto *resets = static_cast<int *>(modhost_module_symbol("ns7514_board", "board_resets"));
	ops->ndo_tx_timeout(dev, 0);
	EXPECT_EQ(*resets, 1);
	EXPECT_TRUE(chip->running());

	close();
	// The lock pointer, dev and the interrupt line are released before the unload, because the
	// board's exit frees the device they refer to.
	chip->lock = nullptr;
	dev = nullptr;
	modhost_free_irq(kIrq);
	EXPECT_NE(modhost_unload("7514", error), 0) << "in use by the board";
	// The board holds the library in use, so it must go first. TearDown unloads the library
	// itself.
	ASSERT_EQ(modhost_unload("ns7514_board", error), 0) << error;
	EXPECT_EQ(modhost_count.netdevs_allocated, 0u);
}

} // namespace
