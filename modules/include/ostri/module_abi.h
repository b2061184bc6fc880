// Records of the module container that the host's loader reads.  Both the
// build tools and the host use these definitions so a layout change shows up
// on both sides at once.
#pragma once
#include <ostri/types.h>

#define MODULE_NAME_LEN 56
#define MODULE_RECORD_SIZE 1280
#define MODULE_RECORD_NAME 0x18
#define MODULE_RECORD_INIT 0x138
#define MODULE_RECORD_EXIT 0x498

#define MODULE_SIG_MARKER "~Module signature appended~\n"
#define MODULE_SIG_MARKER_LEN 28
#define PKEY_ID_PKCS7 2

#define VERMAGIC_STRING "6.11.0-1-tamsu-unofficial SMP preempt mod_unload modversions "

struct kernel_symbol {
	s32 value_offset;
	s32 name_offset;
	s32 namespace_offset;
};
static_assert(sizeof(kernel_symbol) == 12, "kernel_symbol");

struct modversion_info {
	u64 crc;
	char name[64 - sizeof(u64)];
};
static_assert(sizeof(modversion_info) == 64, "modversion_info");

struct module;
struct kernel_param;

struct kernel_param_ops {
	u32 flags;
	int (*set)(const char *val, const kernel_param *kp);
	int (*get)(char *buffer, const kernel_param *kp);
	void (*free)(void *arg);
};

struct kernel_param {
	const char *name;
	module *mod;
	const kernel_param_ops *ops;
	u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
	};
};
static_assert(sizeof(kernel_param) == 40, "kernel_param");
static_assert(__builtin_offsetof(kernel_param, perm) == 24, "kernel_param perm");
static_assert(__builtin_offsetof(kernel_param, arg) == 32, "kernel_param arg");

// Appended to the signed file, right before the marker.
struct module_signature {
	u8 algo;
	u8 hash;
	u8 id_type;
	u8 signer_len;
	u8 key_id_len;
	u8 pad[3];
	u32 sig_len; // big endian
};
static_assert(sizeof(module_signature) == 12, "module_signature");

// Patch-site records.
struct static_call_site {
	s32 addr;
	s32 key;
};

struct alt_instr {
	s32 instr_offset;
	s32 repl_offset;
	u32 ft_flags;
	u8 instrlen;
	u8 replacementlen;
} __attribute__((packed));
static_assert(sizeof(alt_instr) == 14, "alt_instr");

struct jump_entry {
	s32 code;
	s32 target;
	s64 key;
};
static_assert(sizeof(jump_entry) == 16, "jump_entry");
