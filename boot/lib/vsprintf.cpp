// The image's formatter.  Freestanding: no heap, no floating point and no
// 64-bit division (decimal digits come from 32-bit multiplications), so it
// runs the same in the boot stage and under firmware.
#include <stdarg.h>

#include <boot/printf.h>
#include <boot/string.h>

namespace {

enum : unsigned int {
	ZEROPAD = 1u << 0,
	SIGN = 1u << 1, /* signed conversion */
	PLUS = 1u << 2,
	SPACE = 1u << 3,
	LEFT = 1u << 4,
	SMALL = 1u << 5,   /* lower-case digits: must be 0x20 */
	SPECIAL = 1u << 6, /* alternate form */
	WIDE = 1u << 7,    /* UTF-16 argument */
};
static_assert(SMALL == 0x20, "SMALL is OR-ed into digit characters");

const char upper_digits[] = "0123456789ABCDEF";

struct out_state {
	char *buf;
	u64 size;
	u64 pos;
};

inline void put(out_state *o, char c)
{
	if (o->pos < o->size)
		o->buf[o->pos] = c;
	o->pos++;
}

inline void put_repeat(out_state *o, char c, s64 count)
{
	while (count-- > 0)
		put(o, c);
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int parse_field_width(const char **fmt, va_list *args)
{
	if (**fmt == '*') {
		(*fmt)++;
		return va_arg(*args, int);
	}
	unsigned int v = 0; /* wraps silently, like a 32-bit int without checks */
	while (is_digit(**fmt)) {
		v = v * 10 + (unsigned int)(**fmt - '0');
		(*fmt)++;
	}
	return (int)v;
}

// x / 10000 and x / 10 by multiplication: exact for every 32-bit x, and for
// x < 81920 respectively.
inline u32 div10000(u32 x) { return (u32)(((u64)x * 0xd1b71759ull) >> 45); }
inline u32 div10(u32 x) { return (x * 0xcccdu) >> 19; }

void format_4_digits(char *end, u32 n)
{
	for (int i = 0; i < 4; i++) {
		u32 q = div10(n);
		*--end = (char)('0' + (n - q * 10));
		n = q;
	}
}

u32 format_low_4_digits(char *end, u32 n)
{
	u32 q = div10000(n);
	format_4_digits(end, n - q * 10000);
	return q;
}

// Writes the 20 decimal digits of v before end, through base-10000 groups of
// the four 16-bit limbs (weights are the base-10000 digits of 2^16, 2^32 and
// 2^48); every group stays below 2^32.
void format_decimal_20(char *end, u64 v)
{
	u32 d0 = v & 0xffff, d1 = (v >> 16) & 0xffff, d2 = (v >> 32) & 0xffff, d3 = (u32)(v >> 48);
	u32 q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
	q = format_low_4_digits(end, q);
	q += 6 * d1 + 9496 * d2 + 7671 * d3;
	q = format_low_4_digits(end - 4, q);
	q += 42 * d2 + 4749 * d3;
	q = format_low_4_digits(end - 8, q);
	q += 281 * d3;
	q = format_low_4_digits(end - 12, q);
	format_4_digits(end - 16, q);
}

void format_integer(out_state *o, u64 num, int base, unsigned int flags, int width, int precision)
{
	char tmp[22];
	char *end = tmp + sizeof(tmp);
	char *p = end;
	char sign = 0;

	if (flags & SIGN) {
		if ((s64)num < 0) {
			num = 0 - num;
			sign = '-';
		} else if (flags & PLUS) {
			sign = '+';
		} else if (flags & SPACE) {
			sign = ' ';
		}
	}
	if (sign)
		width--;

	if (num) {
		if (base == 8) {
			do {
				*--p = (char)('0' + (num & 7));
				num >>= 3;
			} while (num);
		} else if (base == 16) {
			do {
				*--p = (char)(upper_digits[num & 15] | (flags & SMALL));
				num >>= 4;
			} while (num);
		} else {
			format_decimal_20(end, num);
			p = end - 20;
			while (*p == '0')
				p++;
		}
	}
	int ndigits = (int)(end - p);

	if (precision < 0)
		precision = 1;
	if (precision < ndigits)
		precision = ndigits;

	const char *prefix = nullptr;
	if (flags & SPECIAL) {
		if (base == 8) {
			if (precision == ndigits)
				precision++;
		} else if (base == 16 && precision > 0) {
			prefix = (flags & SMALL) ? "0x" : "0X";
			width -= 2;
		}
	}

	if ((flags & ZEROPAD) && precision < width)
		precision = width;

	if (!(flags & LEFT))
		put_repeat(o, ' ', (s64)width - precision);
	if (sign)
		put(o, sign);
	if (prefix) {
		put(o, prefix[0]);
		put(o, prefix[1]);
	}
	put_repeat(o, '0', (s64)precision - ndigits);
	for (; p < end; p++)
		put(o, *p);
	if (flags & LEFT)
		put_repeat(o, ' ', (s64)width - precision);
}

void format_narrow_string(out_state *o, const char *s, unsigned int flags, int width, int precision)
{
	if (!s)
		s = (precision < 0 || precision >= 6) ? "(null)" : "";
	size_t len = strnlen(s, precision < 0 ? ~(size_t)0 : (size_t)precision);

	if (!(flags & LEFT))
		put_repeat(o, ' ', (s64)width - (s64)len);
	for (size_t i = 0; i < len; i++)
		put(o, s[i]);
	if (flags & LEFT)
		put_repeat(o, ' ', (s64)width - (s64)len);
}

inline bool is_high_surrogate(u16 c) { return c >= 0xd800 && c <= 0xdbff; }
inline bool is_low_surrogate(u16 c) { return c >= 0xdc00 && c <= 0xdfff; }

// UTF-8 length of the characters of s that fit in budget bytes.  Every
// character needs at least one byte, so an exhausted budget ends the string
// before the next unit is read (a precision of 0 never touches the string).
s64 utf16_measure(const u16 *s, s64 budget)
{
	s64 len = 0;
	while (len < budget && *s) {
		u16 c = *s;
		s64 left = budget - len;
		int clen = c < 0x80 ? 1 : c < 0x800 ? 2
						    : 3;
		int units = 1;
		if (is_high_surrogate(c)) {
			if (left < 4)
				break;
			if (is_low_surrogate(s[1])) {
				clen = 4;
				units = 2;
			}
		}
		if (clen > left)
			break;
		len += clen;
		s += units;
	}
	return len;
}

// Emits exactly the first `bytes` bytes worth of whole characters, never
// leaving a partial UTF-8 sequence in the buffer.
void utf16_emit(out_state *o, const u16 *s, s64 bytes)
{
	s64 done = 0;
	while (done < bytes) {
		u32 cp = *s++;
		if (is_high_surrogate((u16)cp) && is_low_surrogate(*s)) {
			cp = 0x10000 + ((cp - 0xd800) << 10) + (*s++ - 0xdc00u);
		} else if (cp >= 0xd800 && cp <= 0xdfff) {
			cp = 0xfffd;
		}

		if (cp < 0x80) {
			put(o, (char)cp);
			done++;
			continue;
		}
		int extra = cp < 0x800 ? 1 : cp < 0x10000 ? 2
							  : 3;
		int clen = extra + 1;
		if (o->pos + (u64)clen < o->size) {
			static const u8 lead[4] = { 0, 0xc0, 0xe0, 0xf0 };
			o->buf[o->pos] = (char)(lead[extra] | (cp >> (6 * extra)));
			for (int i = 1; i <= extra; i++)
				o->buf[o->pos + i] = (char)(0x80 | ((cp >> (6 * (extra - i))) & 0x3f));
		} else if (o->pos < o->size) {
			o->buf[o->pos] = '\0';
		}
		o->pos += (u64)clen;
		done += clen;
	}
}

void format_wide_string(out_state *o, const u16 *s, unsigned int flags, int width, int precision)
{
	s64 budget = precision < 0 ? 2147483647 : precision;
	s64 len = utf16_measure(s, budget);

	if (!(flags & LEFT))
		put_repeat(o, ' ', (s64)width - len);
	utf16_emit(o, s, len);
	if (flags & LEFT)
		put_repeat(o, ' ', (s64)width - len);
}

} // namespace

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
	out_state o = { buf, size, 0 };
	va_list args;
	va_copy(args, ap);

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			put(&o, *fmt);
			continue;
		}
		if (fmt[1] == '%') {
			put(&o, '%');
			fmt++;
			continue;
		}

		const char *f = fmt + 1;
		unsigned int flags = 0;
		for (;; f++) {
			if (*f == '-')
				flags |= LEFT;
			else if (*f == '+')
				flags |= PLUS;
			else if (*f == ' ')
				flags |= SPACE;
			else if (*f == '#')
				flags |= SPECIAL;
			else if (*f == '0')
				flags |= ZEROPAD;
			else
				break;
		}

		int width = parse_field_width(&f, &args);
		if (width < 0) {
			flags |= LEFT;
			width = (int)(0u - (unsigned int)width);
		}
		if (flags & LEFT)
			flags &= ~ZEROPAD;

		int precision = -1;
		if (*f == '.') {
			f++;
			precision = parse_field_width(&f, &args);
			if (precision >= 0)
				flags &= ~ZEROPAD;
			else
				precision = -1;
		}

		// 'h', 'l', or the doubled "hh"/"ll" (kept as 'H'/'L').
		char qualifier = 0;
		if (*f == 'h' || *f == 'l') {
			qualifier = *f++;
			if (*f == qualifier) {
				qualifier = qualifier == 'h' ? 'H' : 'L';
				f++;
			}
		}

		u64 num;
		int base = 10;
		switch (*f) {
		case 'c':
			if (qualifier == 'l') {
				u16 wide[2] = { (u16)va_arg(args, int), 0 };
				s64 len = utf16_measure(wide, 2147483647);
				if (!(flags & LEFT))
					put_repeat(&o, ' ', (s64)width - len);
				utf16_emit(&o, wide, len);
				if (flags & LEFT)
					put_repeat(&o, ' ', (s64)width - len);
			} else {
				char c = (char)va_arg(args, int);
				if (!(flags & LEFT))
					put_repeat(&o, ' ', (s64)width - 1);
				put(&o, c);
				if (flags & LEFT)
					put_repeat(&o, ' ', (s64)width - 1);
			}
			fmt = f;
			continue;
		case 's':
			if (qualifier == 'l')
				format_wide_string(&o, va_arg(args, const u16 *), flags, width, precision);
			else
				format_narrow_string(&o, va_arg(args, const char *), flags, width, precision);
			fmt = f;
			continue;
		case 'd':
		case 'i':
			flags |= SIGN;
			flags &= ~SPECIAL;
			switch (qualifier) {
			case 'H': num = (u64)(s64)(s8)va_arg(args, int); break;
			case 'h': num = (u64)(s64)(s16)va_arg(args, int); break;
			case 'l': num = (u64)va_arg(args, long); break;
			case 'L': num = (u64)va_arg(args, long long); break;
			default: num = (u64)(s64)va_arg(args, int); break;
			}
			break;
		case 'o':
		case 'u':
		case 'x':
		case 'X':
			if (*f == 'u')
				flags &= ~SPECIAL;
			else if (*f == 'o')
				base = 8;
			else
				base = 16;
			if (*f == 'x')
				flags |= SMALL;
			switch (qualifier) {
			case 'H': num = (u8)va_arg(args, unsigned int); break;
			case 'h': num = (u16)va_arg(args, unsigned int); break;
			case 'l': num = va_arg(args, unsigned long); break;
			case 'L': num = va_arg(args, unsigned long long); break;
			default: num = va_arg(args, unsigned int); break;
			}
			break;
		case 'p':
			base = 16;
			flags |= SMALL;
			if (precision < 0)
				precision = 16;
			num = (u64)(uintptr_t)va_arg(args, void *);
			break;
		default:
			// Unknown conversion (or the format's end): stop at its '%'.
			goto done;
		}
		format_integer(&o, num, base, flags, width, precision);
		fmt = f;
	}
done:
	va_end(args);
	if (size)
		buf[o.pos < size ? o.pos : size - 1] = '\0';
	return (int)o.pos;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return r;
}

} // extern "C"
