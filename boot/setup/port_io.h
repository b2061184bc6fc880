// Port I/O of the setup: everything goes through one table, so the host
// tests' scripted machine can stand behind it.
#pragma once

#include <boot/types.h>

extern "C" {

struct setup_port_ops {
	u8 (*in_byte)(u16 port);
	void (*out_byte)(u8 v, u16 port);
	void (*out_word)(u16 v, u16 port);
};
extern struct setup_port_ops setup_port_ops;
void setup_port_ops_init(void);
void port80_delay(void);
u8 port_in_byte(u16 port);
void port_out_byte(u8 v, u16 port);
void port_out_word(u16 v, u16 port);

static inline u8 in_byte(u16 port) { return setup_port_ops.in_byte(port); }
static inline void out_byte(u8 v, u16 port) { setup_port_ops.out_byte(v, port); }
static inline void out_word(u16 v, u16 port) { setup_port_ops.out_word(v, port); }

} /* extern "C" */
