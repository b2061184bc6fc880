// The decoder next to Zydis: both decoders' views of one encoding, and the
// listed rules under which they may differ.  Shared by the differential test
// and the decoder fuzz target.
//
// One-way rule: whenever Zydis decodes an encoding, the decoder must succeed
// with the same length, ModRM/SIB presence, displacement and immediate sizes
// (and, for these, the same field values).  When Zydis refuses, the decoder
// may decode (it checks less) or refuse.  Every difference must fall under
// one of the listed rules, each of which is a place where the decoder's
// rules (or its Intel-only maps) intentionally differ from a full decoder.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "boot/insn.h"

namespace zydis_oracle {

struct Result {
	bool ok = false;
	int len = 0;
	bool modrm = false, sib = false;
	int disp = 0, imm = 0;
	bool whole_opcode_only = false; // 3DNow!: compare the length only
	const char *mnemonic = "";
	ZydisISAExt isa_ext = ZYDIS_ISA_EXT_INVALID;
	// Decoded fields beyond the sizes.
	int prefixes = 0; // legacy and REX prefix bytes
	int vex_size = 0; // 0, 2, 3 or 4 (EVEX)
	int opcode = 0, map = 0;
	int modrm_offset = -1;
	uint64_t disp_value = 0;
	int imm_bits[2] = { 0, 0 };
	uint64_t imm_value[2] = { 0, 0 };
};

inline uint64_t low_bits(uint64_t v, int bits)
{
	return bits >= 64 ? v : v & ((1ull << bits) - 1);
}

// Differences in the decoded fields of encodings whose sizes agree.
inline std::string field_difference(const Result &a, const Result &b)
{
	if (a.prefixes != b.prefixes)
		return "prefix count";
	if (a.vex_size != b.vex_size)
		return "VEX/EVEX size";
	if (a.opcode != b.opcode || a.map != b.map)
		return "opcode or map";
	if (a.modrm && a.modrm_offset != b.modrm_offset)
		return "ModRM offset";
	if (low_bits(a.disp_value, a.disp * 8) != low_bits(b.disp_value, b.disp * 8))
		return "displacement value";
	for (int k = 0; k < 2; k++)
		if (a.imm_bits[k] != b.imm_bits[k] ||
		    low_bits(a.imm_value[k], a.imm_bits[k]) != low_bits(b.imm_value[k], b.imm_bits[k]))
			return "immediate value";
	return "";
}

class Oracle {
public:
	Oracle()
	{
		ZydisDecoderInit(&d64_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
		ZydisDecoderInit(&d32_, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
	}
	Result decode(const u8 *b, int n, bool x64) const
	{
		Result r;
		ZydisDecodedInstruction in;
		if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(x64 ? &d64_ : &d32_, nullptr, b, n, &in)))
			return r;
		r.ok = true;
		r.len = in.length;
		r.modrm = in.attributes & ZYDIS_ATTRIB_HAS_MODRM;
		r.sib = in.attributes & ZYDIS_ATTRIB_HAS_SIB;
		r.disp = in.raw.disp.size / 8;
		r.imm = (in.raw.imm[0].size + in.raw.imm[1].size) / 8;
		r.whole_opcode_only = in.encoding == ZYDIS_INSTRUCTION_ENCODING_3DNOW;
		r.mnemonic = ZydisMnemonicGetString(in.mnemonic);
		r.isa_ext = in.meta.isa_ext;
		r.prefixes = in.raw.prefix_count;
		if (in.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX)
			r.vex_size = in.raw.vex.size;
		else if (in.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX)
			r.vex_size = 4;
		r.opcode = in.opcode;
		r.map = in.opcode_map;
		if (r.modrm)
			r.modrm_offset = in.raw.modrm.offset;
		r.disp_value = (uint64_t)in.raw.disp.value;
		for (int k = 0; k < 2; k++) {
			r.imm_bits[k] = in.raw.imm[k].size;
			r.imm_value[k] = in.raw.imm[k].value.u;
		}
		return r;
	}

private:
	ZydisDecoder d64_, d32_;
};

struct Ours {
	int rc;
	Result r;
};

inline Ours ours(const u8 *b, int n, bool x64)
{
	insn in;
	Ours o;
	o.rc = insn_decode(&in, b, n, x64 ? INSN_MODE_64 : INSN_MODE_32);
	o.r.ok = o.rc == 0;
	o.r.len = in.length;
	o.r.modrm = in.modrm.nbytes;
	o.r.sib = in.sib.nbytes;
	o.r.disp = in.displacement.nbytes;
	o.r.imm = in.immediate1.nbytes + in.immediate2.nbytes;
	o.r.prefixes = in.prefixes.nbytes + (in.rex_prefix.nbytes == 1);
	o.r.vex_size = in.vex_prefix.nbytes;
	if (in.opcode.nbytes) {
		o.r.opcode = in.opcode.bytes[in.opcode.nbytes - 1];
		if (in.vex_prefix.nbytes == 2)
			o.r.map = 1;
		else if (in.vex_prefix.nbytes == 3)
			o.r.map = in.vex_prefix.bytes[1] & 0x1f;
		else if (in.vex_prefix.nbytes == 4)
			o.r.map = in.vex_prefix.bytes[1] & 7;
		else if (in.opcode.nbytes == 1)
			o.r.map = 0;
		else if (in.opcode.nbytes == 2)
			o.r.map = 1;
		else
			o.r.map = in.opcode.bytes[1] == 0x38 ? 2 : 3;
	}
	if (in.modrm.nbytes)
		o.r.modrm_offset = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes +
				   in.vex_prefix.nbytes + in.opcode.nbytes;
	o.r.disp_value = (uint64_t)(int64_t)in.displacement.value;
	auto u32v = [](const insn_field &f) { return (uint64_t)(uint32_t)f.value; };
	bool wide = in.immediate1.nbytes == 4 && in.immediate2.nbytes == 4 &&
		    ((in.attr & INAT_MOFFSET) || ((in.attr & INAT_IMM_MASK) >> INAT_IMM_SHIFT) != INAT_IMM_PTR);
	if (wide) { // one 8-byte immediate or offset in two halves
		o.r.imm_bits[0] = 64;
		o.r.imm_value[0] = u32v(in.immediate1) | u32v(in.immediate2) << 32;
	} else {
		o.r.imm_bits[0] = in.immediate1.nbytes * 8;
		o.r.imm_value[0] = u32v(in.immediate1);
		o.r.imm_bits[1] = in.immediate2.nbytes * 8;
		o.r.imm_value[1] = u32v(in.immediate2);
	}
	if (in.attr & INAT_MOFFSET) { // Zydis reports a memory offset as displacement
		o.r.disp = o.r.imm;
		o.r.imm = 0;
		o.r.disp_value = o.r.imm_value[0];
		o.r.imm_bits[0] = o.r.imm_bits[1] = 0;
		o.r.imm_value[0] = o.r.imm_value[1] = 0;
	}
	return o;
}

inline bool is_legacy_prefix(u8 b)
{
	switch (b) {
	case 0x66:
	case 0x67:
	case 0xf0:
	case 0xf2:
	case 0xf3:
	case 0x2e:
	case 0x3e:
	case 0x26:
	case 0x36:
	case 0x64:
	case 0x65:
		return true;
	}
	return false;
}

// The listed rules.  Each names an encoding class where a difference is
// expected, and why.
inline const char *listed_rule(const u8 *b, int n, bool x64, const Result &z)
{
	// Extensions that are not in the Intel maps the tables follow.
	switch (z.isa_ext) {
	case ZYDIS_ISA_EXT_KNC:
		return "Knights Corner VEX forms (not in the Intel maps)";
	case ZYDIS_ISA_EXT_SSE4A:
		return "SSE4a (AMD; 0F 78/79 are EVEX conversions in the Intel maps, F2/F3 0F 2B empty)";
	case ZYDIS_ISA_EXT_FMA4:
		return "FMA4 (AMD, not in the Intel maps)";
	case ZYDIS_ISA_EXT_XOP:
	case ZYDIS_ISA_EXT_TBM:
		return "XOP (AMD, not in the Intel maps)";
	case ZYDIS_ISA_EXT_PADLOCK:
		return "PadLock 0F A6/A7 (VIA, not in the Intel maps)";
	default:
		if (!std::strncmp(ZydisISAExtGetString(z.isa_ext), "KNC", 3))
			return "Knights Corner VEX forms (not in the Intel maps)";
		break;
	}
	if (n >= 5 && b[0] == 0x0f && b[1] == 0x0b &&
	    ((b[2] == 'x' && b[3] == 'e' && b[4] == 'n') || (b[2] == 'z' && b[3] == 'o' && b[4] == 'h')))
		return "emulation prefix (decoder counts it, a processor executes ud2)";
	int i = 0;
	u8 seen[16];
	int distinct = 0;
	bool f2f3 = false, opsize_after_rep = false, f2 = false, f3 = false;
	while (i < n && is_legacy_prefix(b[i])) {
		bool dup = false;
		for (int k = 0; k < distinct; k++)
			dup |= seen[k] == b[i];
		if (!dup && distinct < 16)
			seen[distinct++] = b[i];
		if (b[i] == 0xf2 || b[i] == 0xf3)
			f2f3 = true;
		f2 |= b[i] == 0xf2;
		f3 |= b[i] == 0xf3;
		if (b[i] == 0x66 && f2f3)
			opsize_after_rep = true;
		i++;
	}
	if (distinct > 4)
		return "more than four distinct legacy prefixes (fifth is taken as the opcode)";
	if (opsize_after_rep)
		return "66 after F2/F3 (decoder uses the last prefix's column, a processor the F2/F3 one)";
	if (f2 && f3)
		return "both F2 and F3 (decoder uses the last one)";
	if (i > 0 && i < n && b[i - 1] != 0x66 && b[i - 1] != 0xf2 && b[i - 1] != 0xf3 &&
	    (f2f3 || std::memchr(b, 0x66, i)))
		return "66/F2/F3 followed by another prefix (only the last prefix selects a column)";

	if (i >= n)
		return nullptr;
	if (x64 && b[i] >= 0x40 && b[i] <= 0x4f) {
		if (i + 1 < n && (is_legacy_prefix(b[i + 1]) || (b[i + 1] >= 0x40 && b[i + 1] <= 0x4f)))
			return "prefix after REX (decoder takes it as the opcode, a processor ignores the REX)";
		i++;
	}
	if (i >= n)
		return nullptr;
	if (i + 1 < n && b[i] == 0x0f && b[i + 1] >= 0x20 && b[i + 1] <= 0x23)
		return "mov to/from CR/DR (decoder reads SIB/displacement by ModRM.mod; a processor ignores mod)";
	if (x64 && b[i] == 0xd5)
		return "REX2 (not known to the oracle)";
	if (b[i] == 0x8f && i + 1 < n && (b[i + 1] & 0x1f) >= 8 && (x64 || (b[i + 1] & 0xc0) == 0xc0))
		return "XOP (AMD, not in the Intel maps)";
	if (x64 && b[i] == 0x68 && opsize_after_rep == false) {
		for (int k = 0; k < i; k++)
			if (b[k] == 0x66)
				return "66 68 (decoder forces the 64-bit operand size of d64 opcodes)";
	}
	if (b[i] == 0x0f && i + 1 < n && (b[i + 1] == 0x78 || b[i + 1] == 0x79)) {
		for (int k = 0; k < i; k++)
			if (b[k] == 0x66 || b[k] == 0xf2)
				return "SSE4a EXTRQ/INSERTQ (AMD; these cells are EVEX conversions in the Intel maps)";
	}
	if (b[i] == 0xc4 && i + 3 < n && (x64 || (b[i + 1] & 0xc0) == 0xc0) && (b[i + 1] & 0x1f) == 3) {
		u8 op = b[i + 3];
		if (op == 0x48 || op == 0x49 || (op >= 0x5c && op <= 0x5f) || (op >= 0x68 && op <= 0x7f))
			return "FMA4/VPERMIL2 (AMD, not in the Intel maps)";
	}
	return nullptr;
}

// "" when the decoder agrees with Zydis on an encoding Zydis decodes
// (or Zydis refuses it), else what differs.
inline std::string difference(const Oracle &z_dec, const u8 *b, int n, bool x64, Result *zr = nullptr,
			      Ours *or_ = nullptr)
{
	Result z = z_dec.decode(b, n, x64);
	if (zr)
		*zr = z;
	if (!z.ok)
		return "";
	Ours o = ours(b, n, x64);
	if (or_)
		*or_ = o;
	if (o.rc != 0)
		return "decoder refused";
	if (o.r.len != z.len)
		return "length";
	if (z.whole_opcode_only)
		return "";
	if (o.r.modrm != z.modrm || o.r.sib != z.sib || o.r.disp != z.disp || o.r.imm != z.imm)
		return "field sizes";
	return field_difference(o.r, z);
}

} // namespace zydis_oracle
