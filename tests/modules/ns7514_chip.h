// Model of a 7514-family controller for the library's tests: register
// pages 0 and 1, 64 KiB of buffer memory reached by remote DMA through a
// data port, the receive ring with its overrun rule, the transmitter,
// interrupt status and mask, and the clear-on-read tally counters.
// Written from the chip's register description, not from the library.
#pragma once
#include <cstdint>
#include <vector>

struct spinlock_t;

struct ns7514_chip {
	static constexpr int kDataPort = 0x10;  // remote-DMA data port
	static constexpr int kResetPort = 0x1f; // board reset
	static constexpr int kPorts = 0x20;

	uint16_t base = 0;
	unsigned irq = 0;

	// Registers.
	uint8_t cr = 0x21;
	uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, tbcr0 = 0, tbcr1 = 0;
	uint8_t isr = 0x80, imr = 0, rcr = 0, tcr = 0, dcr = 0;
	uint8_t rsar0 = 0, rsar1 = 0, rbcr0 = 0, rbcr1 = 0;
	uint8_t par[6] = {}, curr = 0, mar[8] = {};
	uint8_t tsr = 0;
	uint8_t cntr[3] = {}; // frame alignment, CRC, missed

	uint8_t mem[65536] = {};

	// Remote DMA in progress.
	unsigned rdma_addr = 0, rdma_count = 0;
	int rdma_dir = 0; // 1 read, 2 write

	bool tx_busy = false;
	struct sent {
		std::vector<uint8_t> data;
		bool loopback;
	};
	std::vector<sent> wire;                    // every transmission started
	std::vector<std::vector<uint8_t>> dropped; // refused by the filter or the ring

	// Write log: (page << 8 | offset, value), ports 0-15 only.
	std::vector<std::pair<int, uint8_t>> writes;
	// Read log: page << 8 | offset of every port read, board ports included.
	std::vector<int> reads;
	unsigned resets = 0;

	// Fault checks and injection.
	const spinlock_t *lock = nullptr; // when set, every access must hold it
	unsigned lock_violations = 0;
	int par_stuck = -1;    // station-address register that ignores writes
	uint8_t isr_stuck = 0; // status bits that will not acknowledge

	void attach(uint16_t base, unsigned irq);
	void detach();
	uint32_t read(uint16_t port, int size);
	void write(uint16_t port, int size, uint32_t value);

	int page() const { return cr >> 6; }
	bool running() const { return (cr & 0x03) == 0x02; }
	bool irq_asserted() const { return (isr | isr_stuck) & imr & 0x7f; }
	// Raises the line while the chip asserts it, as often as the handler
	// leaves something asserted (at most `max` times).
	void fire(int max = 1);

	// The wire side.  Returns true when the frame went into the ring.
	bool receive(const std::vector<uint8_t> &frame);
	bool accepts(const uint8_t *dest) const;
	static unsigned hash_index(const uint8_t *addr); // MSB-first CRC, top 6 bits
	// Writes a ring entry by hand (header as given) and moves the chip's
	// current page to `new_curr`.
	void put_entry(uint8_t page, uint8_t status, uint8_t next, uint16_t count, const std::vector<uint8_t> &payload);
	void complete_tx(uint8_t status, uint8_t isr_bits);
	void overrun() { isr |= 0x10; }
	void reset_chip();
	unsigned ring_free_pages() const;
};
