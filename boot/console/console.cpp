// Boot-stage console: VGA text screen, 8250 serial port, number output,
// warnings and fatal errors, and serial set-up from the command line.
// Privileged instructions live only in the default port operations and the
// final halt, so everything else runs unchanged in host tests.
#include <stdarg.h>

#include <arch/x86/halt.h>
#include <arch/x86/io.h>
#include <arch/x86/processor.h>

#include <boot/bootparam.h>
#include <boot/cmdline.h>
#include <boot/console.h>
#include <boot/printf.h>
#include <boot/serial_options.h>
#include <boot/string.h>

extern "C" {

struct port_io_ops port_access_ops;
void (*console_map_range)(u64 start, u64 end);

int serial_port_base;
int screen_cols;
int screen_rows;
u32 crtc_port;
u8 *text_video_base;
char fatal_message_buffer[FATAL_MESSAGE_BUFFER_SIZE];

u8 port_in_byte(u16 port) { return inb(port); }
void port_out_byte(u8 value, u16 port) { outb(value, port); }
void port_out_word(u16 value, u16 port) { outw(value, port); }

} // extern "C"

namespace {

inline u8 in_byte(u32 port) { return port_access_ops.in_byte((u16)port); }
inline void out_byte(u32 value, u32 port) { port_access_ops.out_byte((u8)value, (u16)port); }

// One byte to the 8250 at base once it can take it, through the given port
// accessors; a dead port gets it anyway after the poll limit, never a hang.
template <typename In, typename Out> void put_byte_polled(u32 base, u8 c, In in, Out out)
{
	for (u32 reads = 1; !(in(base + UART_LSR) & UART_LSR_THRE); reads++) {
		if (reads >= SERIAL_THRE_POLL_LIMIT)
			break;
		cpu_relax();
	}
	out(c, base + UART_TX);
}

// Host tests catch the message; the image stops here for good.
__noreturn void stop_with(const char *message)
{
#ifdef BOOT_HOST
	boot_host_halt(message);
#else
	(void)message;
	halt_forever();
#endif
}

void new_line(int *x, int *y)
{
	*x = 0;
	if (*y + 1 < screen_rows)
		(*y)++;
	else
		console_scroll();
}

void screen_write(const char *text)
{
	struct screen_info *si = &current_boot_params->screen_info;
	int x = si->orig_x;
	int y = si->orig_y;

	// A loader may hand over a cursor beyond the screen; keep every write
	// inside it.
	if (y >= screen_rows)
		y = screen_rows - 1;
	if (x >= screen_cols)
		new_line(&x, &y);

	for (const char *p = text; *p; p++) {
		if (*p == '\n') {
			new_line(&x, &y);
			continue;
		}
		text_video_base[2 * (y * screen_cols + x)] = (u8)*p;
		if (++x == screen_cols)
			new_line(&x, &y);
	}

	si->orig_x = (u8)x;
	si->orig_y = (u8)y;

	u32 pos = (u32)(y * screen_cols + x);
	out_byte(14, crtc_port);
	out_byte((pos >> 8) & 0xff, crtc_port + 1);
	out_byte(15, crtc_port);
	out_byte(pos & 0xff, crtc_port + 1);
}

// Divisor latch of a UART a previous stage programmed, as a baud rate;
// 0 when the latch holds 0.
int serial_read_back_baud(int port)
{
	u8 lcr = in_byte(port + UART_LCR);
	out_byte(lcr | UART_LCR_DLAB, port + UART_LCR);
	u32 low = in_byte(port + UART_TX);
	u32 high = in_byte(port + UART_IER);
	out_byte(lcr, port + UART_LCR);
	u32 divisor = high * 256 + low;
	if (!divisor)
		return 0;
	return (int)(SERIAL_BASE_CLOCK / divisor);
}

} // namespace

