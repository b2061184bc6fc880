// 7514-family Ethernet controller library: per-device state shared with
// the board drivers, the register map and the bit values of the chip.
#pragma once
#include <ostri/kernel.h>
#include <ostri/netdevice.h>

// Header the chip stores in front of every frame in the receive ring.
struct e7514_pkt_hdr {
	u8 status; // receive status
	u8 next;   // ring page of the next frame
	u16 count; // frame length including this header
};
static_assert(sizeof(e7514_pkt_hdr) == 4, "e7514_pkt_hdr");

// Library state, directly behind the host's device structure; a board
// driver's own data follows it.
struct ei_device {
	const char *name;
	void (*reset_7514)(net_device *);
	void (*get_7514_hdr)(net_device *, e7514_pkt_hdr *, int);
	void (*block_output)(net_device *, int, const u8 *, int);
	void (*block_input)(net_device *, int, sk_buff *, int);
	unsigned long rmem_start;
	unsigned long rmem_end;
	void *mem;
	u8 mcfilter[8];
	unsigned open : 1;
	unsigned word16 : 1;
	unsigned bigendian : 1;
	unsigned txing : 1;
	unsigned irqlock : 1;
	unsigned dmaing : 1;
	u8 tx_start_page, rx_start_page, stop_page;
	u8 current_page; // next ring page to read
	u8 interface_num;
	u8 txqueue;
	s16 tx1, tx2; // 0 free, >0 loaded with that many bytes, -1 sending
	s16 lasttx;
	u8 reg0;
	u8 reg5;
	u8 saved_irq;
	u32 *reg_offset;
	spinlock_t page_lock;
	unsigned long priv;
	u32 msg_enable;
};

#define TX_PAGES 12 // two transmit buffers of 6 pages

#ifndef NET_NAME_UNKNOWN
#define NET_NAME_UNKNOWN 0
#endif

// Register offsets from base_addr.
#define E7514_CMD 0x00
#define EN0_STARTPG 0x01 // page 0, write
#define EN0_STOPPG 0x02
#define EN0_BOUNDARY 0x03
#define EN0_TSR 0x04  // read
#define EN0_TPSR 0x04 // write
#define EN0_TCNTLO 0x05
#define EN0_TCNTHI 0x06
#define EN0_ISR 0x07
#define EN0_RCNTLO 0x0a
#define EN0_RCNTHI 0x0b
#define EN0_RXCR 0x0c     // write
#define EN0_TXCR 0x0d     // write
#define EN0_COUNTER0 0x0d // read: frame-alignment errors
#define EN0_DCFG 0x0e     // write
#define EN0_COUNTER1 0x0e // read: CRC errors
#define EN0_IMR 0x0f      // write
#define EN0_COUNTER2 0x0f // read: missed frames
#define EN1_PHYS 0x01     // page 1: station address 0..5
#define EN1_CURPAG 0x07
#define EN1_MULT 0x08 // page 1: multicast filter 0..7

// Command register.
#define E7514_STOP 0x01
#define E7514_START 0x02
#define E7514_TRANS 0x04
#define E7514_RREAD 0x08
#define E7514_RWRITE 0x10
#define E7514_NODMA 0x20
#define E7514_PAGE0 0x00
#define E7514_PAGE1 0x40

// ISR / IMR bits.
#define ENISR_RX 0x01
#define ENISR_TX 0x02
#define ENISR_RX_ERR 0x04
#define ENISR_TX_ERR 0x08
#define ENISR_OVER 0x10
#define ENISR_COUNTERS 0x20
#define ENISR_RDC 0x40
#define ENISR_ALL 0x3f

// Data configuration.
#define ENDCFG_WTS 0x01 // word transfers
#define ENDCFG_BOS 0x02 // big-endian byte order

// Receive configuration.
#define E7514_RXCONFIG 0x04
#define E7514_RXOFF 0x20
#define E7514_TXCONFIG 0x00
#define E7514_TXOFF 0x02

// Transmit status.
#define ENTSR_PTX 0x01
#define ENTSR_COL 0x04
#define ENTSR_ABT 0x08
#define ENTSR_CRS 0x10
#define ENTSR_FU 0x20
#define ENTSR_CDH 0x40
#define ENTSR_OWC 0x80

// Receive status.
#define ENRSR_RXOK 0x01
#define ENRSR_FO 0x08
#define ENRSR_PHY 0x20

// Message-level bits.
#define NETIF_MSG_DRV 0x0001
#define NETIF_MSG_PROBE 0x0002
#define NETIF_MSG_RX_ERR 0x0040
#define NETIF_MSG_TX_ERR 0x0080
#define NETIF_MSG_TX_QUEUED 0x0100
#define NETIF_MSG_INTR 0x0200
#define NETIF_MSG_RX_STATUS 0x0800

extern "C" {
int ei_open(net_device *dev);
int ei_close(net_device *dev);
int ei_start_xmit(sk_buff *skb, net_device *dev);
net_device_stats *ei_get_stats(net_device *dev);
void ei_set_multicast_list(net_device *dev);
void ei_tx_timeout(net_device *dev, unsigned int txqueue);
int ei_interrupt(int irq, void *dev_id);
void ei_poll(net_device *dev);
net_device *__alloc_ei_netdev(int size);
void NS7514_init(net_device *dev, int startp);
extern const net_device_ops ei_netdev_ops;
}

// Device-prefixed messages of the host's print family.
extern "C" {
void netdev_err(const net_device *dev, const char *format, ...) __attribute__((format(printf, 2, 3)));
void netdev_warn(const net_device *dev, const char *format, ...) __attribute__((format(printf, 2, 3)));
void netdev_notice(const net_device *dev, const char *format, ...) __attribute__((format(printf, 2, 3)));
}
