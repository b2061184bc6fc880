// 7514-family Ethernet controller library: chip set-up, receive ring, two
// transmit buffers, interrupt service and statistics.  Board drivers supply
// the buffer-memory transfers through the callbacks in ei_device.
#define OSTRI_DYNDBG_FILE "drivers/net/ethernet/7514/lib7514"
#include <ostri/module.h>
#include <ostri/kernel.h>
#include <ostri/irq.h>
#include <ostri/netdevice.h>
#include <ostri/dynamic_debug.h>

#include "lib7514.h"

extern "C" {

static const char version[] = "lib7514: v1.0 2026-12-18, Ostri network driver developers\n";

static int msg_enable;
static int version_printed;

static inline ei_device *netdev_ei(const net_device *dev)
{
	return static_cast<ei_device *>(netdev_priv(dev));
}

static inline void ei_outb(u8 val, unsigned long port) { outb(val, (u16)port); }
static inline u8 ei_inb(unsigned long port) { return inb((u16)port); }

#define netif_msg(ei, bit) ((ei)->msg_enable & (bit))

// A debug site gated by a message-level bit as well as by the host.
#define ei_dbg(line, ei, bit, dev, fmt, ...)                                            \
	do {                                                                            \
		if (netif_msg(ei, bit)) netdev_dbg_line(line, dev, fmt, ##__VA_ARGS__); \
	} while (0)

// Leaves local interrupts as they are, so it fits only the handler itself or a caller that has
// disabled the device's interrupt line. Elsewhere a handler arriving on the same CPU would spin on
// the lock forever; such callers use ei_lock_irqsave.
static inline void ei_lock(ei_device *ei)
{
	_raw_spin_lock(&ei->page_lock);
}
static inline void ei_unlock(ei_device *ei) { _raw_spin_unlock(&ei->page_lock); }
static inline unsigned long ei_lock_irqsave(ei_device *ei) { return _raw_spin_lock_irqsave(&ei->page_lock); }
static inline void ei_unlock_irqrestore(ei_device *ei, unsigned long flags)
{
	_raw_spin_unlock_irqrestore(&ei->page_lock, flags);
}

static void do_set_multicast_list(net_device *dev);
static void ei_tx_intr(net_device *dev);
static void ei_receive(net_device *dev);

// The dynamic-debug records are laid out in source order and must run
// from the highest line down, hence the order of the functions below.

// Starts sending `length` bytes from `start_page`; the caller holds page_lock.
static void trigger_send(net_device *dev, unsigned int length, int start_page)
{
	unsigned long base = dev->base_addr;
	ei_outb(E7514_NODMA | E7514_PAGE0, base + E7514_CMD);
	if (ei_inb(base + E7514_CMD) & E7514_TRANS) {
		netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
		return;
	}
	// A length of 1514, 0x5EA, is split into 0xEA and 0x05. The command with E7514_TRANS comes
	// last because it starts the send with whatever count and page are loaded.
	ei_outb(length & 0xff, base + EN0_TCNTLO);
	ei_outb(length >> 8, base + EN0_TCNTHI);
	ei_outb(start_page, base + EN0_TPSR);
	ei_outb(E7514_NODMA | E7514_TRANS | E7514_START, base + E7514_CMD);
}

// Called when the error bit is set without the normal transmit bit. An abort or FIFO error ends
// the frame, so ei_tx_intr does the accounting and starts the other buffer; the remaining errors
// are only counted.
static void ei_tx_error(net_device *dev)
{
	unsigned long base = dev->base_addr;
	unsigned char txsr = ei_inb(base + EN0_TSR);

	ei_outb(ENISR_TX_ERR, base + EN0_ISR);

	if (txsr & (ENTSR_ABT | ENTSR_FU)) {
		ei_tx_intr(dev);
	} else {
		dev->stats.tx_errors++;
		if (txsr & ENTSR_CRS) dev->stats.tx_carrier_errors++;
		if (txsr & ENTSR_CDH) dev->stats.tx_heartbeat_errors++;
		if (txsr & ENTSR_OWC) dev->stats.tx_window_errors++;
	}
}

// Retires the buffer that has just been sent and starts the other one if it is waiting. tx1 and
// tx2 hold 0 for a free buffer, a positive length for a filled one and -1 for the one being sent.
// With tx1 = -1 and tx2 = 600, tx1 becomes 0, the 600 bytes are started from the second half of
// the transmit pages, and tx2 becomes -1.
static void ei_tx_intr(net_device *dev)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	// Read before trigger_send can start the next frame, so that the status still belongs to the
	// finished one.
	int status = ei_inb(base + EN0_TSR);

	ei_outb(ENISR_TX, base + EN0_ISR);
	ei->txqueue--;

	if (ei->tx1 < 0) {
		// lasttx records how the latest send began: 1 or 2 from this handler, -1 or -2 from the
		// transmit path, with 10 or 20 for idle. A mismatch is only logged.
		if (ei->lasttx != 1 && ei->lasttx != -1)
			_printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx, ei->tx1);
		ei->tx1 = 0;
		if (ei->tx2 > 0) {
			ei->txing = 1;
			trigger_send(dev, ei->tx2, ei->tx_start_page + TX_PAGES / 2);
			netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
			ei->tx2 = -1;
			ei->lasttx = 2;
		} else {
			ei->lasttx = 20;
			ei->txing = 0;
		}
	} else if (ei->tx2 < 0) {
		if (ei->lasttx != 2 && ei->lasttx != -2)
			_printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx, ei->tx2);
		ei->tx2 = 0;
		if (ei->tx1 > 0) {
			ei->txing = 1;
			trigger_send(dev, ei->tx1, ei->tx_start_page);
			netdev_get_tx_queue(dev, 0)->trans_start = jiffies;
			ei->tx1 = -1;
			ei->lasttx = 1;
		} else {
			ei->lasttx = 10;
			ei->txing = 0;
		}
	}

	if (status & ENTSR_COL) dev->stats.collisions++;
	if (status & ENTSR_PTX) {
		dev->stats.tx_packets++;
	} else {
		dev->stats.tx_errors++;
		if (status & ENTSR_ABT) {
			dev->stats.tx_aborted_errors++;
			dev->stats.collisions += 16;
		}
		if (status & ENTSR_CRS) dev->stats.tx_carrier_errors++;
		if (status & ENTSR_FU) dev->stats.tx_fifo_errors++;
		if (status & ENTSR_CDH) dev->stats.tx_heartbeat_errors++;
		if (status & ENTSR_OWC) dev->stats.tx_window_errors++;
	}
	// One buffer is free at this point, so a queue stopped by __ei_start_xmit can run again.
	netif_wake_queue(dev);
}

