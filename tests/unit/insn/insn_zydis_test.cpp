// Differential test of the decoder against Zydis over a structured corpus
// (mode x map x mandatory prefix x opcode x ModRM.reg x ModRM/SIB form, the
// same for VEX2/VEX3/EVEX with pp, W and L) and seeded random byte streams.
//
// One-way rule: whenever Zydis decodes an encoding, the decoder must succeed
// with the same length, ModRM/SIB presence, displacement and immediate sizes.
// When Zydis refuses, the decoder may decode (it checks less) or refuse.
// Every difference must fall under one of the listed rules, each of which is
// a place where the decoder's rules (or its Intel-only maps) intentionally
// differ from a full decoder.
#include <gtest/gtest.h>

#include <Zydis/Zydis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boot/insn.h"

namespace {

// Both decoders are converted to this one shape so that compare can match them field by field.
// disp and imm are sizes in bytes, imm_bits are sizes in bits, and the defaults are what a refused
// decode leaves behind.
struct Result {
	bool ok = false;
	int len = 0;
	bool modrm = false, sib = false;
	int disp = 0, imm = 0;
	bool whole_opcode_only = false; // 3DNow!: compare the length only
	const char *mnemonic = "";
	ZydisISAExt isa_ext = ZYDIS_ISA_EXT_INVALID;
	// Decoded fields beyond the sizes.
	int prefixes = 0;     // legacy and REX prefix bytes
	int vex_size = 0;     // 0, 2, 3 or 4 (EVEX)
	int opcode = 0, map = 0;
	int modrm_offset = -1;
	uint64_t disp_value = 0;
	int imm_bits[2] = {0, 0};
	uint64_t imm_value[2] = {0, 0};
};

// The test for 64 is needed because shifting a 64-bit value by 64 is undefined in C++. A width of
// 0 gives 0, so absent fields compare equal. With 8 bits, a sign-extended 0xffffffffffffff80
// becomes 0x80, which hides how each decoder extends its values.
uint64_t low_bits(uint64_t v, int bits)
{
	return bits >= 64 ? v : v & ((1ull << bits) - 1);
}

// Differences in the decoded fields of encodings whose sizes agree.
std::string field_difference(const Result &a, const Result &b)
{
	// The first mismatch wins and its name goes into the report. The caller has already matched
	// ModRM presence and the byte sizes, so the checks below can rely on both sides having the
	// same layout.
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
		// On refusal the default Result goes back with ok false, and compare stops there without
		// running the other decoder.
		if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(x64 ? &d64_ : &d32_, nullptr, b, n, &in)))
			return r;
		r.ok = true;
		r.len = in.length;
		r.modrm = in.attributes & ZYDIS_ATTRIB_HAS_MODRM;
		r.sib = in.attributes & ZYDIS_ATTRIB_HAS_SIB;
		r.disp = in.raw.disp.size / 8;
		// Zydis gives sizes in bits. An instruction with a 16-bit and an 8-bit immediate, such as
		// enter, gives (16 + 8) / 8 = 3 bytes, which matches the sum taken in ours().
		r.imm = (in.raw.imm[0].size + in.raw.imm[1].size) / 8;
		// 3DNow! puts its opcode byte after the ModRM operand, where a table-driven decoder sees
		// an immediate, so the separate fields cannot line up.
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

