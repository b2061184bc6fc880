/*
 * Port accesses routed here by the module host act on plain register fields and a buffer array, so
 * a test can drive the library and then inspect the chip. read() and write() decode the port
 * offset first and then the page held in cr, and the data port moves bytes through the rdma_*
 * cursor that a command write loads. Tests play the wire: receive() stores a frame in the ring,
 * complete_tx() ends a transmission begun by a command write. Both just set status bits, so fire()
 * has to follow before the handler runs.
 */
#include "ns7514_chip.h"

#include <ostri/kernel.h>

#include <cstring>

#include "modhost.h"

namespace {
uint32_t rd(void *ctx, uint16_t port, int size) { return static_cast<ns7514_chip *>(ctx)->read(port, size); }
void wr(void *ctx, uint16_t port, int size, uint32_t v) { static_cast<ns7514_chip *>(ctx)->write(port, size, v); }
} // namespace

void ns7514_chip::attach(uint16_t b, unsigned line)
{
	base = b;
	irq = line;
	modhost_register_ports(base, kPorts, rd, wr, this);
}

void ns7514_chip::detach() { modhost_unregister_ports(base); }

void ns7514_chip::reset_chip()
{
	// Puts back the run, interrupt and DMA state alone. Ring pointers, station address, filter and
	// buffer memory survive, so a driver has to set up whatever it wants changed.
	resets++;
	cr = 0x21;
	isr = 0x80;
	imr = 0;
	tx_busy = false;
	rdma_dir = 0;
}

void ns7514_chip::fire(int max)
{
	for (int i = 0; i < max && irq_asserted(); i++) modhost_raise_irq(irq);
}

uint32_t ns7514_chip::read(uint16_t port, int size)
{
	int off = port - base;
	// Logged on entry because a read of the reset port changes cr, and with it the page.
	reads.push_back(page() << 8 | off);
	if (lock && off < 16 && !lock->locked) lock_violations++;
	if (off == kDataPort) {
		uint32_t v = 0;
		int n = (dcr & 1) && size >= 2 ? 2 : 1;
		for (int i = 0; i < n; i++) {
			// With no read set up, or the count used up, the remaining bytes stay 0: a word read
			// with one byte left returns that byte in the low half.
			if (rdma_dir != 1 || rdma_count == 0) break;
			v |= uint32_t(mem[rdma_addr & 0xffff]) << (8 * i);
			rdma_addr++;
			if (--rdma_count == 0) isr |= 0x40;
		}
		return v;
	}
	if (off == kResetPort) {
		reset_chip();
		return 0;
	}
	if (off == 0) return cr | (tx_busy ? 0x04 : 0);
	if (page() == 0) {
		switch (off) {
		case 3: return bnry;
		case 4: return tsr;
		case 7: return isr | isr_stuck;
		case 13:
		case 14:
		case 15: {
			uint8_t v = cntr[off - 13];
			cntr[off - 13] = 0;
			return v;
		}
		default: return 0xff; // registers that read as something else
		}
	}
	if (page() == 1) {
		if (off >= 1 && off <= 6) return par[off - 1];
		if (off == 7) return curr;
		if (off >= 8) return mar[off - 8];
	}
	return 0xff;
}

void ns7514_chip::write(uint16_t port, int size, uint32_t value)
{
	int off = port - base;
	uint8_t v = uint8_t(value);
	if (lock && off < 16 && !lock->locked) lock_violations++;
	if (off == kDataPort) {
		int n = (dcr & 1) && size >= 2 ? 2 : 1;
		for (int i = 0; i < n; i++) {
			if (rdma_dir != 2 || rdma_count == 0) break;
			mem[rdma_addr & 0xffff] = uint8_t(value >> (8 * i));
			rdma_addr++;
			if (--rdma_count == 0) isr |= 0x40;
		}
		return;
	}
	if (off == kResetPort) {
		reset_chip();
		return;
	}
	if (off >= 16) return;
	// Logged under the page in force before the write, so a command that switches to page 1 still
	// appears as a page 0 write.
	writes.push_back({ page() << 8 | off, v });
	if (off == 0) {
		// Without a stop or start bit the run state stays as it was.
		uint8_t run = cr & 0x03;
		if (v & 0x01) {
			run = 0x01;
			isr |= 0x80;
			tx_busy = false; // a stop aborts a transmission
		} else if (v & 0x02) {
			run = 0x02;
			isr &= ~0x80;
		}
		// The transmit bit is not stored; reads derive it from tx_busy. Writing 0x60 to a running
		// chip gives 0x62.
		cr = uint8_t((v & 0xf8) | run);
		// Address and count are latched here, so they must be written before the command: 0x0a
		// starts a read, 0x12 a write, 0x22 ends either.
		int rd_bits = (v >> 3) & 7;
		if (rd_bits == 1 || rd_bits == 2) {
			rdma_dir = rd_bits;
			rdma_addr = unsigned(rsar1) << 8 | rsar0;
			rdma_count = unsigned(rbcr1) << 8 | rbcr0;
		} else if (rd_bits & 4) {
			rdma_dir = 0;
		}
		if ((v & 0x04) && running() && !tx_busy) {
			unsigned len = unsigned(tbcr1) << 8 | tbcr0;
			sent s;
			s.loopback = tcr & 0x06;
			s.data.assign(mem + tpsr * 256, mem + tpsr * 256 + len);
			wire.push_back(s);
			tx_busy = true;
		}
		return;
	}
	if (page() == 0) {
		switch (off) {
		case 1: pstart = v; break;
		case 2: pstop = v; break;
		case 3: bnry = v; break;
		case 4: tpsr = v; break;
		case 5: tbcr0 = v; break;
		case 6: tbcr1 = v; break;
		// Bit 0x80 cannot be acknowledged; a start command clears it.
		case 7: isr &= ~(v & 0x7f); break; // writing 1 bits acknowledges them
		case 8: rsar0 = v; break;
		case 9: rsar1 = v; break;
		case 10: rbcr0 = v; break;
		case 11: rbcr1 = v; break;
		case 12: rcr = v; break;
		case 13: tcr = v; break;
		case 14: dcr = v; break;
		case 15: imr = v & 0x7f; break;
		}
	} else if (page() == 1) {
		if (off >= 1 && off <= 6) {
			if (par_stuck != off - 1) par[off - 1] = v;
		} else if (off == 7) {
			curr = v;
		} else if (off >= 8) {
			mar[off - 8] = v;
		}
	}
}