// Recovers from a receiver overrun in a fixed order: stop, drain in loopback, acknowledge, return
// to normal mode, resend. The caller holds page_lock, and the wait of 10 ms is a busy wait under
// that lock.
static void ei_rx_overrun(net_device *dev)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	unsigned char was_txing, must_resend = 0;

	// Stop the chip; a transmission in progress is noted for a resend.
	was_txing = ei_inb(base + E7514_CMD) & E7514_TRANS;
	ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_STOP, base + E7514_CMD);

	ei_dbg(802, ei, NETIF_MSG_RX_ERR, dev, "Receiver overrun\n");
	dev->stats.rx_over_errors++;

	// The chip needs up to 10 ms to come to a halt.
	for (int i = 0; i < 10; i++) __const_udelay(1000 * 0x10c7);

	ei_outb(0x00, base + EN0_RCNTLO);
	ei_outb(0x00, base + EN0_RCNTHI);

	if (was_txing) {
		// A send that finished before the stop has left one of these bits set, and its completion
		// is handled as usual. Only with neither set was the frame cut off, and then it must be
		// sent again.
		unsigned char tx_completed = ei_inb(base + EN0_ISR) & (ENISR_TX | ENISR_TX_ERR);
		if (!tx_completed) must_resend = 1;
	}

	// Drain the ring in loopback so nothing new arrives meanwhile.
	ei_outb(E7514_TXOFF, base + EN0_TXCR);
	ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_START, base + E7514_CMD);

	ei_receive(dev);
	ei_outb(ENISR_OVER, base + EN0_ISR);

	// Normal transmit mode has to be back before the resend, or the frame would go out in
	// loopback.
	ei_outb(E7514_TXCONFIG, base + EN0_TXCR);
	if (must_resend) ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_START | E7514_TRANS, base + E7514_CMD);
}