// Runs the decoder under test and rewrites its fields in Zydis terms. The return code is kept
// beside the result because it decides success and is printed in reports.
Ours ours(const u8 *b, int n, bool x64)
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
	// REX is counted with the legacy prefixes to match the Zydis prefix count. 66 48 therefore
	// gives 2. Only a one-byte rex_prefix is added.
	o.r.prefixes = in.prefixes.nbytes + (in.rex_prefix.nbytes == 1);
	o.r.vex_size = in.vex_prefix.nbytes;
	if (in.opcode.nbytes) {
		// The last opcode byte is the one that selects the instruction: for 0f 38 f0 it is f0, and
		// the bytes before it only choose the map.
		o.r.opcode = in.opcode.bytes[in.opcode.nbytes - 1];
		// VEX2 has no map field and implies map 1. The longer forms carry the map in the low bits
		// of their second byte, so c4 e2 gives e2 & 1f = 2. Without VEX, the map follows from the
		// number of escape bytes.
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
	// ModRM comes after everything summed here. For 66 48 0f 6e c0 that is 1 + 1 + 2 = 4. Without
	// ModRM the offset stays -1.
	if (in.modrm.nbytes)
		o.r.modrm_offset = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes +
				   in.vex_prefix.nbytes + in.opcode.nbytes;
	o.r.disp_value = (uint64_t)(int64_t)in.displacement.value;
	// Going through uint32_t stops sign extension. Otherwise a negative low half would fill the
	// upper 32 bits with ones and spoil the join below.
	auto u32v = [](const insn_field &f) { return (uint64_t)(uint32_t)f.value; };
	// Two 4-byte halves count as one 64-bit value unless the attributes mark a far pointer, whose
	// parts stay separate. A memory offset is joined whatever its immediate type says.
	bool wide = in.immediate1.nbytes == 4 && in.immediate2.nbytes == 4 &&
		    ((in.attr & INAT_MOFFSET) || ((in.attr & INAT_IMM_MASK) >> INAT_IMM_SHIFT) != INAT_IMM_PTR);
	if (wide) { // one 8-byte immediate or offset in two halves
		o.r.imm_bits[0] = 64;
		// Low half 89abcdef and high half 01234567 give 0123456789abcdef.
		o.r.imm_value[0] = u32v(in.immediate1) | u32v(in.immediate2) << 32;
	} else {
		o.r.imm_bits[0] = in.immediate1.nbytes * 8;
		o.r.imm_value[0] = u32v(in.immediate1);
		o.r.imm_bits[1] = in.immediate2.nbytes * 8;
		o.r.imm_value[1] = u32v(in.immediate2);
	}
	// This has to follow the join above, since it takes the finished value from imm_value[0]. An
	// 8-byte offset then shows as disp 8 and imm 0, and the immediate slots are cleared so that
	// they match empty ones.
	if (in.attr & INAT_MOFFSET) { // Zydis reports a memory offset as displacement
		o.r.disp = o.r.imm;
		o.r.imm = 0;
		o.r.disp_value = o.r.imm_value[0];
		o.r.imm_bits[0] = o.r.imm_bits[1] = 0;
		o.r.imm_value[0] = o.r.imm_value[1] = 0;
	}
	return o;
}

bool is_legacy_prefix(u8 b)
{
	switch (b) {
	case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
	case 0x2e: case 0x3e: case 0x26: case 0x36: case 0x64: case 0x65:
		return true;
	}
	return false;
}

