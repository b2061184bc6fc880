// Kernel command-line scanners (read in place through current_boot_params)
// and option-string helpers for writable copies of the command line.
#pragma once

#include <boot/types.h>
#ifdef BOOT_HOST
#include <boot/host_rename.h>
#endif

/* Bit of char_class_table marking white space for skip_spaces/next_arg. */
#define CHAR_CLASS_SPACE 0x20

#ifdef __cplusplus
extern "C" {
#endif

extern const u8 char_class_table[256];

/* hdr.cmd_line_ptr | ext_cmd_line_ptr << 32 of current_boot_params; 0 = none. */
u64 get_cmd_line_address(void);

/*
 * Value of the last "option=value" word, cut to size-1 bytes and NUL
 * terminated (size > 0); returns the value's full length, -1 when absent or
 * when there is no command line.
 */
int cmdline_scan_option_value(u64 cmdline, const char *option, char *buffer, int size);
int cmdline_get_option(const char *option, char *buffer, int size);

/* 1-based offset of the first word equal to option; 0 none; -1 no command line. */
int cmdline_scan_option_bool(u64 cmdline, const char *option);
int cmdline_has_option(const char *option);

char *skip_spaces(const char *s);
/* Splits the next word of args in place; returns the start of the rest. */
char *next_arg(char *args, char **param, char **value);
/* True when option is a whole item of the comma-separated list. */
bool parse_option_str(const char *list, const char *option);
/* Number with an optional K/M/G/T/P/E suffix (either case). */
u64 memparse(const char *text, char **end);

#ifdef __cplusplus
}
#endif