// Walks the ring from the page after the boundary register to the page the chip is writing. It
// handles at most nine frames a call, which bounds the time spent here. The caller holds
// page_lock, because the loop switches register pages.
static void ei_receive(net_device *dev)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	unsigned char rxing_page, this_frame, next_frame;
	unsigned short current_offset;
	int rx_pkt_count = 0;
	e7514_pkt_hdr rx_frame;
	int num_rx_pages = ei->stop_page - ei->rx_start_page;

	while (++rx_pkt_count < 10) {
		int pkt_len, pkt_stat;

		// Where the chip is writing now.
		ei_outb(E7514_NODMA | E7514_PAGE1, base + E7514_CMD);
		rxing_page = ei_inb(base + EN1_CURPAG);
		ei_outb(E7514_NODMA | E7514_PAGE0, base + E7514_CMD);

		// The frame to read follows the boundary page.
		this_frame = ei_inb(base + EN0_BOUNDARY) + 1;
		if (this_frame >= ei->stop_page) this_frame = ei->rx_start_page;

		if (netif_msg(ei, NETIF_MSG_RX_STATUS) && this_frame != ei->current_page &&
		    (this_frame != 0x0 || rxing_page != 0xFF))
			netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame, ei->current_page);

		if (this_frame == rxing_page) break; // ring empty

		current_offset = this_frame << 8;
		{
			// The header callback is reached through the rcx thunk, as in the
			// host build's code for this library.
			register void (*get_hdr)(net_device *, e7514_pkt_hdr *, int) asm("rcx") = ei->get_7514_hdr;
			asm(""
			    : "+r"(get_hdr));
			get_hdr(dev, &rx_frame, this_frame);
		}

		pkt_len = rx_frame.count - sizeof(e7514_pkt_hdr);
		pkt_stat = rx_frame.status;

		// pkt_len + 4 is the stored size with its header. In a ring from 0x46 up to 0x80, which
		// has 0x3A pages, a 600 byte frame at 0x7E gives 0x7E + 1 + 2 = 0x81. The header then
		// names the wrapped page 0x47, which matches after 0x3A is subtracted.
		next_frame = this_frame + 1 + ((pkt_len + 4) >> 8);

		// The chip sometimes (rarely) leaves a page out; anything further off
		// means the header is garbage: skip to where the chip is now.  A next
		// page below the ring only "matches" a wrap the frame never made.
		if ((rx_frame.next != next_frame && rx_frame.next != next_frame + 1 &&
		     rx_frame.next != next_frame - num_rx_pages && rx_frame.next != next_frame + 1 - num_rx_pages) ||
		    rx_frame.next < ei->rx_start_page) {
			ei->current_page = rxing_page;
			// With the boundary one below the chip's page, the next pass finds the ring empty
			// unless more has arrived; the frames in between are dropped.
			ei_outb(ei->current_page - 1, base + EN0_BOUNDARY);
			dev->stats.rx_errors++;
			continue;
		}

		// A frame of a bad size is counted, but control still goes on to the ring update below, so
		// it cannot block the ring.
		if (pkt_len < 60 || pkt_len > 1518) {
			ei_dbg(720, ei, NETIF_MSG_RX_STATUS, dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", rx_frame.count,
			       rx_frame.status, rx_frame.next);
			dev->stats.rx_errors++;
			dev->stats.rx_length_errors++;
		} else if ((pkt_stat & 0x0F) == ENRSR_RXOK) {
			sk_buff *skb = __netdev_alloc_skb(dev, pkt_len + 2, GFP_ATOMIC);
			if (skb == nullptr) {
				if (netif_msg(ei, NETIF_MSG_RX_ERR))
					netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", pkt_len);
				dev->stats.rx_dropped++;
				break; // the frame stays in the ring for the next drain
			}
			skb->data += 2; // align the IP header
			skb->tail += 2;
			skb_put(skb, pkt_len);
			ei->block_input(dev, pkt_len, skb, current_offset + sizeof(rx_frame));
			skb->protocol = eth_type_trans(skb, dev);
			if (!skb_defer_rx_timestamp(skb)) netif_rx(skb);
			dev->stats.rx_packets++;
			dev->stats.rx_bytes += pkt_len;
			if (pkt_stat & ENRSR_PHY) dev->stats.multicast++;
		} else {
			if (netif_msg(ei, NETIF_MSG_RX_ERR))
				netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n", rx_frame.status, rx_frame.next,
					   rx_frame.count);
			dev->stats.rx_errors++;
			if (pkt_stat & ENRSR_FO) dev->stats.rx_fifo_errors++;
		}

		next_frame = rx_frame.next;

		if (next_frame >= ei->stop_page) {
			netdev_notice(dev, "next frame inconsistency, %#2x\n", next_frame);
			next_frame = ei->rx_start_page;
		}
		ei->current_page = next_frame;
		// Giving the pages back comes last, since the chip may overwrite them once the boundary
		// has moved.
		ei_outb(next_frame - 1, base + EN0_BOUNDARY);
	}

	ei_outb(ENISR_RX | ENISR_RX_ERR, base + EN0_ISR);
}

