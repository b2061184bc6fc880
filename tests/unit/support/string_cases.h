// Lengths, compares and number parsing: one table, run against the
// real-mode setup (tests/unit/boot/setup) and the boot stage
// (tests/unit/boot/lib), which build the same routines each for its own mode.
#pragma once

#include <cstddef>
#include <cstdint>

struct strncmp_case {
	const char *a, *b;
	size_t n;
	int want;
};

inline constexpr strncmp_case strncmp_cases[] = {
	{ "abc", "abd", 2, 0 },
	{ "abc", "abd", 3, -1 },
	{ "abd", "abc", 3, 1 },
	{ "a", "b", 1, -1 },
	{ "abc", "abc", 10, 0 },
	{ "ab", "abc", 5, -1 },
	{ "\x80", "a", 1, 1 },
	{ "x", "y", 0, 0 },
	{ "zzz", "a", 3, 1 },
};

// strcmp gives the difference of the first differing bytes, unsigned.
struct strcmp_case {
	const char *a, *b;
	int want;
};

inline constexpr strcmp_case strcmp_cases[] = {
	{ "b", "a", 1 },
	{ "", "a", -97 },
	{ "abc", "abc", 0 },
	{ "\xff", "a", 0xff - 'a' },
	{ "ab", "abz", -'z' },
};

struct strnlen_case {
	const char *s;
	size_t max; // SIZE_MAX: strlen
	size_t want;
};

inline constexpr strnlen_case strnlen_cases[] = {
	{ "", SIZE_MAX, 0 },
	{ "hello", SIZE_MAX, 5 },
	{ "hello", 3, 3 },
	{ "hello", 0, 0 },
	{ "", 9, 0 },
	{ "hi", 9, 2 },
};

struct strtoull_case {
	const char *text;
	unsigned base;
	uint64_t want;
	size_t end;
};

inline constexpr strtoull_case strtoull_cases[] = {
	{ "0x1f", 0, 31, 4 },
	{ "0X1F", 0, 31, 4 },
	{ "0x", 0, 0, 1 }, /* octal: the 0 is a digit, ends at x */
	{ "0xg", 0, 0, 1 },
	{ "0777", 0, 511, 4 },
	{ "0789", 0, 7, 2 },
	{ "12abc", 10, 12, 2 },
	{ "123", 0, 123, 3 },
	{ "0x10", 16, 16, 4 },
	{ "0xz", 16, 0, 2 }, /* prefix skipped unchecked */
	{ "ff", 16, 255, 2 },
	{ "-5", 10, 0, 0 },
	{ " 5", 10, 0, 0 },
	{ "18446744073709551616", 10, 0, 20 }, /* wraps */
	{ "1010", 2, 10, 4 },
	{ "", 0, 0, 0 },
	{ "0x123456789abcdef0", 0, 0x123456789abcdef0ull, 18 }, /* full 64 bits */
};
