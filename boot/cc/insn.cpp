// Table-driven x86 instruction length decoder for the #VC handler.  Each
// stage decodes one field, runs the stage before it first and is a no-op once
// its field is marked got, so callers may ask for any field directly.
#include "boot/insn.h"

// The first index is the id held in an attribute and the second is the last-prefix id, with column
// 0 for no prefix. A null slot means there is no table, and the lookups below test for it.
const insn_attr_t *opcode_attr_escape_index[INAT_ESCAPE_MAX + 1][INAT_LSTPFX_MAX + 1];
const insn_attr_t *opcode_attr_group_index[INAT_GROUP_MAX + 1][INAT_LSTPFX_MAX + 1];
const insn_attr_t *opcode_attr_avx_index[INAT_AVX_MAP_MAX + 1][INAT_LSTPFX_MAX + 1];

static inline int inat_prefix_id(insn_attr_t attr)
{
	return attr & INAT_PFX_MASK;
}

static inline int inat_escape_id(insn_attr_t attr)
{
	return (attr & INAT_ESC_MASK) >> INAT_ESC_SHIFT;
}

static inline int inat_group_id(insn_attr_t attr)
{
	return (attr & INAT_GRP_MASK) >> INAT_GRP_SHIFT;
}

extern "C" insn_attr_t inat_get_opcode_attribute(u8 opcode)
{
	return opcode_attr_primary[opcode];
}

extern "C" int inat_get_last_prefix_id(u8 last_pfx)
{
	int id = inat_prefix_id(opcode_attr_primary[last_pfx]);
	// Prefixes outside this range, such as segment overrides, don't select an opcode variant and
	// count as no prefix.
	return (id >= INAT_PFX_OPNDSZ && id <= INAT_PFX_REPNE) ? id : 0;
}

extern "C" insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr)
{
	int e = inat_escape_id(esc_attr);
	const insn_attr_t *table = opcode_attr_escape_index[e][0];
	if (!table)
		return 0;
	insn_attr_t attr = table[opcode];
	// The table for the prefix is consulted only if the plain entry is marked as having variants;
	// otherwise the prefix doesn't change the attributes.
	if ((attr & INAT_VARIANT) && lpfx_id) {
		table = opcode_attr_escape_index[e][lpfx_id & INAT_LSTPFX_MAX];
		if (!table)
			return 0;
		attr = table[opcode];
	}
	return attr;
}

extern "C" insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int g = inat_group_id(grp_attr);
	// The opcode's own attributes are kept without the group id and merged into the group entry,
	// so flags set on the opcode still apply.
	insn_attr_t common = grp_attr & ~INAT_GRP_MASK;
	const insn_attr_t *table = opcode_attr_group_index[g][0];
	if (!table)
		return common;
	// The reg field of ModRM picks the group member: 0xd8 gives (0xd8 >> 3) & 7 = 3.
	insn_attr_t attr = table[(modrm >> 3) & 7];
	if ((attr & INAT_VARIANT) && lpfx_id) {
		table = opcode_attr_group_index[g][lpfx_id & INAT_LSTPFX_MAX];
		if (!table)
			return common;
		attr = table[(modrm >> 3) & 7];
	}
	return attr | common;
}

extern "C" insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_pp)
{
	// vex_m comes straight from instruction bytes and can be as high as 31 for a three-byte VEX,
	// so it must be checked before it is used as an index.
	if (vex_m > INAT_AVX_MAP_MAX || vex_pp > INAT_LSTPFX_MAX)
		return 0;
	const insn_attr_t *table = opcode_attr_avx_index[vex_m][0];
	if (!table)
		return 0;
	insn_attr_t attr = table[opcode];
	// For a group opcode the prefix variant is chosen later, by the group lookup in
	// insn_get_modrm.
	if (inat_group_id(attr) || !vex_pp)
		return attr;
	table = opcode_attr_avx_index[vex_m][vex_pp];
	if (!table)
		return 0;
	return table[opcode];
}

// Reading rule: n bytes at next_byte must lie inside the usable buffer.
static inline bool insn_can_read(const struct insn *insn, long n)
{
	// Comparing the remaining length avoids forming a pointer past the buffer. A request for zero
	// bytes passes even at the very end.
	return insn->end_kaddr - insn->next_byte >= n;
}

