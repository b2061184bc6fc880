// Memory functions under the C names (the boot stage has no C library):
// set, move, copy and compare.  zstd calls memcpy/memmove/memset from here
// too.  The string functions are in boot/lib/string_routines.cpp.
#include <arch/x86/string.h>
#include <boot/string.h>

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
	rep_movsq(&d, &s, words);
	if (tail)
		rep_movsb(&d, &s, tail);
}

} // namespace

extern "C" {

void (*memcpy_overlap_warning)(const char *text);

void *memset(void *dest, int c, size_t n)
{
	// One byte at a time in ascending order; the string form of that runs
	// at the memory's speed.
	rep_stosb(dest, c, n);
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
		if (memcpy_overlap_warning)
			memcpy_overlap_warning("Avoiding potentially unsafe overlapping memcpy()!");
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

} // extern "C"
