#include "simd_check.h"

#include <algorithm>
#include <cstdio>

#include "boot/insn.h"

namespace mkimage {
namespace {

bool has_prefix(const insn &in, uint8_t b)
{
	for (int i = 0; i < in.prefixes.nbytes && i < 4; i++)
		if (in.prefixes.bytes[i] == b)
			return true;
	return false;
}

// VEX-encoded general-register instructions (BMI1, BMI2) need no vector
// state; everything else that carries a VEX prefix does.
std::string vex_use(const insn &in)
{
	const auto &v = in.vex_prefix;
	unsigned map = v.nbytes == 2 ? 1 : v.bytes[1] & 0x1f;
	unsigned l = v.nbytes == 2 ? (v.bytes[1] >> 2) & 1 : (v.bytes[2] >> 2) & 1;
	uint8_t op = in.opcode.bytes[0];
	bool bmi = (map == 2 && (op == 0xf2 || op == 0xf3 || op == 0xf5 || op == 0xf6 || op == 0xf7)) ||
		   (map == 3 && op == 0xf0);
	return bmi && l == 0 ? "" : "VEX-encoded: vector or mask registers";
}

// Legacy encodings in the 0F, 0F38 and 0F3A maps that use MMX or SSE
// registers or state.
std::string legacy_use(const insn &in)
{
	const uint8_t *ob = in.opcode.bytes;
	unsigned map = 0, op = ob[0];
	if (in.rex_prefix.nbytes == 2 && (in.rex_prefix.bytes[1] & 0x80)) {
		map = 1;
	} else if (ob[0] == 0x0f && in.opcode.nbytes >= 2) {
		map = 1;
		op = ob[1];
		if (op == 0x38 && in.opcode.nbytes >= 3) {
			map = 2;
			op = ob[2];
		} else if (op == 0x3a && in.opcode.nbytes >= 3) {
			map = 3;
			op = ob[2];
		}
	}
	const unsigned modrm = in.modrm.nbytes ? (uint8_t)in.modrm.bytes[0] : 0;
	const unsigned mod = modrm >> 6, reg = (modrm >> 3) & 7;
	const bool p66 = has_prefix(in, 0x66), pf2 = has_prefix(in, 0xf2), pf3 = has_prefix(in, 0xf3);
	switch (map) {
	case 1:
		if (op == 0x0e || op == 0x0f)
			return "3DNow!: mm registers";
		if ((op >= 0x10 && op <= 0x17) || (op >= 0x28 && op <= 0x2f) || (op >= 0x50 && op <= 0x77) ||
		    (op >= 0x7c && op <= 0x7f) || op == 0xc2 || (op >= 0xc4 && op <= 0xc6) || (op >= 0xd0 && op <= 0xfe))
			return "xmm or mm registers";
		if ((op == 0x78 || op == 0x79) && (p66 || pf2))
			return "SSE4a: xmm registers";
		// fxsave, fxrstor, ldmxcsr, stmxcsr, xsave, xrstor, xsaveopt; the
		// same group holds the fences, clflush and clwb.
		if (op == 0xae && in.modrm.nbytes && mod != 3 && reg <= 6 && !pf3 && !(p66 && reg == 6))
			return "SSE or extended register state";
		// xrstors, xsavec, xsaves
		if (op == 0xc7 && in.modrm.nbytes && mod != 3 && reg >= 3 && reg <= 5)
			return "extended register state";
		return "";
	case 2:
		// 0F38 80-82 (invept, invvpid, invpcid) and F0-FF (movbe, crc32,
		// adcx/adox, movdir*, enqcmd...) take general registers only.
		if ((op >= 0x80 && op <= 0x82) || op >= 0xf0)
			return "";
		return "xmm registers (0F 38 map)";
	case 3:
		return "xmm registers (0F 3A map)";
	}
	return "";
}

} // namespace

std::string simd_use(const uint8_t *code, size_t n, int *length)
{
	static bool tables = [] {
		inat_init_tables();
		return true;
	}();
	(void)tables;
	insn in;
	int avail = (int)std::min<size_t>(n, INSN_MAX_LENGTH);
	if (insn_decode(&in, code, avail, INSN_MODE_64) != 0 || in.length == 0) {
		*length = 0;
		return "";
	}
	*length = in.length;
	if (in.vex_prefix.nbytes == 4)
		return "EVEX-encoded: AVX-512 registers";
	if (in.vex_prefix.nbytes)
		return vex_use(in);
	return legacy_use(in);
}

std::vector<SimdFinding> find_simd(const uint8_t *code, size_t n)
{
	std::vector<SimdFinding> found;
	for (size_t pos = 0; pos < n;) {
		int len = 0;
		std::string what = simd_use(code + pos, n - pos, &len);
		// Bytes the decoder cannot read may hide anything: refused too,
		// and the sweep goes on from the next byte.
		bool undecodable = len == 0;
		if (undecodable) {
			what = "bytes the decoder cannot read as an instruction";
			len = 1;
		}
		if (!what.empty()) {
			std::string hex;
			char b[4];
			int shown = undecodable ? (int)std::min<size_t>(n - pos, 4) : len;
			for (int i = 0; i < shown; i++) {
				snprintf(b, sizeof b, i ? " %02x" : "%02x", code[pos + i]);
				hex += b;
			}
			found.push_back({ pos, hex, what, undecodable });
			// One finding for a run of undecodable bytes.
			for (int next = 0; undecodable && pos + len < n; len++) {
				simd_use(code + pos + len, n - pos - len, &next);
				if (next)
					break;
			}
		}
		pos += len;
	}
	return found;
}

} // namespace mkimage
