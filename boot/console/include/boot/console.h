// Boot-stage output: VGA text screen, 8250 serial port, warnings and fatal
// errors.  Every port access goes through port_access_ops so a TDX guest can
// route it through hypercalls and host tests can supply a fake device.
#pragma once

#include <boot/types.h>

#define SERIAL_DEFAULT_BAUD 9600
#define SERIAL_BASE_CLOCK 115200
#define FATAL_MESSAGE_BUFFER_SIZE 1024

/* 8250 register offsets from the base port */
#define UART_TX 0  /* transmit holding / divisor latch low */
#define UART_IER 1 /* interrupt enable / divisor latch high */
#define UART_FCR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_LCR_DLAB 0x80
#define UART_LSR_THRE 0x20
#define SERIAL_THRE_POLL_LIMIT 0xffff

struct port_io_ops {
	u8 (*in_byte)(u16 port);
	void (*out_byte)(u8 value, u16 port);
	void (*out_word)(u16 value, u16 port);
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct port_io_ops port_access_ops;

/* Defaults for port_access_ops: the plain port instructions. */
u8 port_in_byte(u16 port);
void port_out_byte(u8 value, u16 port);
void port_out_word(u16 value, u16 port);

extern int serial_port_base; /* 0 = no serial console */
extern int screen_cols;      /* 0 = no text screen */
extern int screen_rows;
extern u32 crtc_port;       /* 0x3b4 mono, 0x3d4 colour */
extern u8 *text_video_base; /* 0xb0000 or 0xb8000 */
extern char fatal_message_buffer[FATAL_MESSAGE_BUFFER_SIZE];

void serial_put_byte(u8 c);
/* Before the console is set up (its state is not even cleared): text to the
 * 8250 at base through the port instructions themselves. */
void serial_write_unconfigured(u32 base, const char *text);
void console_write_string(const char *text);
void console_scroll(void);
/* Bases outside 2..36 print nothing; min_digits is clamped to the buffer. */
void console_write_number(u64 value, u32 base, int min_digits);
void console_write_hex(u64 value);
void console_write_decimal(u64 value);

void boot_warn(const char *text);
__noreturn void boot_fatal_error(const char *text);
__noreturn void boot_fatal_errorf(const char *format, ...) __printf(1, 2);

void early_serial_setup(int port, int baud);
/* Installs boot_warn as memcpy's overlap warning, maps the text buffer and
 * sets up the serial port the command line names. */
void early_console_setup(void);
/* Maps [start, end) before the console writes there; the identity map
 * installs it, null when nothing needs mapping. */
extern void (*console_map_range)(u64 start, u64 end);

#ifdef BOOT_HOST
/*
 * Host builds cannot halt the processor: boot_fatal_error ends in this hook
 * with its message.  tests/unit/support provides it (see boot_fatal_trap.h).
 */
__noreturn void boot_host_halt(const char *message);
#endif

#ifdef __cplusplus
}
#endif
