// Dynamic-debug sites: a `_ddebug` record in __dyndbg and a 5-byte NOP at
// the site, listed in __jump_table, that the host turns into a jump to the
// print when it enables the site.  Define OSTRI_DYNDBG_FILE (the record's
// file name) before including this header to override __FILE__.
#pragma once
#include <ostri/types.h>

#ifndef OSTRI_DYNDBG_FILE
#define OSTRI_DYNDBG_FILE __FILE__
#endif

struct static_key {
	int enabled;
	int pad;
	union {
		unsigned long type;
		void *entries;
	};
};
static_assert(sizeof(static_key) == 16, "static_key");

struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	unsigned int lineno : 18;
	unsigned int class_id : 6;
	unsigned int flags : 8;
	static_key key;
} __attribute__((aligned(8)));
static_assert(sizeof(_ddebug) == 56, "_ddebug");
static_assert(__builtin_offsetof(_ddebug, key) == 40, "_ddebug key");

#define _DPRINTK_FLAGS_PRINT 0x1
#define _DPRINTK_CLASS_DFLT 63

struct net_device;
extern "C" void __dynamic_netdev_dbg(_ddebug *descriptor, const net_device *dev, const char *fmt, ...);

// The jump entry's key is the static key's address plus 2 (bit 1: the key
// lives in a _ddebug record; bit 0 clear: the branch is off by default).
#define __DDEBUG_SITE(id, line, dev, fmt, ...)                                                                           \
	do {                                                                                                             \
		__label__ l_yes, l_done;                                                                                 \
		static _ddebug id __attribute__((used, section("__dyndbg"), aligned(8))) = {                             \
			OSTRI_MODNAME, __func__, OSTRI_DYNDBG_FILE, fmt, (line), _DPRINTK_CLASS_DFLT, 0, { 0, 0, { 0 } } \
		};                                                                                                       \
		asm goto("1:\t.byte 0x0f,0x1f,0x44,0x00,0x00\n"                                                          \
			 "\t.pushsection __jump_table,\"aw\"\n"                                                          \
			 "\t.balign 8\n"                                                                                 \
			 "\t.long 1b - ., %l[l_yes] - .\n"                                                               \
			 "\t.quad %c0 + 2 - .\n"                                                                         \
			 "\t.popsection"                                                                                 \
			 :                                                                                               \
			 : "i"(&id.key)                                                                                  \
			 :                                                                                               \
			 : l_yes);                                                                                       \
		goto l_done;                                                                                             \
	l_yes:                                                                                                           \
		__dynamic_netdev_dbg(&id, dev, fmt, ##__VA_ARGS__);                                                      \
	l_done:;                                                                                                         \
	} while (0)

// netdev_dbg with the record's line number given explicitly.
#define netdev_dbg_line(line, dev, fmt, ...) \
	__DDEBUG_SITE(__UNIQUE_ID(ddebug), line, dev, fmt, ##__VA_ARGS__)
#define netdev_dbg(dev, fmt, ...) netdev_dbg_line(__LINE__, dev, fmt, ##__VA_ARGS__)
