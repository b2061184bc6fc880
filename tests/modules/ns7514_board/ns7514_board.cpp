// Test board driver for the 7514 library: a 16-bit board whose buffer
// memory is reached by the chip's remote DMA through a data port at
// base + 0x10 and reset through base + 0x1f.  Probed at load time at the
// ports given by "io" and "irq"; the test attaches the interrupt line.
#include <ostri/module.h>
#include <ostri/irq.h>
#include <ostri/netdevice.h>

#include "lib7514.h"

extern "C" {

#define BOARD_DATAPORT 0x10
#define BOARD_RESET 0x1f

static int io;
static int irq;
net_device *board_dev;
int board_resets;

static const u8 board_mac[ETH_ALEN] = { 0x02, 0x00, 0x75, 0x14, 0x00, 0x01 };

static void board_dma_start(net_device *dev, unsigned addr, unsigned count, u8 cmd)
{
	unsigned long base = dev->base_addr;
	outb(E7514_NODMA | E7514_PAGE0 | E7514_START, base + E7514_CMD);
	outb(count & 0xff, base + EN0_RCNTLO);
	outb(count >> 8, base + EN0_RCNTHI);
	outb(addr & 0xff, base + 0x08);
	outb(addr >> 8, base + 0x09);
	outb(cmd, base + E7514_CMD);
}

static void board_dma_end(net_device *dev) { outb(ENISR_RDC, dev->base_addr + EN0_ISR); }

// Word reads; an odd tail byte is read as a byte.
static void board_read(net_device *dev, unsigned addr, u8 *buf, unsigned count)
{
	unsigned long port = dev->base_addr + BOARD_DATAPORT;
	board_dma_start(dev, addr, count, E7514_RREAD | E7514_START);
	unsigned i = 0;
	for (; i + 1 < count; i += 2) {
		u16 w = inw(port);
		buf[i] = u8(w);
		buf[i + 1] = u8(w >> 8);
	}
	if (i < count) buf[i] = inb(port);
	board_dma_end(dev);
}

static void board_reset_7514(net_device *dev)
{
	outb(inb(dev->base_addr + BOARD_RESET), dev->base_addr + BOARD_RESET);
	outb(ENISR_ALL | 0x80, dev->base_addr + EN0_ISR);
	board_resets++;
}

static void board_get_hdr(net_device *dev, e7514_pkt_hdr *hdr, int ring_page)
{
	u8 b[4];
	board_read(dev, unsigned(ring_page) << 8, b, 4);
	hdr->status = b[0];
	hdr->next = b[1];
	hdr->count = u16(b[2] | b[3] << 8);
}

static void board_block_input(net_device *dev, int count, sk_buff *skb, int ring_offset)
{
	ei_device *ei = static_cast<ei_device *>(netdev_priv(dev));
	unsigned end = unsigned(ei->stop_page) << 8, first = unsigned(count);
	if (unsigned(ring_offset) + first > end) first = end - unsigned(ring_offset);
	board_read(dev, unsigned(ring_offset), skb->data, first);
	if (first < unsigned(count))
		board_read(dev, unsigned(ei->rx_start_page) << 8, skb->data + first, unsigned(count) - first);
}

// The data port takes whole words: an odd count sends one byte more.
static void board_block_output(net_device *dev, int count, const u8 *buf, int start_page)
{
	unsigned long port = dev->base_addr + BOARD_DATAPORT;
	unsigned n = (unsigned(count) + 1) & ~1u;
	board_dma_start(dev, unsigned(start_page) << 8, n, E7514_RWRITE | E7514_START);
	for (unsigned i = 0; i < n; i += 2) outw(u16(buf[i] | (i + 1 < unsigned(count) ? buf[i + 1] << 8 : 0)), port);
	board_dma_end(dev);
}

static int __init board_init(void)
{
	if (!io) return -EINVAL;
	net_device *dev = __alloc_ei_netdev(0);
	if (!dev) return -ENOMEM;
	dev->base_addr = (unsigned long)io;
	dev->irq = irq;
	dev_addr_mod(dev, 0, board_mac, ETH_ALEN);
	ei_device *ei = static_cast<ei_device *>(netdev_priv(dev));
	ei->name = "ns7514_board";
	ei->reset_7514 = board_reset_7514;
	ei->get_7514_hdr = board_get_hdr;
	ei->block_input = board_block_input;
	ei->block_output = board_block_output;
	ei->tx_start_page = 0x40;
	ei->rx_start_page = 0x40 + TX_PAGES;
	ei->stop_page = 0x80;
	ei->word16 = 1;
	NS7514_init(dev, 0);
	board_dev = dev;
	return 0;
}

static void __exit board_exit(void) { free_netdev(board_dev); }

module_init(board_init);
module_exit(board_exit);

} // extern "C"

MODULE_LICENSE("GPL");
MODULE_PARM_DESC(io, "I/O base address");
module_param(io, int, 0);
MODULE_PARM_DESC(irq, "Interrupt line");
module_param(irq, int, 0);