// The listed rules.  Each names an encoding class where a difference is
// expected, and why.
const char *listed_rule(const u8 *b, int n, bool x64, const Result &z)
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
		// The prefix match also catches extensions whose names merely begin with KNC and which
		// have no case of their own.
		if (!std::strncmp(ZydisISAExtGetString(z.isa_ext), "KNC", 3))
			return "Knights Corner VEX forms (not in the Intel maps)";
		break;
	}
	if (n >= 5 && b[0] == 0x0f && b[1] == 0x0b &&
	    ((b[2] == 'x' && b[3] == 'e' && b[4] == 'n') || (b[2] == 'z' && b[3] == 'o' && b[4] == 'h')))
		return "emulation prefix (decoder counts it, a processor executes ud2)";
	// After the loop, i indexes the first byte that is not a legacy prefix. The later rules read
	// the REX or opcode byte from there.
	int i = 0;
	u8 seen[16];
	int distinct = 0;
	bool f2f3 = false, opsize_after_rep = false, f2 = false, f3 = false;
	while (i < n && is_legacy_prefix(b[i])) {
		// Repeats are counted once, so 66 66 66 is one distinct prefix and does not reach the
		// limit of four.
		bool dup = false;
		for (int k = 0; k < distinct; k++)
			dup |= seen[k] == b[i];
		if (!dup && distinct < 16)
			seen[distinct++] = b[i];
		if (b[i] == 0xf2 || b[i] == 0xf3)
			f2f3 = true;
		f2 |= b[i] == 0xf2;
		f3 |= b[i] == 0xf3;
		// Order matters here: f3 66 sets the flag, 66 f3 does not.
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
	// This covers sequences such as 66 2e, where a selecting prefix is present but is not the last
	// one.
	if (i > 0 && i < n && b[i - 1] != 0x66 && b[i - 1] != 0xf2 && b[i - 1] != 0xf3 &&
	    (f2f3 || std::memchr(b, 0x66, i)))
		return "66/F2/F3 followed by another prefix (only the last prefix selects a column)";

	// A buffer made up of prefixes alone matches no further rule, and b[i] would lie past its end.
	if (i >= n)
		return nullptr;
	// Bytes 40 to 4f are REX only in 64-bit mode; in 32-bit mode they are inc and dec opcodes, so
	// they are left in place.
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
	// 8f is also pop, whose ModRM.reg is 0, so the low five bits of its next byte stay below 8.
	// Values from 8 up are XOP maps. In 32-bit mode the top two bits must also be set.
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
	// In 32-bit mode c4 is VEX only when the top two bits of the next byte are set; otherwise it
	// is les. The bound on i + 3 protects the read of the opcode byte after the two VEX payload
	// bytes.
	if (b[i] == 0xc4 && i + 3 < n && (x64 || (b[i + 1] & 0xc0) == 0xc0) && (b[i + 1] & 0x1f) == 3) {
		u8 op = b[i + 3];
		if (op == 0x48 || op == 0x49 || (op >= 0x5c && op <= 0x5f) || (op >= 0x68 && op <= 0x7f))
			return "FMA4/VPERMIL2 (AMD, not in the Intel maps)";
	}
	// A null result makes compare count the difference as unexplained, which fails the test.
	return nullptr;
}

// One of these collects a whole test. by_rule holds accepted differences, while unexplained and
// example share the same keys. unexplained_count is separate because the maps stop taking new keys
// at a limit.
struct Stats {
	long total = 0, oracle_ok = 0, agree = 0;
	std::map<std::string, long> by_rule;
	std::map<std::string, long> unexplained; // by opcode signature
	std::map<std::string, std::string> example;
	long unexplained_count = 0;
};

std::string hex(const u8 *b, int n)
{
	std::string s;
	char t[4];
	// Each byte takes two digits, a space and the terminator, exactly the four chars of t.
	for (int i = 0; i < n; i++) {
		snprintf(t, sizeof(t), "%02x ", b[i]);
		s += t;
	}
	return s;
}

std::string describe(const Result &r, int rc)
{
	char t[128];
	snprintf(t, sizeof(t), "rc %d len %d modrm %d sib %d disp %d imm %d", rc, r.len, r.modrm, r.sib, r.disp,
		 r.imm);
	return t;
}

const Oracle &oracle()
{
	// Built on first use and then shared, so the Zydis decoders are set up once and not for each
	// encoding.
	static Oracle o;
	return o;
}