// Returns 1 when the chip had something pending, and 0 when it had nothing or irqlock was set. It
// serves real interrupts and ei_poll alike. It loops because new events can arrive while earlier
// ones are handled, but for at most 11 passes.
static int __ei_interrupt(net_device *dev)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	int interrupts, nr_serviced = 0;

	ei_lock(ei);

	if (ei->irqlock) {
		// The transmit path masked the chip; this interrupt is not ours to take.
		netdev_err(dev, "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n", ei_inb(base + EN0_ISR),
			   ei_inb(base + EN0_IMR));
		ei_unlock(ei);
		return 0;
	}

	ei_outb(E7514_NODMA | E7514_PAGE0, base + E7514_CMD);
	ei_dbg(454, ei, NETIF_MSG_INTR, dev, "interrupt(isr=%#2.2x)\n", ei_inb(base + EN0_ISR));

	interrupts = ei_inb(base + EN0_ISR);
	if (interrupts == 0) {
		ei_unlock(ei);
		return 0;
	}

	while (++nr_serviced <= 11) {
		if (!netif_running(dev)) {
			netdev_warn(dev, "interrupt from stopped card\n");
			ei_outb(interrupts, base + EN0_ISR);
			interrupts = 0;
			break;
		}
		// ei_rx_overrun drains the ring itself, so the plain receive is not called in the same
		// pass.
		if (interrupts & ENISR_OVER)
			ei_rx_overrun(dev);
		else if (interrupts & (ENISR_RX | ENISR_RX_ERR))
			ei_receive(dev);

		if (interrupts & ENISR_TX)
			ei_tx_intr(dev);
		else if (interrupts & ENISR_TX_ERR)
			ei_tx_error(dev);

		if (interrupts & ENISR_COUNTERS) {
			// Added up instead of assigned, here and in __ei_get_stats, which relies on the chip
			// clearing a counter when it is read.
			dev->stats.rx_frame_errors += ei_inb(base + EN0_COUNTER0);
			dev->stats.rx_crc_errors += ei_inb(base + EN0_COUNTER1);
			dev->stats.rx_missed_errors += ei_inb(base + EN0_COUNTER2);
			ei_outb(ENISR_COUNTERS, base + EN0_ISR);
		}

		if (interrupts & ENISR_RDC) ei_outb(ENISR_RDC, base + EN0_ISR);

		ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_START, base + E7514_CMD);
		interrupts = ei_inb(base + EN0_ISR);
		if (interrupts == 0) break;
	}

	if (interrupts && netif_msg(ei, NETIF_MSG_INTR)) {
		ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_START, base + E7514_CMD);
		// 0xFF is what a removed card reads as.
		if (interrupts != 0xff) netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", interrupts);
		ei_outb(ENISR_ALL, base + EN0_ISR);
	}

	ei_unlock(ei);
	return 1;
}

