// Model of 6143 digital-I/O chips for the module host: per chip, ports A, B
// and C (C in two nibbles) and a control register at base+3.  A mode-set
// control byte (bit 7) chooses each group's direction (A bit 4, C high bit
// 3, B bit 1, C low bit 0: 1 = input) and clears the output latches.  A
// port read returns the latch for output groups and the pins the test
// drives for input groups.
#pragma once
#include <cstdint>
#include <vector>

struct chip6143 {
	uint16_t base = 0;
	uint8_t latch[3] = {};
	uint8_t pins[3] = {}; // levels driven from outside
	uint8_t control = 0;  // last mode-set byte; 0 before any
	std::vector<uint8_t> control_writes;
	unsigned accesses = 0;

	// Output mask of port p (bits that the chip drives).
	uint8_t output_mask(int p) const;
};

struct chip6143_bank {
	std::vector<chip6143> chips;

	// Chips at `count` bases, `stride` apart, each mapped into the host.
	void map(uint16_t first, unsigned count, unsigned stride = 4);
	void unmap();
	chip6143 *at(uint16_t base);
};