void compare(Stats &st, const u8 *b, int n, bool x64)
{
	st.total++;
	Result z = oracle().decode(b, n, x64);
	if (!z.ok)
		return; // one-way: the decoder may accept or refuse
	st.oracle_ok++;
	Ours o = ours(b, n, x64);
	// Success and length come first, then presence and sizes, then values. field_difference needs
	// the sizes to be equal already, and field stays empty when an earlier check fails.
	bool same = o.rc == 0 && o.r.len == z.len;
	std::string field;
	if (same && !z.whole_opcode_only) {
		same = o.r.modrm == z.modrm && o.r.sib == z.sib && o.r.disp == z.disp && o.r.imm == z.imm;
		if (same) {
			field = field_difference(o.r, z);
			same = field.empty();
		}
	}
	if (same) {
		st.agree++;
		return;
	}
	// The rules are consulted only after a mismatch, so an encoding that agrees is never counted
	// under a rule even if one would match it.
	if (const char *rule = listed_rule(b, n, x64, z)) {
		st.by_rule[rule]++;
		return;
	}
	st.unexplained_count++;
	// Group by everything up to the opcode (the ModRM byte is kept only for
	// the reg field) so each wrong table cell shows once.
	insn in;
	// Decoded again because ours() returns only the converted Result, and the signature needs the
	// separate part lengths.
	insn_decode(&in, b, n, x64 ? INSN_MODE_64 : INSN_MODE_32);
	int sig = (int)(in.opcode.nbytes ? in.next_byte - in.kaddr : 1);
	if (in.opcode.got || in.opcode.nbytes)
		sig = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes +
		      in.opcode.nbytes;
	// Keeps the signature within the buffer, since hex reads sig bytes. If no usable length came
	// out, up to four bytes are used.
	if (sig < 1 || sig > n)
		sig = n < 4 ? n : 4;
	// For 0f 01 d8 in 64-bit mode sig is 2, and d8 >> 3 & 7 is 3, so the key is "64: 0f 01 /3".
	// When the signature fills the buffer, the last byte stands in for ModRM.
	std::string key = std::string(x64 ? "64: " : "32: ") + hex(b, sig) + "/" +
			  std::to_string((b[sig < n ? sig : n - 1] >> 3) & 7);
	// New keys stop at 80 to keep the output readable, but keys already present go on counting.
	if (st.unexplained.count(key) || st.unexplained.size() < 80) {
		// The old count is zero only on first sight, so the example stays that of the first
		// failure. report() relies on each key having one.
		if (!st.unexplained[key]++)
			st.example[key] = field + " " + hex(b, z.len > 0 ? z.len : n) + "| zydis " + z.mnemonic + " " +
					  describe(z, 0) + " | ours " + describe(o.r, o.rc);
	}
}

void report(const Stats &st, const char *what)
{
	printf("%s: %ld encodings, %ld known to Zydis, %ld agree\n", what, st.total, st.oracle_ok, st.agree);
	for (auto &[rule, count] : st.by_rule)
		printf("  listed difference: %-90s %ld\n", rule.c_str(), count);
	for (auto &[u, count] : st.unexplained)
		printf("  UNEXPLAINED %s (x%ld) e.g. %s\n", u.c_str(), count, st.example.at(u).c_str());
	EXPECT_EQ(0, st.unexplained_count) << "differences not covered by a listed rule";
	// Without this, a run in which Zydis refused every encoding would pass with nothing compared.
	EXPECT_GT(st.agree, 0);
}

struct Form {
	u8 bytes[3];
	int n;
};

// ModRM/SIB shapes: reg is or-ed into ModRM bits 5:3.
const Form forms[] = {
	{{0x00}, 1},             // [reg]
	{{0x04, 0x25}, 2},       // SIB with base 5: disp32
	{{0x04, 0x20}, 2},       // SIB
	{{0x05}, 1},             // disp32 / rip-relative
	{{0x44, 0x24}, 2},       // SIB + disp8
	{{0x40}, 1},             // disp8
	{{0x80}, 1},             // disp32
	{{0xc1}, 1},             // register
	{{0xc0}, 1},             // register 0
};

// Assembles one encoding at a time in a buffer of 15 bytes, the x86 length limit. The order is
// start, put, then tail. The fixed seed makes every run produce the same bytes.
struct Builder {
	std::mt19937 rng{12345};
	u8 buf[15];
	int n = 0;
	void start() { n = 0; }
	void put(u8 b)
	{
		if (n < 15)
			buf[n++] = b;
	}
	// Random filler supplies the displacement and immediate bytes, so their values get tested and
	// neither decoder runs short of data.
	void tail()
	{
		while (n < 15)
			buf[n++] = (u8)rng();
	}
};

void add_modrm(Builder &bl, const Form &f, int reg)
{
	// Bits 5:3 of the first byte must be clear for the or to work: c1 with reg 3 gives d9. The
	// full sweep passes reg 0, which leaves its ModRM byte unchanged.
	bl.put((u8)(f.bytes[0] | (reg << 3)));
	for (int k = 1; k < f.n; k++)
		bl.put(f.bytes[k]);
}