// The chip's CRC: register shifted MSB first, data bits fed LSB first of
// each byte; the hash is its top six bits.
unsigned ns7514_chip::hash_index(const uint8_t *addr)
{
	uint32_t crc = 0xffffffffu;
	for (int k = 0; k < 6; k++)
		for (int b = 0; b < 8; b++) {
			uint32_t in = (addr[k] >> b) & 1, top = crc >> 31;
			crc <<= 1;
			if (top ^ in) crc ^= 0x04c11db7u;
		}
	return crc >> 26;
}

bool ns7514_chip::accepts(const uint8_t *dest) const
{
	if (rcr & 0x10) return true;
	if (!(dest[0] & 1)) return memcmp(dest, par, 6) == 0;
	static const uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	if (!memcmp(dest, bcast, 6)) return rcr & 0x04;
	if (!(rcr & 0x08)) return false;
	unsigned i = hash_index(dest);
	return mar[i >> 3] & (1u << (i & 7));
}

unsigned ns7514_chip::ring_free_pages() const
{
	// Pages from curr up to (not including) the boundary page.
	unsigned n = pstop - pstart, c = curr - pstart, b = bnry - pstart;
	// Adding n keeps the unsigned sum from going below zero. With the ring at 0x4c to 0x80, curr
	// 0x4c and bnry 0x7f this gives (51 + 52 - 0) % 52 = 51. The ring must be set up first, since
	// n is the divisor.
	return (b + n - c) % n;
}

bool ns7514_chip::receive(const std::vector<uint8_t> &frame)
{
	if (!running() || (rcr & 0x20) || (tcr & 0x06) || frame.size() < 6 || !accepts(frame.data())) {
		dropped.push_back(frame);
		return false;
	}
	unsigned total = unsigned(frame.size()) + 4, pages = (total + 255) / 256;
	if (pages > ring_free_pages()) {
		// No room before the boundary: the frame is lost and the ring overruns.
		isr |= 0x10;
		cntr[2]++;
		dropped.push_back(frame);
		return false;
	}
	uint8_t next = curr;
	// A 1518-byte frame takes 6 pages with its header; from page 0x7e the walk passes 0x7f, wraps
	// to 0x4c and ends at 0x50.
	for (unsigned i = 0; i < pages; i++) next = next + 1 >= pstop ? pstart : next + 1;
	uint8_t status = 0x01 | ((frame[0] & 1) ? 0x20 : 0);
	uint8_t hdr[4] = { status, next, uint8_t(total), uint8_t(total >> 8) };
	unsigned addr = curr * 256u;
	auto put = [&](uint8_t byte) {
		mem[addr] = byte;
		if (++addr >= pstop * 256u) addr = pstart * 256u;
	};
	for (uint8_t b : hdr) put(b);
	for (uint8_t b : frame) put(b);
	curr = next;
	isr |= 0x01;
	return true;
}

void ns7514_chip::put_entry(uint8_t page, uint8_t status, uint8_t next, uint16_t count,
			    const std::vector<uint8_t> &payload)
{
	// Leaves curr, bnry and isr alone, so the caller sets them. The whole payload is written
	// whatever count says and may spill into later pages; write entries in ascending order so that
	// later headers replace the spill.
	unsigned addr = page * 256u;
	uint8_t hdr[4] = { status, next, uint8_t(count), uint8_t(count >> 8) };
	for (uint8_t b : hdr) mem[addr++ & 0xffff] = b;
	for (uint8_t b : payload) {
		if (addr >= pstop * 256u) addr = pstart * 256u;
		mem[addr++ & 0xffff] = b;
	}
}

void ns7514_chip::complete_tx(uint8_t status, uint8_t isr_bits)
{
	// Has to drop before the handler runs, because write() ignores a transmit command while the
	// transmitter is busy.
	tx_busy = false;
	tsr = status;
	isr |= isr_bits;
}