extern "C" {

void serial_put_byte(u8 c)
{
	put_byte_polled((u32)serial_port_base, c, in_byte, out_byte);
}

void serial_write_unconfigured(u32 base, const char *text)
{
	auto in = [](u32 port) { return inb((u16)port); };
	auto out = [](u32 value, u32 port) { outb((u8)value, (u16)port); };
	for (const char *p = text; *p; p++)
		put_byte_polled(base, (u8)*p, in, out);
}

void console_scroll(void)
{
	size_t row_bytes = 2 * (size_t)screen_cols;
	memmove(text_video_base, text_video_base + row_bytes, row_bytes * (size_t)(screen_rows - 1));
	u8 *last = text_video_base + row_bytes * (size_t)(screen_rows - 1);
	for (int i = 0; i < screen_cols; i++)
		last[2 * i] = ' ';
}

void console_write_string(const char *text)
{
	if (serial_port_base) {
		for (const char *p = text; *p; p++) {
			if (*p == '\n')
				serial_put_byte('\r');
			serial_put_byte((u8)*p);
		}
	}
	if (!screen_rows || !screen_cols || !current_boot_params)
		return;
	screen_write(text);
}

void console_write_number(u64 value, u32 base, int min_digits)
{
	static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
	char buf[80];
	int max_digits = (int)sizeof(buf) - 1;

	if (base < 2 || base > 36)
		return;
	if (min_digits > max_digits)
		min_digits = max_digits;

	char *p = buf + max_digits;
	*p = '\0';
	int n = 0;
	do {
		*--p = digits[value % base];
		value /= base;
		n++;
	} while (value || n < min_digits);
	console_write_string(p);
}

void console_write_hex(u64 value)
{
	console_write_number(value, 16, 16);
}

void console_write_decimal(u64 value)
{
	console_write_number(value, 10, 1);
}

void boot_warn(const char *text)
{
	console_write_string("\n\n");
	console_write_string(text);
	console_write_string("\n\n");
}

void boot_fatal_error(const char *text)
{
	boot_warn(text);
	console_write_string(" -- System halted");
	stop_with(text);
}

void boot_fatal_errorf(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vsnprintf(fatal_message_buffer, sizeof(fatal_message_buffer), format, args);
	va_end(args);

	size_t len = strlen(fatal_message_buffer);
	if (len && fatal_message_buffer[len - 1] == '\n')
		fatal_message_buffer[len - 1] = '\0';
	boot_fatal_error(fatal_message_buffer);
}

void early_serial_setup(int port, int baud)
{
	out_byte(0x03, port + UART_LCR); /* 8n1 */
	out_byte(0x00, port + UART_IER);
	out_byte(0x00, port + UART_FCR);
	out_byte(0x03, port + UART_MCR); /* DTR, RTS */

	// A zero or negative rate would divide by zero; the latch only holds
	// 1..0xffff.
	if (baud <= 0)
		baud = SERIAL_DEFAULT_BAUD;
	int divisor = SERIAL_BASE_CLOCK / baud;
	if (divisor < 1)
		divisor = 1;
	if (divisor > 0xffff)
		divisor = 0xffff;

	u8 lcr = in_byte(port + UART_LCR);
	out_byte(lcr | UART_LCR_DLAB, port + UART_LCR);
	out_byte(divisor & 0xff, port + UART_TX);
	out_byte((divisor >> 8) & 0xff, port + UART_IER);
	out_byte(lcr & ~UART_LCR_DLAB, port + UART_LCR);

	serial_port_base = port;
}

void early_console_setup(void)
{
	char buf[64];

	memcpy_overlap_warning = boot_warn;
	// Map the text buffer now, so a later fatal report cannot fault inside
	// the report itself.
	if (screen_rows > 0 && screen_cols > 0 && text_video_base && console_map_range) {
		u64 base = (u64)(uintptr_t)text_video_base;
		console_map_range(base, base + 2 * (u64)screen_rows * (u64)screen_cols);
	}

	struct serial_choice c;
	if (cmdline_get_option("earlyprintk", buf, 32) > 0) {
		serial_parse_earlyprintk(buf, &c);
		if (c.port)
			early_serial_setup(c.port, c.baud);
	}
	if (serial_port_base)
		return;
	if (cmdline_get_option("console", buf, 64) <= 0)
		return;
	serial_parse_console(buf, &c);
	if (c.port)
		early_serial_setup(c.port, c.baud_from_latch ? serial_read_back_baud(c.port) : c.baud);
}

} // extern "C"
