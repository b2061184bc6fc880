// x86 instruction decoder of the #VC handler: finds the boundaries of one
// instruction (prefixes, opcode, ModRM, SIB, displacement, immediates) from
// generated per-opcode attribute words.
#pragma once

#include "boot/types.h"

// Attribute word layout.
#define INAT_PFX_MASK 0x1fu // prefix id
#define INAT_PFX_OPNDSZ 1   // 0x66
#define INAT_PFX_REPE 2     // 0xF3
#define INAT_PFX_REPNE 3    // 0xF2
#define INAT_PFX_LOCK 4     // 0xF0
#define INAT_PFX_CS 5
#define INAT_PFX_DS 6
#define INAT_PFX_ES 7
#define INAT_PFX_FS 8
#define INAT_PFX_GS 9
#define INAT_PFX_SS 10
#define INAT_PFX_ADDRSZ 11 // 0x67
#define INAT_PFX_REX 12    // 0x40-0x4F
#define INAT_PFX_VEX2 13   // 0xC5
#define INAT_PFX_VEX3 14   // 0xC4
#define INAT_PFX_EVEX 15   // 0x62
#define INAT_PFX_REX2 16   // 0xD5

#define INAT_ESC_SHIFT 5
#define INAT_ESC_MASK (3u << INAT_ESC_SHIFT)
#define INAT_GRP_SHIFT 7
#define INAT_GRP_MASK (31u << INAT_GRP_SHIFT)
#define INAT_IMM_SHIFT 12
#define INAT_IMM_MASK (7u << INAT_IMM_SHIFT)
#define INAT_IMM_BYTE 1
#define INAT_IMM_WORD 2
#define INAT_IMM_DWORD 3
#define INAT_IMM_QWORD 4
#define INAT_IMM_PTR 5
#define INAT_IMM_VWORD32 6
#define INAT_IMM_VWORD 7
#define INAT_MODRM (1u << 15)
#define INAT_FORCE64 (1u << 16)
#define INAT_SCNDIMM (1u << 17)
#define INAT_MOFFSET (1u << 18)
#define INAT_VARIANT (1u << 19)
#define INAT_VEXOK (1u << 20)
#define INAT_VEXONLY (1u << 21)
#define INAT_EVEXONLY (1u << 22)
#define INAT_NO_REX2 (1u << 23)
#define INAT_EVEX_SCALABLE (1u << 25)

#define INAT_ESCAPE_MAX 3
#define INAT_LSTPFX_MAX 3
#define INAT_GROUP_MAX 31
#define INAT_AVX_MAP_MAX 31

#define INSN_MAX_LENGTH 15
#define INSN_ENODATA (-61)
#define INSN_EINVAL (-22)

typedef u32 insn_attr_t;

struct insn_field {
	union {
		s32 value;
		u8 bytes[4];
	};
	u8 got;
	u8 nbytes;
};

struct insn {
	struct insn_field prefixes;
	struct insn_field rex_prefix;
	struct insn_field vex_prefix;
	struct insn_field opcode;
	struct insn_field modrm;
	struct insn_field sib;
	struct insn_field displacement;
	union {
		struct insn_field immediate;
		struct insn_field moffset1;
		struct insn_field immediate1;
	};
	union {
		struct insn_field moffset2;
		struct insn_field immediate2;
	};
	int emulate_prefix_size;
	insn_attr_t attr;
	u8 opnd_bytes;
	u8 addr_bytes;
	u8 length;
	u8 x86_64;
	const u8 *kaddr;
	const u8 *end_kaddr;
	const u8 *next_byte;
};

enum insn_mode {
	INSN_MODE_32 = 0,
	INSN_MODE_64 = 1,
	INSN_MODE_KERN = 2,
};

#ifdef __cplusplus
extern "C" {
#endif

// Generated constant data (see tools/gen-insn-tables).
extern const insn_attr_t opcode_attr_primary[256];

// Filled once at run time by inat_init_tables(); null = no table.  They are
// not initialised statically because the boot stage is never relocated.
extern const insn_attr_t *opcode_attr_escape_index[INAT_ESCAPE_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *opcode_attr_group_index[INAT_GROUP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *opcode_attr_avx_index[INAT_AVX_MAP_MAX + 1][INAT_LSTPFX_MAX + 1];

// Points the three index arrays at the generated tables; must run (from the
// GHCB early set-up) before the first decode.
void inat_init_tables(void);

insn_attr_t inat_get_opcode_attribute(u8 opcode);
int inat_get_last_prefix_id(u8 last_pfx);
insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_pp);

void insn_init(struct insn *insn, const void *buf, int buf_len, int x86_64);
int insn_decode(struct insn *insn, const void *buf, int buf_len, enum insn_mode mode);
int insn_get_prefixes(struct insn *insn);
int insn_get_opcode(struct insn *insn);
int insn_get_modrm(struct insn *insn);
int insn_get_sib(struct insn *insn);
int insn_get_displacement(struct insn *insn);
int insn_get_immediate(struct insn *insn);
int insn_get_length(struct insn *insn);
bool insn_rip_relative(struct insn *insn);

#ifdef __cplusplus
}
#endif
