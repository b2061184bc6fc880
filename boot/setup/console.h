// The setup's console: BIOS teletype and serial output, formatted printing.
#pragma once

#include <boot/types.h>
#include <stdarg.h>

#ifdef BOOT_HOST
/* Host tests: keep the setup's C-library names apart from the host's. */
#define putchar setup_putchar
#define puts setup_puts
#define printf setup_printf
#define sprintf setup_sprintf
#define vsprintf setup_vsprintf
#endif

extern "C" {

extern u32 serial_port_base;
void putchar(int c);
void puts(const char *s);
int printf(const char *fmt, ...) __printf(1, 2);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int vsprintf(char *buf, const char *fmt, va_list args);
char *format_number(char *out, u32 value, int base, int width, int precision, int flags);
void setup_console_init(void);
void early_serial_setup(int port, int baud);

} /* extern "C" */