static inline u8 peek(const struct insn *insn, int off)
{
	return insn->next_byte[off];
}

static inline s32 get_s8(struct insn *insn)
{
	// The get_ helpers don't check the buffer; callers must have passed insn_can_read first. The
	// byte 0xf0 reads as -16.
	s32 v = (s8)insn->next_byte[0];
	insn->next_byte += 1;
	return v;
}

static inline s32 get_s16(struct insn *insn)
{
	const u8 *p = insn->next_byte;
	s32 v = (s16)(u16)(p[0] | (p[1] << 8));
	insn->next_byte += 2;
	return v;
}

static inline s32 get_s32(struct insn *insn)
{
	const u8 *p = insn->next_byte;
	// Each byte is widened to u32 first, because shifting a promoted int left by 24 could run into
	// its sign bit.
	u32 v = (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
	insn->next_byte += 4;
	return (s32)v;
}

static inline bool insn_is_evex(const struct insn *insn)
{
	return insn->vex_prefix.nbytes == 4;
}

// pp of a VEX/EVEX prefix: second byte of VEX2, third byte otherwise.
static inline u8 insn_vex_pp(const struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return insn->vex_prefix.bytes[1] & 3;
	return insn->vex_prefix.bytes[2] & 3;
}

static inline int insn_last_prefix_id(const struct insn *insn)
{
	return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
}

extern "C" void insn_init(struct insn *insn, const void *buf, int buf_len, int x86_64)
{
	// Capping the length means a run of prefixes ends in INSN_ENODATA instead of decoding an
	// overlong instruction.
	if (buf_len > INSN_MAX_LENGTH)
		buf_len = INSN_MAX_LENGTH;
	// Zeroing clears the got flags and the length, which is what makes the stages run again for a
	// reused struct.
	__builtin_memset(insn, 0, sizeof(*insn));
	insn->kaddr = (const u8 *)buf;
	insn->next_byte = (const u8 *)buf;
	insn->end_kaddr = (const u8 *)buf + buf_len;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

static bool is_emulate_prefix(const struct insn *insn)
{
	static const char xen[] = "xen";
	static const char zoh[] = "zoh";
	if (!insn_can_read(insn, 5) || peek(insn, 0) != 0x0f || peek(insn, 1) != 0x0b)
		return false;
	const char *names[2] = { xen, zoh };
	for (const char *n : names) {
		if (peek(insn, 2) == (u8)n[0] && peek(insn, 3) == (u8)n[1] && peek(insn, 4) == (u8)n[2])
			return true;
	}
	return false;
}

extern "C" int insn_get_prefixes(struct insn *insn)
{
	struct insn_field *prefixes = &insn->prefixes;
	if (prefixes->got)
		return 0;

	if (is_emulate_prefix(insn)) {
		insn->emulate_prefix_size = 5;
		// kaddr stays at the marker, so these five bytes are part of the final length.
		insn->next_byte += 5;
	}
	if (!insn_can_read(insn, 1))
		return INSN_ENODATA;

	int nrec = 0;
	u8 last = 0;
	for (;;) {
		u8 b = peek(insn, 0);
		int id = inat_prefix_id(inat_get_opcode_attribute(b));
		// Stops at the first byte that isn't a legacy prefix; REX, VEX and EVEX are dealt with
		// after the loop.
		if (id < INAT_PFX_OPNDSZ || id > INAT_PFX_ADDRSZ)
			break;
		// A repeated prefix is counted and skipped but recorded once, so 66 66 switches the
		// operand size once rather than back again.
		bool seen = false;
		for (int i = 0; i < nrec; i++) {
			if (prefixes->bytes[i] == b)
				seen = true;
		}
		if (!seen) {
			// There are four slots. A fifth distinct prefix ends the scan and is left for the
			// steps below to interpret.
			if (nrec == 4)
				break;
			prefixes->bytes[nrec++] = b;
			if (id == INAT_PFX_ADDRSZ) {
				// The XOR toggles between two sizes: 8 ^ 12 is 4, and in 32-bit mode 4 ^ 6 is 2.
				if (insn->x86_64)
					insn->addr_bytes ^= 8 ^ 4;
				else
					insn->addr_bytes ^= 4 ^ 2;
			} else if (id == INAT_PFX_OPNDSZ) {
				insn->opnd_bytes ^= 4 ^ 2;
			}
		}
		prefixes->nbytes++;
		last = b;
		insn->next_byte++;
		if (!insn_can_read(insn, 1))
			return INSN_ENODATA;
	}

	// bytes[3] names the last prefix; a prefix it displaces takes its slot.
	if (last && last != prefixes->bytes[3]) {
		// Slot 3 is occupied only when four distinct prefixes were found. With 66 f2 2e 67 f2 the
		// last one is f2, so it swaps with 67 and the slots become 66 67 2e f2.
		if (prefixes->bytes[3]) {
			for (int i = 0; i < 4; i++) {
				if (prefixes->bytes[i] == last)
					prefixes->bytes[i] = prefixes->bytes[3];
			}
		}
		prefixes->bytes[3] = last;
	}

	// Outside 64-bit mode the REX bytes are ordinary opcodes, so they are looked for only here.
	if (insn->x86_64) {
		if (!insn_can_read(insn, 1))
			return INSN_ENODATA;
		u8 b = peek(insn, 0);
		int id = inat_prefix_id(inat_get_opcode_attribute(b));
		if (id == INAT_PFX_REX) {
			insn->rex_prefix.value = b;
			insn->rex_prefix.nbytes = 1;
			insn->next_byte++;
			// The W bit overrides a 66 prefix seen earlier, since it assigns the size instead of
			// toggling it.
			if (b & 8)
				insn->opnd_bytes = 8;
		} else if (id == INAT_PFX_REX2) {
			if (!insn_can_read(insn, 2))
				return INSN_ENODATA;
			u8 payload = peek(insn, 1);
			insn->rex_prefix.bytes[0] = b;
			insn->rex_prefix.bytes[1] = payload;
			insn->rex_prefix.nbytes = 2;
			insn->next_byte += 2;
			if (payload & 8)
				insn->opnd_bytes = 8;
			// REX2 is the last prefix: no VEX can follow it.
			insn->rex_prefix.got = 1;
			insn->vex_prefix.got = 1;
			prefixes->got = 1;
			return 0;
		}
	}
	insn->rex_prefix.got = 1;

	if (!insn_can_read(insn, 1))
		return INSN_ENODATA;
	u8 b = peek(insn, 0);
	int id = inat_prefix_id(inat_get_opcode_attribute(b));
	if (id == INAT_PFX_VEX2 || id == INAT_PFX_VEX3 || id == INAT_PFX_EVEX) {
		if (!insn_can_read(insn, 2))
			return INSN_ENODATA;
		u8 b1 = peek(insn, 1);
		// Outside 64-bit mode these bytes are LDS/LES/BOUND unless the
		// next byte could not be their ModRM memory operand.
		if (insn->x86_64 || (b1 & 0xc0) == 0xc0) {
			struct insn_field *vex = &insn->vex_prefix;
			if (id == INAT_PFX_EVEX) {
				if (!insn_can_read(insn, 4))
					return INSN_ENODATA;
				for (int i = 0; i < 4; i++)
					vex->bytes[i] = peek(insn, i);
				vex->nbytes = 4;
				// Bit 7 of the third byte is W, which has the same effect as REX.W.
				if (insn->x86_64 && (vex->bytes[2] & 0x80))
					insn->opnd_bytes = 8;
			} else if (id == INAT_PFX_VEX3) {
				if (!insn_can_read(insn, 3))
					return INSN_ENODATA;
				for (int i = 0; i < 3; i++)
					vex->bytes[i] = peek(insn, i);
				vex->nbytes = 3;
				if (insn->x86_64 && (vex->bytes[2] & 0x80))
					insn->opnd_bytes = 8;
			} else {
				vex->bytes[0] = b;
				vex->bytes[1] = b1;
				// A third byte is made up so that it can be read as in the longer form. Bit 7 is
				// cleared because in the two-byte prefix it isn't W.
				vex->bytes[2] = b1 & 0x7f;
				vex->nbytes = 2;
			}
			insn->next_byte += vex->nbytes;
		}
	}
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
	return 0;
}

extern "C" int insn_get_opcode(struct insn *insn)
{
	struct insn_field *opcode = &insn->opcode;
	if (opcode->got)
		return 0;
	int err = insn_get_prefixes(insn);
	if (err)
		return err;
	if (!insn_can_read(insn, 1))
		return INSN_ENODATA;
	u8 op = peek(insn, 0);
	insn->next_byte++;
	opcode->bytes[0] = op;
	opcode->nbytes = 1;

	// A nonzero value means a VEX or EVEX prefix was read; its map field then takes the place of
	// escape bytes.
	if (insn->vex_prefix.value) {
		const struct insn_field *vex = &insn->vex_prefix;
		u8 m, w;
		// The two-byte VEX has no map or W field; it implies the 0f map and W = 0.
		if (vex->nbytes == 2) {
			m = 1;
			w = 0;
		} else if (vex->nbytes == 3) {
			m = vex->bytes[1] & 0x1f;
			w = vex->bytes[2] & 0x80;
		} else {
			m = vex->bytes[1] & 0x07;
			w = vex->bytes[2] & 0x80;
		}
		u8 pp = insn_vex_pp(insn);
		insn->attr = inat_get_avx_attribute(op, m, pp);
		// pp is compared with a prefix id because both use the same numbering, so this is the case
		// of an implied 66 prefix.
		if ((insn->attr & INAT_EVEX_SCALABLE) && !w && pp == INAT_PFX_OPNDSZ)
			insn->opnd_bytes = 2;
		// A group opcode is let through even without INAT_VEXOK, because its group entry decides
		// that; insn_get_modrm repeats the test once the entry is known.
		if (((insn->attr & INAT_EVEXONLY) && !insn_is_evex(insn)) ||
		    !(insn->attr & (INAT_VEXOK | INAT_GRP_MASK))) {
			insn->attr = 0;
			return INSN_EINVAL;
		}
		opcode->got = 1;
		return 0;
	}

	int lpfx = insn_last_prefix_id(insn);
	if (insn->rex_prefix.nbytes == 2) {
		// REX2.M selects the 0x0F map; there is no escape byte.
		if (insn->rex_prefix.bytes[1] & 0x80)
			insn->attr = inat_get_escape_attribute(op, lpfx, 1u << INAT_ESC_SHIFT);
		else
			insn->attr = inat_get_opcode_attribute(op);
		opcode->got = 1;
		return 0;
	}

	insn->attr = inat_get_opcode_attribute(op);
	// Each escape byte selects the table for the next one. For 0f 38 f0 the loop runs twice and
	// leaves all three bytes in opcode, with the attributes of f0 in the 38 map.
	while (inat_escape_id(insn->attr)) {
		if (!insn_can_read(insn, 1))
			return INSN_ENODATA;
		op = peek(insn, 0);
		insn->next_byte++;
		opcode->bytes[opcode->nbytes++] = op;
		insn->attr = inat_get_escape_attribute(op, lpfx, insn->attr);
	}
	// The opcode exists only behind a VEX or EVEX prefix, and none was present. next_byte has
	// already moved, so after an error start again from insn_init.
	if (insn->attr & (INAT_VEXONLY | INAT_EVEXONLY)) {
		insn->attr = 0;
		return INSN_EINVAL;
	}
	opcode->got = 1;
	return 0;
}

extern "C" int insn_get_modrm(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;
	if (modrm->got)
		return 0;
	int err = insn_get_opcode(insn);
	if (err)
		return err;
	if (insn->attr & INAT_MODRM) {
		if (!insn_can_read(insn, 1))
			return INSN_ENODATA;
		u8 mod = peek(insn, 0);
		insn->next_byte++;
		modrm->value = mod;
		modrm->nbytes = 1;
		if (inat_group_id(insn->attr)) {
			bool vex = insn->vex_prefix.value != 0;
			// With VEX or EVEX the implied prefix lives in pp; otherwise the last legacy prefix
			// selects the group variant.
			int id = vex ? insn_vex_pp(insn) : insn_last_prefix_id(insn);
			insn->attr = inat_get_group_attribute(mod, id, insn->attr);
			if (vex && !(insn->attr & INAT_VEXOK)) {
				insn->attr = 0;
				return INSN_EINVAL;
			}
		}
	}
	// This has to follow the group lookup, because the flag may come from the group entry.
	if (insn->x86_64 && (insn->attr & INAT_FORCE64))
		insn->opnd_bytes = 8;
	// The field is marked got even if the opcode has no ModRM byte. Later stages therefore test
	// nbytes to learn whether one exists.
	modrm->got = 1;
	return 0;
}

extern "C" bool insn_rip_relative(struct insn *insn)
{
	if (!insn->x86_64)
		return false;
	// A decoding error is reported as false, so a caller that must tell the two apart has to
	// decode first.
	if (insn_get_modrm(insn))
		return false;
	if (!insn->modrm.nbytes)
		return false;
	// The mask drops the reg field and keeps mod and rm, so 0x0d matches as well as 0x05.
	return (insn->modrm.value & 0xc7) == 0x05;
}

extern "C" int insn_get_sib(struct insn *insn)
{
	if (insn->sib.got)
		return 0;
	int err = insn_get_modrm(insn);
	if (err)
		return err;
	if (insn->modrm.nbytes) {
		u8 mod = insn->modrm.bytes[0];
		// A SIB byte follows when rm is 4 in a memory form, as in 0x44 (mod 1, rm 4). Mod 3 names
		// a register, and 16-bit addressing has no SIB.
		if (insn->addr_bytes != 2 && (mod >> 6) != 3 && (mod & 7) == 4) {
			if (!insn_can_read(insn, 1))
				return INSN_ENODATA;
			insn->sib.value = peek(insn, 0);
			insn->sib.nbytes = 1;
			insn->next_byte++;
		}
	}
	insn->sib.got = 1;
	return 0;
}

extern "C" int insn_get_displacement(struct insn *insn)
{
	struct insn_field *disp = &insn->displacement;
	if (disp->got)
		return 0;
	int err = insn_get_sib(insn);
	if (err)
		return err;
	// ModRM 0x05 takes four bytes, 0x45 takes one and 0xc5 none. ModRM 0x04 takes four only if the
	// SIB base is 5, as in 04 25.
	if (insn->modrm.nbytes) {
		u8 m = insn->modrm.bytes[0];
		int mod = m >> 6, rm = m & 7;
		int size = 0;
		if (mod == 1)
			size = 1;
		else if (insn->addr_bytes == 2)
			size = ((mod == 0 && rm == 6) || mod == 2) ? 2 : 0;
		else if ((mod == 0 && rm == 5) || mod == 2 ||
			 (mod == 0 && insn->sib.nbytes && (insn->sib.bytes[0] & 7) == 5))
			size = 4;
		// This also passes for size 0, so an instruction may end right after ModRM or SIB.
		if (!insn_can_read(insn, size))
			return INSN_ENODATA;
		if (size == 1)
			disp->value = get_s8(insn);
		else if (size == 2)
			disp->value = get_s16(insn);
		else if (size == 4)
			disp->value = get_s32(insn);
		disp->nbytes = (u8)size;
	}
	disp->got = 1;
	return 0;
}

// Reads 'size' bytes (1, 2 or 4) sign-extended into the field.
static int get_imm_field(struct insn *insn, struct insn_field *f, int size)
{
	if (!insn_can_read(insn, size))
		return INSN_ENODATA;
	if (size == 1)
		f->value = get_s8(insn);
	else if (size == 2)
		f->value = get_s16(insn);
	else
		f->value = get_s32(insn);
	f->nbytes = (u8)size;
	f->got = 1;
	return 0;
}

static int get_imm_pair(struct insn *insn)
{
	// Both halves are checked together so that neither is consumed alone. The two reads below
	// therefore can't fail, and the low half goes first.
	if (!insn_can_read(insn, 8))
		return INSN_ENODATA;
	get_imm_field(insn, &insn->immediate1, 4);
	get_imm_field(insn, &insn->immediate2, 4);
	return 0;
}

extern "C" int insn_get_immediate(struct insn *insn)
{
	if (insn->immediate.got)
		return 0;
	int err = insn_get_displacement(insn);
	if (err)
		return err;

	insn_attr_t attr = insn->attr;
	// These opcodes embed a full address, so the width follows the address size and not the
	// operand size.
	if (attr & INAT_MOFFSET) {
		switch (insn->addr_bytes) {
		case 2:
			err = get_imm_field(insn, &insn->moffset1, 2);
			break;
		case 4:
			err = get_imm_field(insn, &insn->moffset1, 4);
			break;
		case 8:
			err = get_imm_pair(insn);
			break;
		default:
			err = INSN_ENODATA;
		}
		if (err)
			return err;
		insn->moffset1.got = insn->moffset2.got = 1;
		return 0;
	}

	switch ((attr & INAT_IMM_MASK) >> INAT_IMM_SHIFT) {
	case 0:
		break;
	case INAT_IMM_BYTE:
		err = get_imm_field(insn, &insn->immediate, 1);
		break;
	case INAT_IMM_WORD:
		err = get_imm_field(insn, &insn->immediate, 2);
		break;
	case INAT_IMM_DWORD:
		err = get_imm_field(insn, &insn->immediate, 4);
		break;
	case INAT_IMM_QWORD:
		err = get_imm_pair(insn);
		break;
	case INAT_IMM_PTR:
		// A far pointer is an offset of operand size followed by a 16-bit selector: six bytes in
		// all for a 4-byte operand.
		if (insn->opnd_bytes == 2 || insn->opnd_bytes == 4) {
			if (!insn_can_read(insn, insn->opnd_bytes + 2))
				return INSN_ENODATA;
			get_imm_field(insn, &insn->immediate1, insn->opnd_bytes);
			get_imm_field(insn, &insn->immediate2, 2);
		} else {
			err = INSN_ENODATA;
		}
		break;
	case INAT_IMM_VWORD32:
		// Here an 8-byte operand still has a 4-byte immediate, which is sign-extended;
		// INAT_IMM_VWORD below reads all eight bytes.
		if (insn->opnd_bytes == 2)
			err = get_imm_field(insn, &insn->immediate, 2);
		else if (insn->opnd_bytes == 4 || insn->opnd_bytes == 8)
			err = get_imm_field(insn, &insn->immediate, 4);
		else
			err = INSN_ENODATA;
		break;
	case INAT_IMM_VWORD:
		if (insn->opnd_bytes == 2)
			err = get_imm_field(insn, &insn->immediate, 2);
		else if (insn->opnd_bytes == 4)
			err = get_imm_field(insn, &insn->immediate, 4);
		else if (insn->opnd_bytes == 8)
			err = get_imm_pair(insn);
		else
			err = INSN_ENODATA;
		break;
	default:
		err = INSN_ENODATA;
	}
	if (err)
		return err;
	// A few instructions carry one more byte after the first immediate, such as enter with its
	// 16-bit size and 8-bit nesting level.
	if (attr & INAT_SCNDIMM) {
		err = get_imm_field(insn, &insn->immediate2, 1);
		if (err)
			return err;
	}
	insn->immediate.got = 1;
	return 0;
}

extern "C" int insn_get_length(struct insn *insn)
{
	// The length serves as its own got flag: a decoded instruction has at least an opcode byte, so
	// zero means not done.
	if (insn->length)
		return 0;
	int err = insn_get_immediate(insn);
	if (err)
		return err;
	// next_byte can't pass the end set by insn_init, so the difference is at most INSN_MAX_LENGTH.
	insn->length = (u8)(insn->next_byte - insn->kaddr);
	return 0;
}

extern "C" int insn_decode(struct insn *insn, const void *buf, int buf_len, enum insn_mode mode)
{
	insn_init(insn, buf, buf_len, mode == INSN_MODE_64 || mode == INSN_MODE_KERN);
	int err = insn_get_length(insn);
	if (err)
		return err;
	if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got ||
	    !insn->displacement.got || !insn->immediate.got)
		return INSN_EINVAL;
	return 0;
}
