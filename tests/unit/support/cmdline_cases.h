// Command-line lookups: one table, run against the real-mode setup
// (tests/unit/boot/setup) and the boot stage (tests/unit/boot/lib), which
// build the same scanners each for its own mode.
#pragma once

struct cmdline_value_case {
	const char *cmdline, *option;
	int size; // of the buffer, at most 64
	int rc;
	const char *value;
};

inline constexpr cmdline_value_case cmdline_value_cases[] = {
	{ "console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8" },
	{ "earlyprintk=serial,ttyS1,115200", "earlyprintk", 10, 19, "serial,tt" },
	{ "xconsole=1 console", "console", 64, -1, "" },
	{ "con=1 console", "console", 64, -1, "" }, /* a shorter word is no match */
	{ "console", "console", 64, -1, "" },
	{ "console=", "console", 64, 0, "" },
	{ "a=1 console=abc b=2", "console", 64, 3, "abc" },
	{ "console=abc console=", "console", 64, 0, "" }, /* last one wins, even empty */
	{ "console=abcdef console=x", "console", 64, 1, "x" },
	{ "consolex=1 console=2", "console", 64, 1, "2" },
	{ "console=a=b", "console", 64, 3, "a=b" },
	{ "\tconsole=tab\x01next", "console", 64, 3, "tab" }, /* control bytes separate */
	{ "console=\xa0x", "console", 64, 2, "\xa0x" },       /* 0xa0 belongs to words */
	{ "console=abc", "console", 1, 3, "" },
	{ "x =1 =2", "", 64, 1, "2" }, /* a word of "=" with an empty option */
};

struct cmdline_flag_case {
	const char *cmdline, *option;
	int rc;
};

inline constexpr cmdline_flag_case cmdline_flag_cases[] = {
	{ "quiet nokaslr", "nokaslr", 7 },
	{ "nokas nokaslr", "nokaslr", 7 },
	{ "quiet nokaslrx", "nokaslr", 0 },
	{ "quiet nokaslr=1", "nokaslr", 0 },
	{ "nokaslr", "nokaslr", 1 },
	{ "  nokaslr  nokaslr", "nokaslr", 3 },
	{ "xnokaslr", "nokaslr", 0 },
	{ "mem_encrypt=off mem_encrypt=on", "mem_encrypt=on", 17 },
	{ "quiet\nnokaslr", "nokaslr", 7 },
	{ "quiet", "", 0 },
	{ "", "quiet", 0 },
};
