// String functions: lengths, compares, number parsing and searches,
// compiled into the 16-bit setup and into the 64-bit boot stage.  The setup
// builds only what it calls (no checked parse, no searches: it has no room
// to spare below 0x4000); its memcpy/memset are in boot/setup/copy.S, the
// boot stage's memory functions in boot/lib/memory.cpp.
#ifdef BOOT_SETUP
#include "../setup/libc.h"
#else
#include <boot/string.h>
#endif

namespace {

int digit_value(u8 c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return 99;
}

bool is_hex_digit(u8 c) { return digit_value(c) < 16; }

// Shared base selection; returns the first byte to parse.
const char *select_base(const char *s, unsigned int *base)
{
	bool hex_prefix = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
	if (*base == 0) {
		if (hex_prefix && is_hex_digit((u8)s[2])) {
			*base = 16;
			return s + 2;
		}
		*base = s[0] == '0' ? 8 : 10;
		return s;
	}
	if (*base == 16 && hex_prefix)
		return s + 2;
	return s;
}

} // namespace

extern "C" {

size_t strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

size_t strnlen(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	const u8 *x = (const u8 *)a, *y = (const u8 *)b;
	while (*x && *x == *y) {
		x++;
		y++;
	}
	return (int)*x - (int)*y;
}

int strncmp(const char *a, const char *b, size_t n)
{
	const u8 *x = (const u8 *)a, *y = (const u8 *)b;
	for (size_t i = 0; i < n; i++) {
		if (x[i] != y[i])
			return x[i] < y[i] ? -1 : 1;
		if (!x[i])
			break;
	}
	return 0;
}

// Multiplication only: the setup has no 64-bit division.
u64 simple_strtoull(const char *s, char **end, unsigned int base)
{
	s = select_base(s, &base);
	u64 value = 0;
	for (;; s++) {
		unsigned int d = (unsigned int)digit_value((u8)*s);
		if (d >= base)
			break;
		value = value * base + d;
	}
	if (end)
		*end = (char *)s;
	return value;
}

#ifndef BOOT_SETUP
int _kstrtoull(const char *s, unsigned int base, u64 *result)
{
	if (*s == '+')
		s++;
	s = select_base(s, &base);
	u64 value = 0;
	bool overflow = false;
	const char *start = s;
	for (;; s++) {
		unsigned int d = (unsigned int)digit_value((u8)*s);
		if (d >= base)
			break;
		// Below 2^60 one more digit of base <= 16 cannot overflow.
		if (value > 0x0fffffffffffffffull && value > (~0ull - d) / base)
			overflow = true;
		value = value * base + d;
	}
	if (s == start)
		return -BOOT_EINVAL;
	if (overflow)
		return -BOOT_ERANGE;
	if (*s == '\n')
		s++;
	if (*s)
		return -BOOT_EINVAL;
	*result = value;
	return 0;
}

int kstrtoull(const char *s, unsigned int base, u64 *result)
{
	return _kstrtoull(s, base, result);
}

char *strstr(const char *haystack, const char *needle)
{
	size_t nl = strlen(needle);
	if (!nl)
		return (char *)haystack;
	size_t hl = strlen(haystack);
	while (hl >= nl) {
		if (!memcmp(haystack, needle, nl))
			return (char *)haystack;
		haystack++;
		hl--;
	}
	return nullptr;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			return nullptr;
	}
}
#endif

} // extern "C"