// Copies the frame into a free chip buffer and sends it at once if the transmitter is idle;
// otherwise ei_tx_intr starts it later. On NETDEV_TX_BUSY the skb is left to the caller, on
// NETDEV_TX_OK it has been given up here.
static int __ei_start_xmit(sk_buff *skb, net_device *dev)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	int send_length = skb->len, output_page;
	unsigned long flags;
	u8 buf[ETH_ZLEN];
	const u8 *data = skb->data;

	// ETH_ZLEN is 60, the Ethernet minimum without the checksum. A 42 byte frame is copied to the
	// stack and followed by 18 zeros, so no stale memory goes out and send_length is 60.
	if (skb->len < ETH_ZLEN) {
		for (int i = 0; i < ETH_ZLEN; i++) buf[i] = i < (int)skb->len ? skb->data[i] : 0;
		send_length = ETH_ZLEN;
		data = buf;
	}

	// Mask the chip's interrupts first so the handler cannot be entered
	// while the buffer is copied with local interrupts on.
	flags = ei_lock_irqsave(ei);
	ei_outb(0x00, base + EN0_IMR);
	ei_unlock_irqrestore(ei, flags);

	// The nosync form does not wait for a running handler; taking the lock does that. With the
	// line disabled the plain lock is enough, and local interrupts can stay on during the copy.
	disable_irq_nosync(dev->irq);
	ei_lock(ei);
	ei->irqlock = 1;

	// Both non-zero means that each buffer is either waiting or being sent. The line and the mask
	// are restored before the frame is refused, and ei_tx_intr wakes the queue later.
	if (ei->tx1 && ei->tx2) {
		ei_dbg(364, ei, NETIF_MSG_TX_ERR, dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1, ei->tx2,
		       ei->lasttx);
		ei->irqlock = 0;
		netif_stop_queue(dev);
		ei_outb(ENISR_ALL, base + EN0_IMR);
		ei_unlock(ei);
		enable_irq(dev->irq);
		dev->stats.tx_errors++;
		return NETDEV_TX_BUSY;
	} else if (ei->tx1) {
		output_page = ei->tx_start_page + TX_PAGES / 2;
		ei->tx2 = send_length;
		if (ei->tx1 > 0)
			ei_dbg(360, ei, NETIF_MSG_TX_QUEUED, dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1,
			       ei->lasttx, ei->txing);
	} else {
		output_page = ei->tx_start_page;
		ei->tx1 = send_length;
		if (ei->tx2 > 0)
			ei_dbg(352, ei, NETIF_MSG_TX_QUEUED, dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2,
			       ei->lasttx, ei->txing);
	}

	ei->block_output(dev, send_length, data, output_page);

	if (!ei->txing) {
		ei->txing = 1;
		trigger_send(dev, send_length, output_page);
		if (output_page == ei->tx_start_page) {
			ei->tx1 = -1;
			ei->lasttx = -1;
		} else {
			ei->tx2 = -1;
			ei->lasttx = -2;
		}
	} else {
		ei->txqueue++;
	}

	// The queue runs only while a buffer is free, so the busy branch above is the exception and
	// not the normal brake.
	if (ei->tx1 && ei->tx2)
		netif_stop_queue(dev);
	else
		netif_start_queue(dev);

	ei->irqlock = 0;
	ei_outb(ENISR_ALL, base + EN0_IMR);
	ei_unlock(ei);
	enable_irq(dev->irq);

	skb_tx_timestamp(skb);
	dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
	dev->stats.tx_bytes += send_length;
	return NETDEV_TX_OK;
}

