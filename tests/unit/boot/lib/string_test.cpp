// Memory, string and number-parsing functions, including where their results
// deliberately differ from ISO C.  The boot headers rename the C names to
// boot_* on the host, so every call below reaches the boot-stage code.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_console.h"
#include "string_cases.h"

#include <boot/string.h>

namespace {

std::string bytes(const uint8_t *p, size_t n) { return std::string((const char *)p, n); }

TEST(Memory, MemmoveMatchesReferenceForAllOverlaps)
{
	// Every (dest, src, n) inside a 40-byte area, against a reference copy
	// through a temporary.
	for (int n = 0; n <= 20; n++)
		for (int s = 0; s + n <= 40; s++)
			for (int d = 0; d + n <= 40; d++) {
				uint8_t buf[40], ref[40], tmp[40];
				for (int i = 0; i < 40; i++)
					buf[i] = ref[i] = (uint8_t)(i + 1);
				for (int i = 0; i < n; i++)
					tmp[i] = ref[s + i];
				for (int i = 0; i < n; i++)
					ref[d + i] = tmp[i];
				EXPECT_EQ(memmove(buf + d, buf + s, n), buf + d);
				ASSERT_EQ(bytes(buf, 40), bytes(ref, 40)) << "d=" << d << " s=" << s << " n=" << n;
			}
}

// Sizes on both sides of the switch from the word loop to the string
// instructions, every tail length, and destinations and sources at every
// offset within a word, including overlaps closer than one word.
std::vector<size_t> copy_sizes()
{
	std::vector<size_t> sizes;
	for (size_t n = 0; n <= 67; n++)
		sizes.push_back(n);
	for (size_t n = 248; n <= 263; n++)
		sizes.push_back(n);
	for (size_t n : { 1024, 1029, 4095, 65536 + 3 })
		sizes.push_back(n);
	return sizes;
}

// A pattern that differs at every byte within a word and every word.
void fill_pattern(std::vector<uint8_t> &buf)
{
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = (uint8_t)(i * 7 + (i >> 8) + 1);
}

TEST(Memory, CopiesMatchByteLoopAtEverySizeAndAlignment)
{
	const int offsets[] = { 0, 1, 3, 7, 8, 13 };
	for (size_t n : copy_sizes())
		for (int d : offsets)
			for (int s : offsets) {
				// Separate areas: memcpy and memmove against a byte loop.
				std::vector<uint8_t> src(n + 16), dst(n + 32), want(n + 32);
				fill_pattern(src);
				for (size_t i = 0; i < dst.size(); i++)
					dst[i] = want[i] = (uint8_t)~i;
				for (size_t i = 0; i < n; i++)
					want[d + i] = src[s + i];
				std::vector<uint8_t> dst2 = dst;
				EXPECT_EQ(memcpy(dst.data() + d, src.data() + s, n), dst.data() + d);
				ASSERT_EQ(dst, want) << "memcpy n=" << n << " d=" << d << " s=" << s;
				EXPECT_EQ(memmove(dst2.data() + d, src.data() + s, n), dst2.data() + d);
				ASSERT_EQ(dst2, want) << "memmove n=" << n << " d=" << d << " s=" << s;
			}
}

class MemmoveOverlap : public ConsoleFixture {};

TEST_F(MemmoveOverlap, EveryDistanceAtEverySizeMatchesCopyThroughTemporary)
{
	// Destination below the source by 1..9 bytes (forward copy, memcpy
	// silent) and above it (backward copy; memcpy warns when the areas
	// overlap), at two word alignments.
	use_serial(0x3f8);
	std::string warnings;
	for (size_t n : copy_sizes())
		for (int base : { 0, 5 })
			for (int k = -9; k <= 9; k++) {
				if (k == 0)
					continue;
				std::vector<uint8_t> buf(n + 32), want(n + 32);
				fill_pattern(buf);
				want = buf;
				const size_t s = 10 + base, d = s + k;
				std::vector<uint8_t> tmp(want.begin() + s, want.begin() + s + n);
				std::copy(tmp.begin(), tmp.end(), want.begin() + d);
				std::vector<uint8_t> buf2 = buf;
				EXPECT_EQ(memmove(buf.data() + d, buf.data() + s, n), buf.data() + d);
				ASSERT_EQ(buf, want) << "memmove n=" << n << " k=" << k << " base=" << base;
				EXPECT_EQ(memcpy(buf2.data() + d, buf2.data() + s, n), buf2.data() + d);
				ASSERT_EQ(buf2, want) << "memcpy n=" << n << " k=" << k << " base=" << base;
				if (k > 0 && (size_t)k < n)
					warnings += "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";
			}
	EXPECT_EQ(bus.uarts[0].tx, warnings);
}

TEST(Memory, MemsetMatchesByteLoopAtEverySizeAndAlignment)
{
	for (size_t n : copy_sizes())
		for (int d : { 0, 1, 3, 7, 8, 13 })
			for (int c : { 0, 0xa5, 0x1ff, -1 }) {
				std::vector<uint8_t> buf(n + 32), want;
				fill_pattern(buf);
				want = buf;
				for (size_t i = 0; i < n; i++)
					want[d + i] = (uint8_t)c;
				EXPECT_EQ(memset(buf.data() + d, c, n), buf.data() + d);
				ASSERT_EQ(buf, want) << "n=" << n << " d=" << d << " c=" << c;
			}
}

TEST(Memory, MemsetStoresLowByte)
{
	uint8_t buf[19];
	for (auto &b : buf)
		b = 0xaa;
	EXPECT_EQ(memset(buf + 1, 0x1234, 17), buf + 1);
	EXPECT_EQ(buf[0], 0xaa);
	for (int i = 1; i < 18; i++)
		EXPECT_EQ(buf[i], 0x34);
	EXPECT_EQ(buf[18], 0xaa);
}

TEST(Memory, MemcmpIsEqualityNotOrdering)
{
	uint8_t a[16], b[16];
	for (int i = 0; i < 16; i++)
		a[i] = b[i] = (uint8_t)i;
	EXPECT_EQ(memcmp(a, b, 16), 0);
	EXPECT_EQ(memcmp(a, b, 0), 0);
	b[15] = 0xff; /* b greater */
	EXPECT_EQ(memcmp(a, b, 16), 1);
	EXPECT_EQ(memcmp(b, a, 16), 1);
	EXPECT_EQ(memcmp(a, b, 15), 0);
}

class MemcpyOverlap : public ConsoleFixture {};

TEST_F(MemcpyOverlap, ForwardUnsafeOverlapWarnsAndMoves)
{
	use_serial(0x3f8);
	uint8_t buf[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	EXPECT_EQ(memcpy(buf + 1, buf, 4), buf + 1);
	EXPECT_EQ(bytes(buf, 8), bytes((const uint8_t *)"\x01\x01\x02\x03\x04\x06\x07\x08", 8));
	EXPECT_EQ(bus.uarts[0].tx, "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(MemcpyOverlap, SafeDirectionsAreSilent)
{
	use_serial(0x3f8);
	uint8_t buf[24];
	for (int i = 0; i < 24; i++)
		buf[i] = (uint8_t)i;
	memcpy(buf, buf + 1, 20); /* dest below src: forward copy is safe */
	for (int i = 0; i < 20; i++)
		EXPECT_EQ(buf[i], i + 1);
	uint8_t other[24];
	memcpy(other, buf, 24);
	memcpy(buf + 4, buf + 4, 8); /* dest == src */
	EXPECT_EQ(bytes(other, 24), bytes(buf, 24));
	EXPECT_EQ(bus.uarts[0].tx, "");
}

TEST(Strings, CompareResults)
{
	for (const auto &c : strncmp_cases)
		EXPECT_EQ(strncmp(c.a, c.b, c.n), c.want) << c.a << " " << c.b << " " << c.n;
	for (const auto &c : strcmp_cases)
		EXPECT_EQ(strcmp(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Strings, LengthsAndSearch)
{
	for (const auto &c : strnlen_cases)
		EXPECT_EQ(c.max == SIZE_MAX ? strlen(c.s) : strnlen(c.s, c.max), c.want) << c.s << " " << c.max;

	const char *h = "nokaslr quiet kaslr";
	EXPECT_EQ(strstr(h, ""), h);
	EXPECT_EQ(strstr(h, "kaslr"), h + 2);
	EXPECT_EQ(strstr(h, "kaslr q"), h + 2);
	EXPECT_EQ(strstr(h, "r"), h + 6);
	EXPECT_EQ(strstr(h, "kaslr!"), nullptr);
	EXPECT_EQ(strstr("ab", "abc"), nullptr);
	EXPECT_EQ(strstr(h, h), h);

	const char *s = "a,b";
	EXPECT_EQ(strchr(s, ','), s + 1);
	EXPECT_EQ(strchr(s, 0), s + 3);
	EXPECT_EQ(strchr(s, 'z'), nullptr);
	const char *hi = "\xe9x";
	EXPECT_EQ(strchr(hi, 0xe9), hi);
}

TEST(Numbers, SimpleStrtoull)
{
	for (const auto &c : strtoull_cases) {
		char *end = nullptr;
		EXPECT_EQ(simple_strtoull(c.text, &end, c.base), c.want) << c.text;
		EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
	}
	EXPECT_EQ(simple_strtoull("42", nullptr, 0), 42u);
}

TEST(Numbers, Kstrtoull)
{
	struct {
		const char *text;
		unsigned base;
		int rc;
		uint64_t want;
	} cases[] = {
		{ "42\n", 0, 0, 42 },
		{ "42", 10, 0, 42 },
		{ "+7", 0, 0, 7 },
		{ "-7", 0, -22, 0 },
		{ "42x", 0, -22, 0 },
		{ "", 0, -22, 0 },
		{ "\n", 0, -22, 0 },
		{ "42\n\n", 0, -22, 0 },
		{ "++7", 0, -22, 0 },
		{ "0x1f", 0, 0, 31 },
		{ "0x1f", 16, 0, 31 },
		{ "1f", 16, 0, 31 },
		{ "0x", 16, -22, 0 },
		{ "010", 0, 0, 8 },
		{ "18446744073709551615", 10, 0, ~0ull },
		{ "18446744073709551616", 10, -34, 0 },
		{ "18446744073709551616x", 10, -34, 0 }, /* overflow wins over junk */
		{ "0xffffffffffffffff", 0, 0, ~0ull },
		{ "0x10000000000000000", 0, -34, 0 },
		{ "99999999999999999999", 10, -34, 0 },
	};
	for (const auto &c : cases) {
		uint64_t v = 0x5555;
		EXPECT_EQ(_kstrtoull(c.text, c.base, &v), c.rc) << c.text;
		EXPECT_EQ(v, c.rc ? 0x5555u : c.want) << c.text; /* untouched on failure */
		uint64_t w = 0x5555;
		EXPECT_EQ(kstrtoull(c.text, c.base, &w), c.rc) << c.text;
	}
}

} // namespace