TEST(InsnZydis, LegacyMaps)
{
	inat_init_tables();
	Stats st;
	Builder bl;
	// INSN_ZYDIS_FULL=1 sweeps every ModRM byte (a longer run off CI).
	bool full = getenv("INSN_ZYDIS_FULL") != nullptr;
	for (int x64 = 0; x64 < 2; x64++) {
		// REX values appear only in the 64-bit list, and always last in a set, because REX must
		// directly precede the opcode. In 32-bit mode they would be opcodes themselves.
		std::vector<std::vector<u8>> pfx_sets =
			x64 ? std::vector<std::vector<u8>>{{}, {0x66}, {0xf3}, {0xf2}, {0x48}, {0x66, 0x48}, {0xf3, 0x48},
							    {0x41}, {0x67}, {0xf0}, {0x66, 0xf2}}
			    : std::vector<std::vector<u8>>{{}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0x66, 0xf2}, {0xf0}};
		for (int map = 0; map < 4; map++) {
			for (auto &pfx : pfx_sets) {
				for (int op = 0; op < 256; op++) {
					// These bytes would start an escape or a prefix instead of being an opcode in
					// this map. The two skipped below lead to maps 2 and 3, which have their own
					// passes.
					if (map == 0 && (op == 0x0f || is_legacy_prefix((u8)op)))
						continue;
					if (map == 1 && (op == 0x38 || op == 0x3a))
						continue;
					auto emit = [&](const Form &f, int reg) {
						bl.start();
						for (u8 p : pfx)
							bl.put(p);
						if (map >= 1)
							bl.put(0x0f);
						if (map == 2)
							bl.put(0x38);
						if (map == 3)
							bl.put(0x3a);
						bl.put((u8)op);
						add_modrm(bl, f, reg);
						bl.tail();
						compare(st, bl.buf, 15, x64);
					};
					if (full) { // every ModRM byte, random SIB and tail
						for (int m = 0; m < 256; m++)
							emit(Form{{(u8)m}, 1}, 0);
						continue;
					}
					for (int reg = 0; reg < 8; reg++)
						for (const Form &f : forms)
							emit(f, reg);
				}
			}
		}
	}
	report(st, "legacy maps");
}

TEST(InsnZydis, VexMaps)
{
	inat_init_tables();
	Stats st;
	Builder bl;
	bool full = getenv("INSN_ZYDIS_FULL") != nullptr;
	for (int x64 = 0; x64 < 2; x64++) {
		for (int kind = 0; kind < 2; kind++) { // VEX2, VEX3
			// VEX2 can express only map 1 and has no W bit, so both loops run once for it.
			for (int map = 1; map <= (kind ? 7 : 1); map++) {
				for (int pp = 0; pp < 4; pp++) {
					for (int w = 0; w < (kind ? 2 : 1); w++) {
						for (int l = 0; l < 2; l++) {
							for (int op = 0; op < 256; op++) {
								auto emit = [&](const Form &f, int reg) {
									bl.start();
									if (kind == 0) {
										bl.put(0xc5);
										// The f8 part sets the inverted R and vvvv fields to ones,
										// meaning no extension and no extra register. With l 1 and
										// pp 1 the byte is fd. Its set top bits also keep c5 from
										// being lds in 32-bit mode.
										bl.put((u8)(0xf8 | (l << 2) | pp));
									} else {
										bl.put(0xc4);
										bl.put((u8)(0xe0 | map));
										// 78 is the inverted vvvv field, all ones. With w 1, l 1
										// and pp 2 the byte is 80 | 78 | 04 | 02 = fe.
										bl.put((u8)((w << 7) | 0x78 | (l << 2) | pp));
									}
									bl.put((u8)op);
									add_modrm(bl, f, reg);
									bl.tail();
									compare(st, bl.buf, 15, x64);
								};
								if (full) {
									for (int m = 0; m < 256; m++)
										emit(Form{{(u8)m}, 1}, 0);
									continue;
								}
								for (int reg = 0; reg < 8; reg++)
									for (const Form &f : forms)
										emit(f, reg);
							}
						}
					}
				}
			}
		}
	}
	report(st, "VEX maps");
}