static void __ei_tx_timeout(net_device *dev, unsigned int txqueue)
{
	(void)txqueue;
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	int txsr, isr, tickssofar = (int)(jiffies - dev_trans_start(dev));
	unsigned long flags;

	dev->stats.tx_errors++;

	flags = ei_lock_irqsave(ei);
	txsr = ei_inb(base + EN0_TSR);
	isr = ei_inb(base + EN0_ISR);
	ei_unlock_irqrestore(ei, flags);

	netdev_dbg_line(270, dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
			(txsr & ENTSR_ABT) ? "excess collisions." : (isr) ? "lost interrupt?"
									  : "cable problem?",
			txsr, isr, tickssofar);

	if (!isr && !dev->stats.tx_packets) {
		// The transceiver choice may be wrong: try the other one.
		ei->interface_num ^= 1;
	}

	// Board reset and full re-initialisation, with the line off so the
	// handler cannot run on the half-initialised chip.
	disable_irq_nosync(dev->irq);
	ei_lock(ei);
	ei->reset_7514(dev);
	// Frames still in the chip are lost: this marks both buffers free and the transmitter idle, so
	// the queue can be woken afterwards.
	NS7514_init(dev, 1);
	ei_unlock(ei);
	enable_irq(dev->irq);
	netif_wake_queue(dev);
}

static net_device_stats *__ei_get_stats(net_device *dev)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	unsigned long flags;

	// A stopped chip is not touched.
	if (!netif_running(dev)) return &dev->stats;

	flags = ei_lock_irqsave(ei);
	dev->stats.rx_frame_errors += ei_inb(base + EN0_COUNTER0);
	dev->stats.rx_crc_errors += ei_inb(base + EN0_COUNTER1);
	dev->stats.rx_missed_errors += ei_inb(base + EN0_COUNTER2);
	ei_unlock_irqrestore(ei, flags);

	return &dev->stats;
}

// Filter index: top 6 bits of the bit-reversed little-endian CRC.
static inline void make_mc_bits(u8 *bits, const u8 *addr)
{
	u32 crc = crc32_le(~0u, addr, ETH_ALEN);
	// Only the top two bytes of the reversed CRC are built, because the index needs just its top 6
	// bits. Index 43 sets bit 3 of byte 5.
	u32 rev = ((u32)byte_rev_table[crc & 0xff] << 24) | ((u32)byte_rev_table[(crc >> 8) & 0xff] << 16);
	unsigned index = rev >> 26;
	bits[index >> 3] |= (1 << (index & 7));
}

// Expects page_lock to be held, because it switches the chip to register page 1 and back; a
// handler running in between would reach the wrong registers.
static void do_set_multicast_list(net_device *dev)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);

	if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
		// The filter is rebuilt from zero, so that addresses dropped from the list lose their bit.
		for (int i = 0; i < 8; i++) ei->mcfilter[i] = 0;
		if (dev->mc.count > 0)
			for (netdev_hw_addr *ha = dev->mc.head; ha; ha = ha->next) make_mc_bits(ei->mcfilter, ha->addr);
	} else {
		for (int i = 0; i < 8; i++) ei->mcfilter[i] = 0xff;
	}

	// Multicast reception off while the filter changes.
	if (netif_running(dev)) ei_outb(E7514_RXCONFIG, base + EN0_RXCR);
	ei_outb(E7514_NODMA | E7514_PAGE1, base + E7514_CMD);
	for (int i = 0; i < 8; i++) ei_outb(ei->mcfilter[i], base + EN1_MULT + i);
	ei_outb(E7514_NODMA | E7514_PAGE0, base + E7514_CMD);

	if (dev->flags & IFF_PROMISC)
		ei_outb(E7514_RXCONFIG | 0x18, base + EN0_RXCR);
	else if (dev->flags & IFF_ALLMULTI || dev->mc.count > 0)
		ei_outb(E7514_RXCONFIG | 0x08, base + EN0_RXCR);
	else
		ei_outb(E7514_RXCONFIG, base + EN0_RXCR);
}

