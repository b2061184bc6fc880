// Command-line scanners and option-string helpers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <boot/bootparam.h>
#include <boot/cmdline.h>
#include <boot/string.h>

#include "cmdline_cases.h"

namespace {

// The scanners read the command line through the global current_boot_params, so the fixture points
// it at its own page and puts the old pointer back afterwards. The page holds only a raw address,
// which is why text keeps the string alive for the whole test.
class Cmdline : public ::testing::Test {
protected:
	boot_params page{};
	boot_params *saved = nullptr;
	std::string text;

	void SetUp() override
	{
		saved = current_boot_params;
		current_boot_params = &page;
	}
	void TearDown() override { current_boot_params = saved; }
	void set(const char *t)
	{
		text = t;
		// The address is taken after the assignment, because assigning to text may move its
		// buffer.
		set_address((uint64_t)(uintptr_t)text.c_str());
	}
	void set_address(uint64_t a)
	{
		page.hdr.cmd_line_ptr = (uint32_t)a;
		page.ext_cmd_line_ptr = (uint32_t)(a >> 32);
	}
};

TEST_F(Cmdline, GetOptionTable)
{
	for (const auto &c : cmdline_value_cases) {
		set(c.cmdline);
		char buf[64];
		// The filler leaves no NUL in the buffer, so the string comparison below passes only if
		// the function terminates the value itself.
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(cmdline_get_option(c.option, buf, c.size), c.rc) << c.cmdline;
		EXPECT_EQ(std::string(buf), c.value) << c.cmdline;
	}
}

TEST_F(Cmdline, GetOptionSizeZeroStoresNothing)
{
	set("console=abc");
	char buf[4] = { 'Z', 'Z', 'Z', 0 };
	// The return value is the full length of "abc" even though nothing fits; a size of 0 also
	// suppresses the terminator.
	EXPECT_EQ(cmdline_get_option("console", buf, 0), 3);
	EXPECT_EQ(std::string(buf), "ZZZ");
}

TEST_F(Cmdline, HasOptionTable)
{
	for (const auto &c : cmdline_flag_cases) {
		set(c.cmdline);
		EXPECT_EQ(cmdline_has_option(c.option), c.rc) << c.cmdline << " / " << c.option;
	}
}

TEST_F(Cmdline, NoCommandLine)
{
	// A missing command line gives -1, distinct from the 0 that cmdline_has_option() returns for
	// an absent option, and leaves the buffer alone.
	set_address(0);
	char buf[8] = "xx";
	EXPECT_EQ(get_cmd_line_address(), 0u);
	EXPECT_EQ(cmdline_has_option("quiet"), -1);
	EXPECT_EQ(cmdline_get_option("console", buf, sizeof(buf)), -1);
	EXPECT_EQ(std::string(buf), "xx");
}

TEST_F(Cmdline, ScanStopsAtTheWindowEnd)
{
	// The window ends 64 KiB after the 16-byte block holding the start; the
	// text continues past it without a NUL inside the window.
	const size_t size = 0x20000;
	// The 16-byte alignment makes area the start of the block that holds area + 8, so the window
	// ends exactly at area + 0x10000.
	char *area = static_cast<char *>(std::aligned_alloc(16, size));
	// Spaces instead of zeros keep a NUL from ending the scan early; only the window limit can
	// stop it.
	for (size_t i = 0; i < size; i++)
		area[i] = ' ';
	area[size - 1] = 0;
	char *start = area + 8;
	char *edge = area + 0x10000;
	memcpy(edge - 6, "opt=abcdef", 10);
	/* "opt=abcdef" straddles the end; the window holds "opt=ab" */
	memcpy(edge + 16, "late", 4);
	// This word lies wholly inside the window and is followed by a space, so it must be found,
	// unlike "late" beyond the edge.
	memcpy(edge - 20, "flag", 4);
	set_address((uint64_t)(uintptr_t)start);

	char buf[16];
	EXPECT_EQ(cmdline_get_option("opt", buf, sizeof(buf)), 2);
	EXPECT_EQ(std::string(buf), "ab");
	EXPECT_EQ(cmdline_has_option("late"), 0);
	// The result is a position counted from 1: 0x10000 - 20 - 8 + 1 = 65509.
	EXPECT_EQ(cmdline_has_option("flag"), (int)(edge - 20 - start) + 1);
	// A word that ends exactly at the window end is not terminated inside it.
	memcpy(edge - 5, " last", 5);
	EXPECT_EQ(cmdline_has_option("last"), 0);
	std::free(area);
}

TEST(OptionStrings, NextArg)
{
	struct {
		const char *in;
		const char *param;
		const char *value; /* nullptr = no value */
		const char *rest;
	} cases[] = {
		{ "param=\"a b\" rest", "param", "a b", "rest" },
		{ "\"quoted word\" next", "quoted word", nullptr, "next" },
		{ "a=1 b=2", "a", "1", "b=2" },
		{ "flag   \t  next", "flag", nullptr, "next" },
		{ "last", "last", nullptr, "" },
		{ "=x y", "=x", nullptr, "y" }, /* '=' at index 0 does not split */
		{ "k==v z", "k", "=v", "z" },
		{ "\"k=v w\" z", "k", "v w", "z" },         /* quoted word, closing quote removed */
		{ "k=a\"b c\"d e", "k", "a\"b c\"d", "e" }, /* quotes inside: kept, space protected */
		{ "k=v\" z", "k", "v\" z", "" },            /* an open quote runs to the end */
		{ "", "", nullptr, "" },
		{ "a\xa0"
		  "b",
		  "a", nullptr, "b" }, /* 0xa0 is white space here */
	};
	for (const auto &c : cases) {
		// next_arg() takes a writable buffer and cuts it into strings in place, so each case works
		// on its own copy.
		std::string buf(c.in);
		buf.push_back('\0');
		// value starts as a non-null dummy, so the nullptr check passes only if next_arg() really
		// stores a null.
		char *param = nullptr, *value = (char *)1;
		char *rest = next_arg(buf.data(), &param, &value);
		EXPECT_EQ(std::string(param), c.param) << c.in;
		if (c.value)
			EXPECT_TRUE(value && std::string(value) == c.value) << c.in << " -> " << (value ? value : "(null)");
		else
			EXPECT_EQ(value, nullptr) << c.in;
		EXPECT_EQ(std::string(rest), c.rest) << c.in;
	}
}

TEST(OptionStrings, SkipSpaces)
{
	// Seven white-space bytes come before the x, 0xa0 among them; the control byte 0x01 below is
	// not one.
	const char *s = " \t\n\v\f\r\xa0x";
	EXPECT_EQ(skip_spaces(s), s + 7);
	const char *t = "\x01x";
	EXPECT_EQ(skip_spaces(t), t);
	const char *e = "  ";
	EXPECT_EQ(skip_spaces(e), e + 2);
}

TEST(OptionStrings, ParseOptionStr)
{
	// An option matches only a whole item between commas. "deb,debug" checks that a shorter item
	// does not end the search, and ",debug" that an empty one does not.
	struct {
		const char *list, *option;
		bool want;
	} cases[] = {
		{ "nochunk,debug", "debug", true },
		{ "debugx", "debug", false },
		{ "a,nochunk,b", "nochunk", true },
		{ "nochunkx", "nochunk", false },
		{ "nochunk", "nochunk", true },
		{ "", "debug", false },
		{ "deb,debug", "debug", true },
		{ "xdebug,debu", "debug", false },
		{ ",debug", "debug", true },
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_option_str(c.list, c.option), c.want) << c.list << " / " << c.option;
}

TEST(OptionStrings, Memparse)
{
	// end is the index of the first character not consumed. In "0x1E" the E is a hex digit, giving
	// 30, not a suffix. "16E" is 16 << 60 = 2^64, which wraps to 0, and "010K" is octal 8 times
	// 1024.
	struct {
		const char *text;
		uint64_t want;
		size_t end;
	} cases[] = {
		{ "64M", 0x4000000, 3 },
		{ "2g", 0x80000000, 2 },
		{ "12x", 12, 2 },
		{ "1k", 1024, 2 },
		{ "1T", 1ull << 40, 2 },
		{ "1p", 1ull << 50, 2 },
		{ "1e", 1ull << 60, 2 },
		{ "0x1E", 30, 4 },
		{ "0x10M", 16ull << 20, 5 },
		{ "16E", 0, 3 }, /* bits shifted out are lost */
		{ "010K", 8 << 10, 4 },
		{ "", 0, 0 },
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(memparse(c.text, &end), c.want) << c.text;
		EXPECT_EQ((size_t)(end - c.text), c.end) << c.text;
	}
	// The end pointer is optional.
	EXPECT_EQ(memparse("4K", nullptr), 4096u);
}

} // namespace
