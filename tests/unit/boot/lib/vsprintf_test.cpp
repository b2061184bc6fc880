// The formatter against the host C library where both must agree, and a
// separate table of the places where it deliberately differs.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// Taken before the boot headers rename snprintf on the host.
static int (*const libc_snprintf)(char *, size_t, const char *, ...) = std::snprintf;

#include <boot/printf.h>

namespace {

struct result {
	std::string bytes; /* buffer contents up to and including the NUL */
	int ret;
	bool operator==(const result &o) const { return bytes == o.bytes && ret == o.ret; }
};

std::ostream &operator<<(std::ostream &os, const result &r)
{
	os << r.ret << " \"";
	for (unsigned char c : r.bytes)
		if (c >= 0x20 && c < 0x7f)
			os << c;
		else
			os << "\\x" << std::hex << (int)c << std::dec;
	return os << '"';
}

template <typename F>
result run(F f, size_t size)
{
	char buf[256];
	std::fill(buf, buf + sizeof(buf), (char)0x7e);
	int r = f(size ? buf : nullptr, size);
	size_t n = 0;
	if (size) {
		// Contents up to the first NUL that the call stored (it may store
		// NULs inside the text, e.g. %c of 0, so take the written extent).
		size_t written = (size_t)r < size ? (size_t)r + 1 : size;
		n = written;
	}
	return { std::string(buf, n), r };
}

// Formats with both implementations into buffers of several sizes,
// including cut ones, and requires identical bytes and results.
template <typename... A>
void expect_like_libc(const char *fmt, A... args)
{
	for (size_t size : { (size_t)0, (size_t)1, (size_t)2, (size_t)5, (size_t)200 }) {
		result mine = run([&](char *b, size_t s) { return snprintf(b, s, fmt, args...); }, size);
		result ref = run([&](char *b, size_t s) { return libc_snprintf(b, s, fmt, args...); }, size);
		EXPECT_EQ(mine, ref) << "format \"" << fmt << "\" size " << size;
	}
}

TEST(Format, AgreesWithTheCLibrary)
{
	expect_like_libc("%5d", -42);
	expect_like_libc("%05d", -42);
	expect_like_libc("%-5d|", 42);
	expect_like_libc("%+d %+d", 5, -5);
	expect_like_libc("% d % d", 5, -5);
	expect_like_libc("%+u", 5u);
	expect_like_libc("%.3d", 7);
	expect_like_libc("%08.3d", 7);
	expect_like_libc("%.0d|", 0);
	expect_like_libc("%x %X", 255u, 255u);
	expect_like_libc("%#x", 255u);
	expect_like_libc("%#08x", 255u);
	expect_like_libc("%#o %#o", 8u, 0u);
	expect_like_libc("%#.0x|", 0u);
	expect_like_libc("%o", 0777u);
	expect_like_libc("%hhd", 200);
	expect_like_libc("%hhu", 0x1ff);
	expect_like_libc("%hu", 0x12345);
	expect_like_libc("%hd", 0x18000);
	expect_like_libc("%lu", ~0ul);
	expect_like_libc("%llu", ~0ull);
	expect_like_libc("%ld %lld", (long)INT64_MIN, (long long)INT64_MIN);
	expect_like_libc("%d", INT32_MIN);
	expect_like_libc("%i", -1);
	expect_like_libc("%lx %lo", 0xfedcba9876543210ul, 0xfedcba9876543210ul);
	expect_like_libc("%s", "hello");
	expect_like_libc("%.3s", "abcdef");
	expect_like_libc("%5s|%-5s|", "ab", "ab");
	expect_like_libc("%*d|", -4, 7);
	expect_like_libc("%*d|", 4, 7);
	expect_like_libc("%.*s", -1, "abc");
	expect_like_libc("%.*d", 3, 7);
	expect_like_libc("%c%c", 'a', 'b');
	expect_like_libc("%3c|%-3c|", 'a', 'b');
	expect_like_libc("%c", 0);
	expect_like_libc("100%%");
	expect_like_libc("%-08d|", -3);
	expect_like_libc("%+05d", 3);
	expect_like_libc("%-#10x|", 0x1234u);
	expect_like_libc("%#X", 0xabcu);
	expect_like_libc("%20.10d|", -12345);
	expect_like_libc("%x", 0u);
	expect_like_libc("plain text only");
	expect_like_libc("%s=%d, %s=%#lx", "a", 1, "b", 0x10ul);
	expect_like_libc("%010lu", 123456ul);
}

TEST(Format, DecimalDigitsOfEveryMagnitude)
{
	// The decimal path uses 16-bit limbs and base-10000 groups: compare with
	// the C library on the edges of each group and on scattered values.
	std::vector<uint64_t> values = { 0, 1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000,
					 0xffffffffull, 0x100000000ull, 0xffffffffffffull, 0x1000000000000ull,
					 ~0ull, ~0ull - 1, 10000000000000000000ull };
	uint64_t p = 1;
	for (int i = 0; i < 20; i++, p *= 10) {
		values.push_back(p - 1);
		values.push_back(p);
		values.push_back(p + 1);
	}
	for (int b = 0; b < 64; b++)
		values.push_back(1ull << b);
	uint64_t x = 0x9e3779b97f4a7c15ull;
	for (int i = 0; i < 20000; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		values.push_back(x >> (i % 64));
	}
	for (uint64_t v : values) {
		char a[32], b[32];
		int ra = snprintf(a, sizeof(a), "%llu", (unsigned long long)v);
		int rb = libc_snprintf(b, sizeof(b), "%llu", (unsigned long long)v);
		ASSERT_EQ(std::string(a), std::string(b)) << v;
		ASSERT_EQ(ra, rb);
	}
}

struct expected {
	std::string bytes; /* what the buffer holds, NUL included */
	int ret;
};

template <typename... A>
result fmt_to(size_t size, const char *fmt, A... args)
{
	return run([&](char *b, size_t s) { return snprintf(b, s, fmt, args...); }, size);
}

void expect_result(const result &got, const std::string &bytes, int ret, const char *what)
{
	EXPECT_EQ(got, (result{ bytes, ret })) << what;
}

#define S(lit) std::string(lit, sizeof(lit) - 1)

TEST(Format, DeliberateDifferences)
{
	const uint16_t accents[] = { 0x0041, 0x00e9, 0x20ac, 0 };
	const uint16_t pair[] = { 0xd83d, 0xde00, 0 };
	const uint16_t lone_low[] = { 0xdc00, 0 };
	const uint16_t lone_high[] = { 0xd800, 0x0041, 0 };
	const uint16_t e_acute[] = { 0x00e9, 0 };

	// Pointers: 16 digits, no prefix unless '#'.
	expect_result(fmt_to(64, "%p", (void *)0x1234), S("0000000000001234\0"), 16, "%p");
	expect_result(fmt_to(64, "%#p", (void *)0x1234), S("0x0000000000001234\0"), 18, "%#p");
	expect_result(fmt_to(64, "%20p|", (void *)0x1), S("    0000000000000001|\0"), 21, "%20p");
	expect_result(fmt_to(64, "%022p", (void *)0x1), S("0000000000000000000001\0"), 22, "%022p");
	expect_result(fmt_to(64, "%.4p", (void *)0x1), S("0001\0"), 4, "%.4p");
	// The alternate form of a zero keeps its prefix.
	expect_result(fmt_to(64, "%#x", 0u), S("0x0\0"), 3, "%#x 0");
	expect_result(fmt_to(64, "%#05x", 0u), S("0x000\0"), 5, "%#05x 0");
	// NULL strings.
	expect_result(fmt_to(64, "%s", (const char *)nullptr), S("(null)\0"), 6, "%s NULL");
	expect_result(fmt_to(64, "%.3s|", (const char *)nullptr), S("|\0"), 1, "%.3s NULL");
	expect_result(fmt_to(64, "%.6s", (const char *)nullptr), S("(null)\0"), 6, "%.6s NULL");
	// UTF-16 strings become UTF-8; precision and width count UTF-8 bytes.
	expect_result(fmt_to(64, "%ls", accents), S("A\xc3\xa9\xe2\x82\xac\0"), 6, "%ls");
	expect_result(fmt_to(64, "%.3ls", accents), S("A\xc3\xa9\0"), 3, "%.3ls");
	expect_result(fmt_to(64, "%.5ls", accents), S("A\xc3\xa9\0"), 3, "%.5ls");
	expect_result(fmt_to(64, "%.2ls", accents), S("A\0"), 1, "%.2ls");
	expect_result(fmt_to(64, "%8ls|", accents), S("  A\xc3\xa9\xe2\x82\xac|\0"), 9, "%8ls");
	expect_result(fmt_to(64, "%-7ls|", accents), S("A\xc3\xa9\xe2\x82\xac |\0"), 8, "%-7ls");
	expect_result(fmt_to(64, "%ls", pair), S("\xf0\x9f\x98\x80\0"), 4, "%ls pair");
	expect_result(fmt_to(64, "%.3ls|", pair), S("|\0"), 1, "%.3ls pair needs 4");
	expect_result(fmt_to(64, "%ls", lone_low), S("\xef\xbf\xbd\0"), 3, "%ls lone low");
	expect_result(fmt_to(64, "%ls", lone_high), S("\xef\xbf\xbd"
						      "A\0"),
		      4, "%ls lone high");
	expect_result(fmt_to(64, "%lc", 0x20ac), S("\xe2\x82\xac\0"), 3, "%lc");
	expect_result(fmt_to(64, "%.1lc", 0x20ac), S("\xe2\x82\xac\0"), 3, "%lc ignores precision");
	expect_result(fmt_to(64, "%lc|", 0), S("|\0"), 1, "%lc 0");
	expect_result(fmt_to(64, "%lls", "narrow"), S("narrow\0"), 6, "%lls is narrow");
	// A precision of 0 leaves no budget: the string is never read.
	expect_result(fmt_to(64, "%.0ls|", (const uint16_t *)nullptr), S("|\0"), 1, "%.0ls NULL");
	expect_result(fmt_to(64, "%3.*ls|", 0, (const uint16_t *)nullptr), S("   |\0"), 4, "%3.*ls NULL");
	// A cut buffer never ends inside a UTF-8 character.
	expect_result(fmt_to(2, "%ls", e_acute), S("\0\0"), 2, "size 2, 2-byte char");
	expect_result(fmt_to(3, "%ls", e_acute), S("\xc3\xa9\0"), 2, "size 3, fits");
	expect_result(fmt_to(4, "%ls", accents), S("A\xc3\xa9\0"), 6, "size 4");
	expect_result(fmt_to(6, "%ls", accents), S("A\xc3\xa9\0~\0"), 6, "size 6: euro needs 7; byte 4 untouched");
	// Conversions outside the list end the output at their '%'.
	expect_result(fmt_to(64, "abc%zd", (size_t)5), S("abc\0"), 3, "%zd");
	expect_result(fmt_to(64, "abc%"), S("abc\0"), 3, "trailing %");
	expect_result(fmt_to(64, "a%qd b", 1), S("a\0"), 1, "%q");
	expect_result(fmt_to(64, "x%fy", 1.0), S("x\0"), 1, "%f");
	expect_result(fmt_to(64, "%d%n%d", 1, (int *)nullptr, 2), S("1\0"), 1, "%n");
	// Width digits wrap like a plain 32-bit int instead of failing.
	expect_result(fmt_to(64, "%4294967298d", 7), S(" 7\0"), 2, "wrapped width");
}

TEST(Format, SizeEdges)
{
	EXPECT_EQ(snprintf(nullptr, 0, "%s-%d", "abc", 42), 6);
	char one[1] = { 'x' };
	EXPECT_EQ(snprintf(one, 1, "abc"), 3);
	EXPECT_EQ(one[0], '\0');
	char buf[8];
	EXPECT_EQ(snprintf(buf, 8, "%s", "1234567"), 7); /* exactly size - 1 fits */
	EXPECT_EQ(std::string(buf), "1234567");
	EXPECT_EQ(snprintf(buf, 8, "%s", "12345678"), 8); /* one more is cut */
	EXPECT_EQ(std::string(buf), "1234567");
}

int call_vsnprintf_twice(char *a, char *b, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(a, 32, fmt, ap);
	int r = vsnprintf(b, 32, fmt, ap); /* works on a copy: same arguments again */
	va_end(ap);
	return r;
}

TEST(Format, CallersListIsNotAdvanced)
{
	char a[32], b[32];
	EXPECT_EQ(call_vsnprintf_twice(a, b, "%d %s", 12, "xy"), 5);
	EXPECT_EQ(std::string(a), "12 xy");
	EXPECT_EQ(std::string(b), "12 xy");
}

} // namespace