TEST(InsnZydis, EvexMaps)
{
	inat_init_tables();
	Stats st;
	Builder bl;
	bool full = getenv("INSN_ZYDIS_FULL") != nullptr;
	const int maps[] = {1, 2, 3, 4, 5, 6, 7};
	// A smaller choice of shapes, since EVEX adds more loops: plain SIB, SIB with disp8, register,
	// and disp32.
	const Form evex_forms[] = {forms[2], forms[4], forms[7], forms[3]};
	for (int x64 = 0; x64 < 2; x64++) {
		for (int map : maps) {
			for (int pp = 0; pp < 4; pp++) {
				for (int w = 0; w < 2; w++) {
					for (int ll : {0, 2}) {
						// Both no mask and mask k1 are tried because some EVEX instructions, such
						// as gathers, are invalid without a mask register.
						for (int aaa : {0, 1}) {
							for (int op = 0; op < 256; op++) {
								auto emit = [&](const Form &f, int reg) {
									bl.start();
									bl.put(0x62);
									// The set top bits are inverted register extensions, and in
									// 32-bit mode they also separate EVEX from bound, which shares
									// opcode 62.
									bl.put((u8)(0xf0 | map));
									bl.put((u8)((w << 7) | 0x7c | pp));
									// 08 is the inverted V' bit. With ll 2 and aaa 1 the byte is
									// 40 | 08 | 01 = 49, a 512-bit form masked by k1.
									bl.put((u8)((ll << 5) | 0x08 | aaa));
									bl.put((u8)op);
									add_modrm(bl, f, reg);
									bl.tail();
									compare(st, bl.buf, 15, x64);
								};
								if (full) {
									for (int m = 0; m < 256; m++)
										emit(Form{{(u8)m}, 1}, 0);
									continue;
								}
								for (int reg = 0; reg < 8; reg++)
									for (const Form &f : evex_forms)
										emit(f, reg);
							}
						}
					}
				}
			}
		}
	}
	report(st, "EVEX maps");
}

TEST(InsnZydis, RandomStreams)
{
	inat_init_tables();
	Stats st;
	std::mt19937 rng(0x5eed);
	// 0f is listed three times so that escapes into the larger maps come up more often than any
	// single prefix.
	const u8 pre[] = {0x66, 0x67, 0xf0, 0xf2, 0xf3, 0x2e, 0x3e, 0x26, 0x36, 0x64, 0x65, 0x40, 0x48, 0x41,
			  0x0f, 0x0f, 0x0f, 0xc4, 0xc5, 0x62, 0x38, 0x3a};
	u8 buf[15];
	// INSN_ZYDIS_RANDOM sets the number of streams per mode for longer
	// runs off CI.
	long iterations = 400000;
	if (const char *env = getenv("INSN_ZYDIS_RANDOM"))
		iterations = atol(env);
	for (int x64 = 0; x64 < 2; x64++) {
		for (long iter = 0; iter < iterations; iter++) {
			// Odd iterations replace about a quarter of the bytes with entries from pre, since
			// purely random bytes seldom form long prefix or VEX sequences. Even ones stay
			// uniform.
			bool biased = iter & 1;
			for (u8 &c : buf) {
				c = (u8)rng();
				if (biased && (rng() % 4) == 0)
					c = pre[rng() % sizeof(pre)];
			}
			compare(st, buf, 15, x64);
			// The same bytes in a short buffer: the decoder must not
			// succeed where Zydis runs out of data and vice versa.
			int n = 1 + rng() % 14;
			// n runs from 1 to 14, as the full 15 bytes were just compared. If the instruction
			// still fits, both must agree on it; if Zydis refuses the cut buffer, compare returns
			// early.
			compare(st, buf, n, x64);
		}
	}
	report(st, "random streams");
}

} // namespace
