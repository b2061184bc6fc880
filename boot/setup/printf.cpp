// The setup's formatter: a reduced printf engine over 32-bit values.
// It stays apart from the image's formatter (boot/lib/vsprintf.cpp):
// built for 16-bit mode that one takes about 3.9 KiB against this one's
// 1.9 KiB, and the setup's code and data must end below 0x4000 with well
// under 1 KiB to spare.
#include "boot.h"

// Expands a format string and its arguments into plain text. vsprintf walks the format once,
// gathers flags, width and precision for each conversion, and hands numbers to format_number,
// which appends the padded digits and returns the new end of the text. sprintf writes to the
// caller's buffer, while printf fills one static buffer and passes it to puts. No size is passed
// along, so the buffer must hold the whole text and its terminator.
#define ZEROPAD 1
#define SIGN 2
#define PLUS 4
#define SPACE 8
#define LEFT 16
#define SMALL 32
#define SPECIAL 64

extern "C" {

// Leaves *s on the first character after the digits, where the format walk resumes: "12d" gives 12
// and stops on 'd'.
static int skip_atoi(const char **s)
{
	int i = 0;

	while (setup_isdigit(**s))
		i = i * 10 + *((*s)++) - '0';
	return i;
}

// The width is spent first: size gives up room for sign, prefix and digits, and the rest becomes
// padding. For -5 in decimal with width 4 and ZEROPAD, size goes 4, 3, 2 and the text is "-005".
char *format_number(char *str, u32 num, int base, int size, int precision, int type)
{
	static const char digits[] = "0123456789ABCDEF";
	char tmp[36];
	char c, sign, locase;
	int i;

	/* Lower-case hex digits are the upper-case ones OR 0x20. */
	locase = (type & SMALL);
	if (type & LEFT)
		type &= ~ZEROPAD;
	if (base < 2 || base > 16)
		return str;
	c = (type & ZEROPAD) ? '0' : ' ';
	sign = 0;
	if (type & SIGN) {
		if ((s32)num < 0) {
			sign = '-';
			// Unsigned negation, so 0x80000000 stays itself and prints as 2147483648 behind the
			// sign.
			num = -num;
			size--;
		} else if (type & PLUS) {
			sign = '+';
			size--;
		} else if (type & SPACE) {
			sign = ' ';
			size--;
		}
	}
	if (type & SPECIAL) {
		if (base == 16)
			size -= 2;
		else if (base == 8)
			size--;
	}
	i = 0;
	if (num == 0) {
		tmp[i++] = '0';
	} else {
		while (num != 0) {
			// Digits come out lowest first and are reversed when copied. The OR leaves '0' to '9'
			// unchanged, as 0x30 to 0x39 already have bit 0x20 set.
			tmp[i++] = digits[num % (u32)base] | locase;
			num /= (u32)base;
		}
	}
	if (i > precision)
		precision = i;
	size -= precision;
	// Leaves size negative, so neither of the later padding loops adds anything.
	if (!(type & (ZEROPAD + LEFT)))
		while (size-- > 0)
			*str++ = ' ';
	if (sign)
		*str++ = sign;
	if (type & SPECIAL) {
		if (base == 8) {
			*str++ = '0';
		} else if (base == 16) {
			*str++ = '0';
			*str++ = ('X' | locase);
		}
	}
	if (!(type & LEFT))
		while (size-- > 0)
			*str++ = c;
	while (i < precision--)
		*str++ = '0';
	while (i-- > 0)
		*str++ = tmp[i];
	while (size-- > 0)
		*str++ = ' ';
	return str;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	char *str;

	for (str = buf; *fmt; ++fmt) {
		int flags, field_width, precision, qualifier, base, len, i;
		const char *s;
		u32 num;

		if (*fmt != '%') {
			*str++ = *fmt;
			continue;
		}

		flags = 0;
	repeat:
		++fmt; /* also skips the first '%' */
		switch (*fmt) {
		case '-': flags |= LEFT; goto repeat;
		case '+': flags |= PLUS; goto repeat;
		case ' ': flags |= SPACE; goto repeat;
		case '#': flags |= SPECIAL; goto repeat;
		case '0': flags |= ZEROPAD; goto repeat;
		}

		field_width = -1;
		if (setup_isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
		} else if (*fmt == '*') {
			++fmt;
			field_width = va_arg(args, int);
			if (field_width < 0) {
				field_width = -field_width;
				flags |= LEFT;
			}
		}

		precision = -1;
		if (*fmt == '.') {
			++fmt;
			if (setup_isdigit(*fmt))
				precision = skip_atoi(&fmt);
			else if (*fmt == '*') {
				++fmt;
				precision = va_arg(args, int);
			}
			if (precision < 0)
				precision = 0;
		}

		qualifier = -1;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') {
			qualifier = *fmt;
			++fmt;
		}

		base = 10;
		switch (*fmt) {
		case 'c':
			if (!(flags & LEFT))
				while (--field_width > 0)
					*str++ = ' ';
			*str++ = (unsigned char)va_arg(args, int);
			while (--field_width > 0)
				*str++ = ' ';
			continue;

		case 's':
			s = va_arg(args, const char *);
			// Without a precision, -1 becomes the largest size_t and only the terminator ends the
			// string; "%.3s" reads at most three characters.
			len = (int)strnlen(s, (size_t)(s32)precision);
			if (!(flags & LEFT))
				while (len < field_width--)
					*str++ = ' ';
			for (i = 0; i < len; ++i)
				*str++ = *s++;
			while (len < field_width--)
				*str++ = ' ';
			continue;

		case 'p':
			if (field_width == -1) {
				field_width = 8;
				flags |= ZEROPAD;
			}
			str = format_number(str, (u32)(size_t)va_arg(args, void *), 16,
					    field_width, precision, flags);
			continue;

		case 'n': {
			int *ip = va_arg(args, int *);
			*ip = (int)(str - buf);
			continue;
		}

		case '%':
			*str++ = '%';
			continue;

		case 'o':
			base = 8;
			break;
		case 'x':
			flags |= SMALL;
			/* fall through */
		case 'X':
			base = 16;
			break;
		case 'd':
		case 'i':
			flags |= SIGN;
			break;
		case 'u':
			break;

		default:
			*str++ = '%';
			// At the end of the format fmt steps back, because the loop's own ++fmt would
			// otherwise carry it past the terminator.
			if (*fmt)
				*str++ = *fmt;
			else
				--fmt;
			continue;
		}
		// With 'h', 0xffff prints as -1 for 'd' and as 65535 for 'u'. 'l' and 'L' are accepted but
		// change nothing.
		if (qualifier == 'h') {
			num = (u16)va_arg(args, int);
			if (flags & SIGN)
				num = (u32)(s32)(s16)num;
		} else {
			num = va_arg(args, u32);
		}
		str = format_number(str, num, base, field_width, precision, flags);
	}
	*str = '\0';
	return (int)(str - buf);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsprintf(buf, fmt, args);
	va_end(args);
	return i;
}

int printf(const char *fmt, ...)
{
	/* Static: the setup stack is only 1 KiB. */
	static char printf_buf[1024];
	va_list args;
	int printed;

	va_start(args, fmt);
	printed = vsprintf(printf_buf, fmt, args);
	va_end(args);

	puts(printf_buf);
	return printed;
}

} /* extern "C" */
