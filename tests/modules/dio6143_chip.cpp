/*
 * Simulates the chips behind the host's port callbacks. Mapping a bank registers four ports per
 * chip with a pointer to that chip, which the read and write callbacks get back as their context.
 * The chips vector must therefore not be resized while mapped.
 */
#include "dio6143_chip.h"

#include "modhost.h"

uint8_t chip6143::output_mask(int p) const
{
	if (!(control & 0x80)) return 0; // reset state: all inputs
	switch (p) {
	case 0: return (control & 0x10) ? 0 : 0xff;
	case 1: return (control & 0x02) ? 0 : 0xff;
	default: return uint8_t(((control & 0x08) ? 0 : 0xf0) | ((control & 0x01) ? 0 : 0x0f));
	}
}

static uint32_t chip_read(void *ctx, uint16_t port, int size)
{
	auto *c = static_cast<chip6143 *>(ctx);
	c->accesses++;
	int r = port - c->base;
	if (size != 1 || r == 3) return 0xff; // control register reads back nothing useful
	uint8_t out = c->output_mask(r);
	// With mask 0xf0, latch 0xa0 and pins 0x5a this reads 0xaa.
	return uint8_t((c->latch[r] & out) | (c->pins[r] & ~out));
}

static void chip_write(void *ctx, uint16_t port, int size, uint32_t value)
{
	auto *c = static_cast<chip6143 *>(ctx);
	c->accesses++;
	if (size != 1) return;
	int r = port - c->base;
	uint8_t v = uint8_t(value);
	if (r < 3) {
		c->latch[r] = v;
		return;
	}
	c->control_writes.push_back(v);
	if (v & 0x80) {
		c->control = v;
		c->latch[0] = c->latch[1] = c->latch[2] = 0;
	} else { // single bit of port C: bits 3..1 select, bit 0 the level
		// For example, 0x0b selects bit 5 (mask 0x20) and sets it.
		uint8_t bit = uint8_t(1u << ((v >> 1) & 7));
		c->latch[2] = (v & 1) ? uint8_t(c->latch[2] | bit) : uint8_t(c->latch[2] & ~bit);
	}
}

void chip6143_bank::map(uint16_t first, unsigned count, unsigned stride)
{
	// Sized before the loop, so the addresses registered below stay valid.
	chips.assign(count, chip6143{});
	for (unsigned i = 0; i < count; i++) {
		chips[i].base = uint16_t(first + i * stride);
		modhost_register_ports(chips[i].base, 4, chip_read, chip_write, &chips[i]);
	}
}

void chip6143_bank::unmap()
{
	for (auto &c : chips) modhost_unregister_ports(c.base);
	chips.clear();
}

chip6143 *chip6143_bank::at(uint16_t base)
{
	for (auto &c : chips)
		if (c.base == base) return &c;
	return nullptr;
}
