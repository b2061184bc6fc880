// Command-line scanners (read in place, before the heap exists) and helpers
// for splitting a writable copy of the command line.  The scanners are
// compiled into the 16-bit setup too, which reads the command line through
// FS and builds nothing else of this file.
#ifdef BOOT_SETUP
#include "../setup/cmdline.h"
#include "../setup/segment.h"
#include <arch/x86/realmode.h>
#else
#include <boot/memory_ranges.h>
#include <boot/cmdline.h>
#include <boot/bootparam.h>
#include <boot/string.h>
#endif

namespace {

// The scanners never read beyond 64 KiB from the 16-byte block that holds
// the start of the command line: in the setup, offset 0x10000 of the
// segment (address >> 4) that FS is set to, before a segment-limit fault.
#ifdef BOOT_SETUP
typedef u32 scan_addr;
struct scan_text {
	u32 offset;
	u8 operator[](u32 i) const { return rdfs8(offset + i); }
};
inline scan_text scan_open(u32 cmdline)
{
	set_fs((u16)(cmdline >> 4));
	return { cmdline & 0xf };
}
#else
typedef u64 scan_addr;
typedef const u8 *scan_text;
inline scan_text scan_open(u64 cmdline) { return (const u8 *)(uintptr_t)cmdline; }
#endif

inline scan_addr scan_window(scan_addr cmdline)
{
	return 0x10000 - (cmdline & 0xf);
}

inline bool is_separator(u8 c) { return c <= ' '; }

#ifndef BOOT_SETUP
inline bool is_space(u8 c)
{
	return char_class_table[c] & CHAR_CLASS_SPACE;
}
#endif

} // namespace

extern "C" {

#ifdef BOOT_SETUP
// Only hdr.cmd_line_ptr, and only below 1 MiB (never ext_cmd_line_ptr).
static u32 get_cmd_line_address(void)
{
	u32 ptr = boot_params.hdr.cmd_line_ptr;
	return ptr < 0x100000 ? ptr : 0;
}
#else

#define S CHAR_CLASS_SPACE
// clang-format off
const u8 char_class_table[256] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, S, S, S, S, S, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	S, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	S, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on
#undef S

u64 get_cmd_line_address(void)
{
	if (!current_boot_params)
		return 0;
#ifdef BOOT_HOST
	// Host tests hand in host pointers that no e820 table of theirs names.
	return boot_params_cmd_line_addr(current_boot_params);
#else
	// A pointer outside memory counts as no command line until the
	// consoles are up and it can be reported.
	return usable_cmd_line_address(current_boot_params);
#endif
}
#endif

int cmdline_scan_option_value(scan_addr cmdline, const char *option, char *buffer, int size)
{
	enum {
		WORD_START,
		COMPARE,
		SKIP,
		COPY
	} state = WORD_START;
	const char *opt = option;
	int length = -1;
	int stored = 0;

	if (!cmdline)
		return -1;

	scan_text text = scan_open(cmdline);
	scan_addr limit = scan_window(cmdline);
	for (scan_addr i = 0; i < limit; i++) {
		u8 c = text[i];
		if (!c)
			break;
		switch (state) {
		case WORD_START:
			if (is_separator(c))
				break;
			opt = option;
			state = COMPARE;
			[[fallthrough]];
		case COMPARE:
			if (!*opt && c == '=') {
				state = COPY;
				length = 0;
				stored = 0;
			} else if (is_separator(c)) {
				state = WORD_START;
			} else if (*opt && c == (u8)*opt) {
				opt++;
			} else {
				state = SKIP;
			}
			break;
		case SKIP:
			if (is_separator(c))
				state = WORD_START;
			break;
		case COPY:
			if (is_separator(c)) {
				state = WORD_START;
				break;
			}
			if (stored < size - 1)
				buffer[stored++] = (char)c;
			length++;
			break;
		}
	}
	if (size > 0)
		buffer[stored] = '\0';
	return length;
}

int cmdline_get_option(const char *option, char *buffer, int size)
{
	return cmdline_scan_option_value(get_cmd_line_address(), option, buffer, size);
}

int cmdline_scan_option_bool(scan_addr cmdline, const char *option)
{
	enum {
		WORD_START,
		COMPARE,
		SKIP
	} state = WORD_START;
	const char *opt = option;
	int word_pos = 0;

	if (!cmdline)
		return -1;

	scan_text text = scan_open(cmdline);
	scan_addr limit = scan_window(cmdline);
	for (scan_addr i = 0; i < limit; i++) {
		u8 c = text[i];
		switch (state) {
		case WORD_START:
			if (!c)
				return 0;
			if (is_separator(c))
				break;
			word_pos = (int)i + 1;
			opt = option;
			if (*opt && c == (u8)*opt) {
				opt++;
				state = COMPARE;
			} else {
				state = SKIP;
			}
			break;
		case COMPARE:
			if (!*opt) {
				if (is_separator(c)) /* includes the terminating NUL */
					return word_pos;
				state = SKIP;
			} else if (!c) {
				return 0;
			} else if (is_separator(c)) {
				state = WORD_START;
			} else if (c == (u8)*opt) {
				opt++;
			} else {
				state = SKIP;
			}
			break;
		case SKIP:
			if (!c)
				return 0;
			if (is_separator(c))
				state = WORD_START;
			break;
		}
	}
	return 0;
}

int cmdline_has_option(const char *option)
{
	return cmdline_scan_option_bool(get_cmd_line_address(), option);
}

#ifndef BOOT_SETUP
char *skip_spaces(const char *s)
{
	while (is_space((u8)*s))
		s++;
	return (char *)s;
}

char *next_arg(char *args, char **param, char **value)
{
	size_t i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (is_space((u8)args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=' && i > 0)
			equals = i;
		else if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*value = nullptr;
	} else {
		args[equals] = '\0';
		*value = args + equals + 1;
		if (**value == '"') {
			(*value)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next;
	if (args[i]) {
		args[i] = '\0';
		next = args + i + 1;
	} else {
		next = args + i;
	}
	return skip_spaces(next);
}

bool parse_option_str(const char *list, const char *option)
{
	size_t len = strlen(option);

	while (*list) {
		if (!strncmp(list, option, len) && (list[len] == ',' || list[len] == '\0'))
			return true;
		while (*list && *list != ',')
			list++;
		if (*list == ',')
			list++;
	}
	return false;
}

u64 memparse(const char *text, char **end)
{
	char *p;
	u64 value = simple_strtoull(text, &p, 0);
	int shift = 0;

	switch (*p) {
	case 'E':
	case 'e': shift = 60; break;
	case 'P':
	case 'p': shift = 50; break;
	case 'T':
	case 't': shift = 40; break;
	case 'G':
	case 'g': shift = 30; break;
	case 'M':
	case 'm': shift = 20; break;
	case 'K':
	case 'k': shift = 10; break;
	}
	if (shift) {
		value <<= shift;
		p++;
	}
	if (end)
		*end = p;
	return value;
}
#endif

} // extern "C"
