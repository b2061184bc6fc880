// Stub console: UTF-8 text to the firmware's UTF-16 ConOut, and the leveled
// message routine.  Usable only while boot services run.
#include <stdarg.h>
#include <boot/efi.h>
#include <boot/printf.h>

extern "C" {

s32 stub_loglevel = 7;

efi_status_t console_out_utf16(const efi_char16_t *str)
{
	u64 con_out = efi_systab_field(EFI_ST_CON_OUT);
	const efi_arg a[] = { efi_w(str) };
	return efi_protocol_call(con_out, EFI_CONOUT_OUTPUT_STRING, 1, a);
}

static unsigned leading_ones(u8 c)
{
	unsigned n = 0;
	while (n < 8 && (c & (0x80u >> n)))
		n++;
	return n;
}

/*
 * Decodes one shortest-form sequence of len bytes at s; returns its value,
 * or -1 when it is not valid UTF-8 (no byte past the first bad one is read).
 */
static s32 decode_utf8(const u8 *s, unsigned len)
{
	u32 v = s[0] & (0x7fu >> len);
	for (unsigned i = 1; i < len; i++) {
		if (s[i] < 0x80 || s[i] > 0xbf)
			return -1;
		v = (v << 6) | (s[i] & 0x3f);
	}
	if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
		return -1;
	unsigned need = v < 0x80 ? 0 : v < 0x800 ? 1
			       : v < 0x10000     ? 2
						 : 3;
	if (need != len - 1)
		return -1;
	return (s32)v;
}

void console_puts_utf8(const char *str)
{
	efi_char16_t buf[132];
	unsigned n = 0;
	const u8 *s = (const u8 *)str;

	while (*s) {
		u8 c = *s;
		if (c == '\n')
			buf[n++] = '\r';

		unsigned ones = leading_ones(c);
		s32 v = -1;
		if (ones >= 2 && ones <= 4)
			v = decode_utf8(s, ones);
		if (v >= 0) {
			s += ones;
			if (v <= 0xffff) {
				buf[n++] = (efi_char16_t)v;
			} else {
				buf[n++] = (efi_char16_t)(0xd7c0 + (v >> 10));
				buf[n++] = (efi_char16_t)(0xdc00 + (v & 0x3ff));
			}
		} else {
			buf[n++] = c;
			s++;
		}

		if (*s == 0 || n > 125) {
			buf[n] = 0;
			console_out_utf16(buf);
			n = 0;
		}
	}
}

int stub_printk(const char *fmt, ...)
{
	char buf[256];
	s32 threshold = stub_loglevel;

	if (fmt[0] == '\x01' && fmt[1] >= '0' && fmt[1] <= '7') {
		if (fmt[1] - '0' >= threshold)
			return 0;
		console_puts_utf8("EFI stub: ");
		fmt += 2;
	} else {
		if (threshold < 0)
			return 0;
		if (fmt[0] == '\x01' && fmt[1] == 'c')
			fmt += 2;
	}

	va_list args;
	va_start(args, fmt);
	int len = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	console_puts_utf8(buf);
	if (len >= (int)sizeof(buf)) {
		console_puts_utf8("[Message truncated]\n");
		return -1;
	}
	return len;
}

} /* extern "C" */