static u32 netif_msg_init(int debug_value, u32 default_bits)
{
	// The value is a number of low bits: 5 gives 0x1F and 0 gives none. Negative values and 32 or
	// more select the defaults; a shift by 32 would be undefined.
	if (debug_value < 0 || debug_value >= 32) return default_bits;
	if (debug_value == 0) return 0;
	return (1u << debug_value) - 1;
}

static void ethdev_setup(net_device *dev)
{
	ei_device *ei = netdev_ei(dev);

	ether_setup(dev);
	ei->page_lock.locked = 0;
	ei->page_lock.owner_cpu = 0;
	ei->msg_enable = netif_msg_init(msg_enable, NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_RX_ERR | NETIF_MSG_TX_ERR);

	if (netif_msg(ei, NETIF_MSG_DRV) && (version_printed++ == 0)) _printk(KERN_INFO "%s", version);
}

int ei_open(net_device *dev)
{
	ei_device *ei = netdev_ei(dev);
	unsigned long flags;

	if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = 50;

	// The interrupt line belongs to the board driver; only the chip is
	// started here.
	flags = ei_lock_irqsave(ei);
	NS7514_init(dev, 1);
	netif_start_queue(dev);
	// irqlock shares its word with the other flag bits: clear it under the
	// lock, or a locked writer of a neighbouring bit can lose its update.
	ei->irqlock = 0;
	ei_unlock_irqrestore(ei, flags);
	return 0;
}
EXPORT_SYMBOL(ei_open);

// Initialising with 0 leaves the chip stopped and its interrupts masked. The lock ensures that no
// handler is halfway through the registers at that moment.
int ei_close(net_device *dev)
{
	ei_device *ei = netdev_ei(dev);
	unsigned long flags;

	flags = ei_lock_irqsave(ei);
	NS7514_init(dev, 0);
	ei_unlock_irqrestore(ei, flags);
	netif_stop_queue(dev);
	return 0;
}
EXPORT_SYMBOL(ei_close);

int ei_start_xmit(sk_buff *skb, net_device *dev) { return __ei_start_xmit(skb, dev); }
EXPORT_SYMBOL(ei_start_xmit);

net_device_stats *ei_get_stats(net_device *dev) { return __ei_get_stats(dev); }
EXPORT_SYMBOL(ei_get_stats);

void ei_set_multicast_list(net_device *dev)
{
	ei_device *ei = netdev_ei(dev);
	unsigned long flags = ei_lock_irqsave(ei);
	do_set_multicast_list(dev);
	ei_unlock_irqrestore(ei, flags);
}
EXPORT_SYMBOL(ei_set_multicast_list);

void ei_tx_timeout(net_device *dev, unsigned int txqueue) { __ei_tx_timeout(dev, txqueue); }
EXPORT_SYMBOL(ei_tx_timeout);

int ei_interrupt(int irq, void *dev_id)
{
	(void)irq;
	return __ei_interrupt(static_cast<net_device *>(dev_id));
}
EXPORT_SYMBOL(ei_interrupt);

// Runs the handler by hand with the line off, so that the real interrupt cannot compete for the
// chip.
void ei_poll(net_device *dev)
{
	disable_irq(dev->irq);
	__ei_interrupt(dev);
	enable_irq(dev->irq);
}
EXPORT_SYMBOL(ei_poll);

const net_device_ops ei_netdev_ops = {
	.ndo_init = nullptr,
	.ndo_uninit = nullptr,
	.ndo_open = ei_open,
	.ndo_stop = ei_close,
	.ndo_start_xmit = ei_start_xmit,
	.ndo_set_rx_mode = ei_set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_tx_timeout = ei_tx_timeout,
	.ndo_get_stats64 = nullptr,
	.ndo_get_stats = ei_get_stats,
	.ndo_poll_controller = ei_poll,
	.ndo_change_carrier = nullptr,
};
EXPORT_SYMBOL(ei_netdev_ops);

