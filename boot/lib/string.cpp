// Memory and string functions under the C names (the boot stage has no C
// library).  zstd calls memcpy/memmove/memset from here too.
#include <boot/string.h>
#include <boot/console.h>

namespace {

// Word access that is allowed at any alignment and may alias anything.
typedef u64 __attribute__((may_alias, aligned(1))) unaligned_u64;

inline bool copy_overlaps_forward(const void *dest, const void *src, size_t n)
{
	uintptr_t d = (uintptr_t)dest, s = (uintptr_t)src;
	return s < d && d < s + n;
}

// Forward copy: n/8 words, then the n mod 8 remaining bytes.  For large
// copies the string instructions run near the memory's speed with general
// registers only; below a few hundred bytes their start-up costs more than
// the loop.  Both read each source byte before the copy writes its address,
// so a destination just below an overlapping source still receives the
// original bytes.  The ABI keeps the direction flag clear.
void copy_forward(u8 *d, const u8 *s, size_t n)
{
	size_t words = n / 8, tail = n % 8;
	if (n < 256) {
		for (size_t i = 0; i < words; i++)
			((unaligned_u64 *)d)[i] = ((const unaligned_u64 *)s)[i];
		for (size_t i = words * 8; i < n; i++)
			d[i] = s[i];
		return;
	}
	asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
	if (tail)
		asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(tail) : : "memory");
}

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

void *memset(void *dest, int c, size_t n)
{
	// One byte at a time in ascending order; the string form of that runs
	// at the memory's speed.
	void *d = dest;
	asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
	return dest;
}

void *memmove(void *dest, const void *src, size_t n)
{
	u8 *d = (u8 *)dest;
	const u8 *s = (const u8 *)src;
	if (copy_overlaps_forward(dest, src, n)) {
		while (n--)
			d[n] = s[n];
		return dest;
	}
	copy_forward(d, s, n);
	return dest;
}

void *memcpy(void *dest, const void *src, size_t n)
{
	if (copy_overlaps_forward(dest, src, n)) {
		boot_warn("Avoiding potentially unsafe overlapping memcpy()!");
		return memmove(dest, src, n);
	}
	copy_forward((u8 *)dest, (const u8 *)src, n);
	return dest;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *x = (const u8 *)a, *y = (const u8 *)b;
	for (size_t i = 0; i < n; i++)
		if (x[i] != y[i])
			return 1;
	return 0;
}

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

} // extern "C"
