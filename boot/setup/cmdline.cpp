// Command-line lookups of the setup.  The command line is reached through
// FS as segment (address >> 4) : offset (address & 0xf), and a scan stops
// at offset 0x10000 of that segment, before a segment-limit fault.
#include "boot.h"

// Finds options on the command line with small state machines that read one byte at a time through
// FS, which both scans leave changed. The get and has wrappers take the pointer from boot_params
// and refuse one that is zero or not below 1 MiB, then hand over to the value or bool scan. Words
// are split at any byte up to the space, so control characters separate too, and so would NUL,
// which the scans test for first.
static inline bool cmdline_separator(u8 c)
{
	return c <= ' ';
}

extern "C" {

int cmdline_scan_option_value(u32 cmdline_ptr, const char *option, char *buffer, int bufsize)
{
	u32 cptr;
	u8 c;
	int len = -1;
	const char *opptr = nullptr;
	char *bufptr = buffer;
	enum {
		st_wordstart,
		st_wordcmp,
		st_wordskip,
		st_bufcpy
	} state = st_wordstart;

	if (!cmdline_ptr)
		return -1;

	set_fs(cmdline_ptr >> 4);
	cptr = cmdline_ptr & 0xf;

	while (cptr < 0x10000 && (c = rdfs8(cptr++))) {
		switch (state) {
		case st_wordstart:
			if (cmdline_separator(c))
				break;
			state = st_wordcmp;
			opptr = option;
			/* fall through */
		case st_wordcmp:
			if (c == '=' && !*opptr) {
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
			} else if (cmdline_separator(c)) {
				state = st_wordstart;
			} else if (c != (u8)*opptr++) {
				state = st_wordskip;
			}
			break;
		case st_wordskip:
			if (cmdline_separator(c))
				state = st_wordstart;
			break;
		case st_bufcpy:
			if (cmdline_separator(c)) {
				state = st_wordstart;
			} else {
				if (len < bufsize - 1)
					*bufptr++ = c;
				len++;
			}
			break;
		}
	}

	if (bufsize)
		*bufptr = '\0';
	return len;
}

int cmdline_scan_option_bool(u32 cmdline_ptr, const char *option)
{
	u32 cptr;
	u8 c;
	int pos = 0, wstart = 0;
	const char *opptr = nullptr;
	enum {
		st_wordstart,
		st_wordcmp,
		st_wordskip
	} state = st_wordstart;

	if (!cmdline_ptr)
		return -1;

	set_fs(cmdline_ptr >> 4);
	cptr = cmdline_ptr & 0xf;

	while (cptr < 0x10000) {
		c = rdfs8(cptr++);
		pos++;

		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (cmdline_separator(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = pos;
			/* fall through */
		case st_wordcmp:
			if (!*opptr) {
				if (!c || cmdline_separator(c))
					return wstart;
				state = st_wordskip;
			} else if (!c) {
				return 0;
			} else if (cmdline_separator(c)) {
				state = st_wordstart;
			} else if (c != (u8)*opptr++) {
				state = st_wordskip;
			}
			break;
		case st_wordskip:
			if (!c)
				return 0;
			if (cmdline_separator(c))
				state = st_wordstart;
			break;
		}
	}
	return 0;
}

/* Only hdr.cmd_line_ptr, and only below 1 MiB (never ext_cmd_line_ptr). */
static inline bool setup_cmdline_reachable(u32 ptr)
{
	return ptr && ptr < 0x100000;
}

int cmdline_get_option(const char *option, char *buffer, int bufsize)
{
	u32 ptr = boot_params.hdr.cmd_line_ptr;

	if (!setup_cmdline_reachable(ptr))
		return -1;
	return cmdline_scan_option_value(ptr, option, buffer, bufsize);
}

int cmdline_has_option(const char *option)
{
	u32 ptr = boot_params.hdr.cmd_line_ptr;

	if (!setup_cmdline_reachable(ptr))
		return -1;
	return cmdline_scan_option_bool(ptr, option);
}

} /* extern "C" */