// size is extra room for the board driver behind ei_device in the private area. The board driver
// still has to fill in the page limits and the callbacks before the device is opened.
net_device *__alloc_ei_netdev(int size)
{
	net_device *dev =
		alloc_netdev_mqs(sizeof(ei_device) + size, "eth%d", NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
	if (dev) dev->netdev_ops = &ei_netdev_ops;
	return dev;
}
EXPORT_SYMBOL(__alloc_ei_netdev);

// Programs the chip from scratch and resets the software state to match. It takes no lock itself;
// open, close and timeout call it with page_lock held. With startp = 0 it ends after the set-up,
// leaving the chip halted and masked.
void NS7514_init(net_device *dev, int startp)
{
	unsigned long base = dev->base_addr;
	ei_device *ei = netdev_ei(dev);
	int endcfg = ei->word16 ? (0x48 | ENDCFG_WTS | (ei->bigendian ? ENDCFG_BOS : 0)) : 0x48;

	ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_STOP, base + E7514_CMD);
	ei_outb(endcfg, base + EN0_DCFG);
	ei_outb(0x00, base + EN0_RCNTLO);
	ei_outb(0x00, base + EN0_RCNTHI);
	ei_outb(E7514_RXOFF, base + EN0_RXCR);
	ei_outb(E7514_TXOFF, base + EN0_TXCR);
	ei_outb(ei->tx_start_page, base + EN0_TPSR);
	ei->tx1 = ei->tx2 = 0;
	ei_outb(ei->rx_start_page, base + EN0_STARTPG);
	// Boundary on the last page and write page on the first make an empty ring: with pages 0x46 up
	// to 0x80, ei_receive turns 0x7F into 0x80, wraps to 0x46 and finds the chip's page there.
	ei_outb(ei->stop_page - 1, base + EN0_BOUNDARY);
	ei->current_page = ei->rx_start_page;
	ei_outb(ei->stop_page, base + EN0_STOPPG);
	ei_outb(0xFF, base + EN0_ISR);
	ei_outb(0x00, base + EN0_IMR);

	ei_outb(E7514_NODMA | E7514_PAGE1 | E7514_STOP, base + E7514_CMD);
	for (int i = 0; i < 6; i++) {
		ei_outb(dev->dev_addr[i], base + EN1_PHYS + i);
		if (netif_msg(ei, NETIF_MSG_PROBE) && ei_inb(base + EN1_PHYS + i) != dev->dev_addr[i])
			netdev_err(dev, "Hw. address read/write mismap %d\n", i);
	}
	ei_outb(ei->rx_start_page, base + EN1_CURPAG);
	ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_STOP, base + E7514_CMD);

	ei->txing = 0;
	ei->tx1 = ei->tx2 = 0;
	if (startp) {
		// Pending events are cleared before the mask is opened, so that none from the earlier
		// state fires.
		ei_outb(0xff, base + EN0_ISR);
		ei_outb(ENISR_ALL, base + EN0_IMR);
		ei_outb(E7514_NODMA | E7514_PAGE0 | E7514_START, base + E7514_CMD);
		// The chip leaves loopback and begins to receive only after the ring, the address and the
		// mask are in place. do_set_multicast_list then sets the final receive mode.
		ei_outb(E7514_TXCONFIG, base + EN0_TXCR);
		ei_outb(E7514_RXCONFIG, base + EN0_RXCR);
		do_set_multicast_list(dev);
	}
}
EXPORT_SYMBOL(NS7514_init);

static int __init ns7514_module_init(void) { return 0; }
static void __exit ns7514_module_exit(void) {}

module_init(ns7514_module_init);
module_exit(ns7514_module_exit);

} // extern "C"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("National Semiconductor 7514 core driver");
MODULE_PARM_DESC(msg_enable, "Debug message level (see ostri/netdevice for bitmap)");
module_param(msg_enable, int, 0444);
