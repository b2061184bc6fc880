// Decoder cases with known fields and lengths, in 32- and 64-bit mode.
// Where the decoder's rules deliberately differ from what a processor does,
// the case says so and expects the decoder's rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/insn.h"

namespace {

// The constructor fills the instruction attribute tables as a side effect of creating an object,
// so one static instance is enough to prepare them and no test has to call the initialiser itself.
struct Tables {
	Tables() { inat_init_tables(); }
};
// Nothing reads this object; it exists for its constructor, which runs during static
// initialisation and so before gtest starts a test body. Without it the decoder and the direct
// lookups below would work on tables that this file had not prepared.
const Tables tables_ready;

// The marker has to differ from every expectation a row can state. Zero would not do, because 0 is
// a real claim: .sib_n = 0 says that no SIB byte was read.
constexpr int X = -100; // field not checked

// One row holds the input bytes and what the decoder should report. A row names only the fields it
// cares about; the rest keep X and are skipped. Designated initialisers must follow declaration
// order, so moving a member here breaks the rows that name it.
struct Case {
	const char *name;
	int mode; // 32 or 64
	std::vector<u8> bytes;
	// Expected return value of insn_decode. Zero means success; a row with another value is
	// checked for that value alone, so field expectations beside it would have no effect.
	int rc = 0;
	int len = X;
	// Repeats count here although they are not stored as new prefixes: F3 F3 90 gives 2, and F0 2E
	// 64 65 F0 gives 5 with four distinct ones.
	int pfx_n = X;   // prefixes.nbytes
	int rex_n = X;   // rex_prefix.nbytes
	int vex_n = X;   // vex_prefix.nbytes
	int op_n = X;    // opcode.nbytes
	int modrm_n = X; // 0 or 1
	int sib_n = X;
	int disp_n = X;
	// The two immediates are counted separately because some forms use both: ENTER has 2 + 1
	// bytes, a ptr16:32 far pointer 4 + 2, and a 64-bit immediate is split 4 + 4. Memory offsets
	// are counted here as well.
	int imm1_n = X;
	int imm2_n = X;
	// This and addr are effective sizes in bytes, not numbers of bytes consumed, so they take no
	// part in the length sum.
	int opnd = X;
	int addr = X;
	int rip_rel = X;
};

// Both vectors come by value, so the first can be extended and returned without touching the
// caller's data. The 15-byte row nests two calls to get 14 prefixes, one opcode and 5 trailing
// bytes, 20 in all.
std::vector<u8> cat(std::vector<u8> a, std::vector<u8> b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The parentheses matter: they pick the constructor that takes a count and a value. Braces would
// be read as a list of two elements.
std::vector<u8> fill(size_t n, u8 v)
{
	return std::vector<u8>(n, v);
}

// clang-format off
const std::vector<Case> cases = {
	// Plain one-byte forms and immediates.
	{.name = "nop", .mode = 64, .bytes = {0x90}, .len = 1, .modrm_n = 0},
	{.name = "mov r32, imm32", .mode = 64, .bytes = {0xb8, 1, 2, 3, 4}, .len = 5, .imm1_n = 4, .opnd = 4},
	{.name = "mov r64, imm64 with REX.W", .mode = 64, .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
	 .len = 10, .rex_n = 1, .imm1_n = 4, .imm2_n = 4, .opnd = 8},
	{.name = "mov r16, imm16", .mode = 64, .bytes = {0x66, 0xb8, 1, 2}, .len = 4, .pfx_n = 1, .imm1_n = 2, .opnd = 2},
	{.name = "add rax, imm32 (Iz stays 4 with REX.W)", .mode = 64, .bytes = {0x48, 0x05, 1, 2, 3, 4}, .len = 6, .imm1_n = 4},
	{.name = "enter: word and byte immediates", .mode = 32, .bytes = {0xc8, 0x10, 0x00, 0x01}, .len = 4,
	 .imm1_n = 2, .imm2_n = 1},
	{.name = "ret imm16", .mode = 64, .bytes = {0xc2, 8, 0}, .len = 3, .imm1_n = 2},
	{.name = "test r/m8, imm8 (grp3 /0)", .mode = 64, .bytes = {0xf6, 0xc0, 0x12}, .len = 3, .imm1_n = 1},
	{.name = "not r/m8 (grp3 /2, no immediate)", .mode = 64, .bytes = {0xf6, 0xd0}, .len = 2, .imm1_n = 0},
	{.name = "test r/m16, imm16", .mode = 64, .bytes = {0x66, 0xf7, 0xc0, 1, 2}, .len = 5, .imm1_n = 2},
	{.name = "neg r/m32", .mode = 64, .bytes = {0xf7, 0xd8}, .len = 2},
	{.name = "call through memory is 64-bit", .mode = 64, .bytes = {0xff, 0x10}, .len = 2, .opnd = 8},
	{.name = "inc r/m32 stays 32-bit", .mode = 64, .bytes = {0xff, 0xc0}, .len = 2, .opnd = 4},
	{.name = "pop r/m (grp1a, d64)", .mode = 64, .bytes = {0x8f, 0xc0}, .len = 2, .opnd = 8},
	{.name = "push imm8 (d64)", .mode = 64, .bytes = {0x6a, 1}, .len = 2, .opnd = 8},
	// The decoder sets the 64-bit operand size for d64 opcodes whatever 0x66
	// says, so 66 68 takes a 4-byte immediate; a processor pushes a 16-bit
	// immediate (length 4).
	{.name = "66 68: decoder rule, not the processor's", .mode = 64, .bytes = {0x66, 0x68, 1, 2, 3, 4}, .len = 6,
	 .imm1_n = 4, .opnd = 8},
	{.name = "66 68 in 32-bit mode pushes imm16", .mode = 32, .bytes = {0x66, 0x68, 1, 2}, .len = 4, .imm1_n = 2},
	{.name = "66 e8 in 64-bit mode keeps rel32", .mode = 64, .bytes = {0x66, 0xe8, 1, 2, 3, 4}, .len = 6},
	{.name = "66 e8 in 32-bit mode has rel16", .mode = 32, .bytes = {0x66, 0xe8, 1, 2}, .len = 4},
	{.name = "jcc rel32", .mode = 64, .bytes = {0x0f, 0x84, 1, 2, 3, 4}, .len = 6, .op_n = 2},

	// Memory offsets by address size.
	{.name = "mov al, moffs64", .mode = 64, .bytes = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8}, .len = 9, .imm1_n = 4,
	 .imm2_n = 4, .addr = 8},
	{.name = "mov al, moffs32 with 67", .mode = 64, .bytes = {0x67, 0xa0, 1, 2, 3, 4}, .len = 6, .imm1_n = 4,
	 .addr = 4},
	{.name = "mov eax, moffs16 with 67 in 32-bit mode", .mode = 32, .bytes = {0x67, 0xa1, 1, 2}, .len = 4,
	 .imm1_n = 2, .addr = 2},

	// Far pointers.
	{.name = "callf ptr16:32", .mode = 32, .bytes = {0x9a, 1, 2, 3, 4, 5, 6}, .len = 7, .imm1_n = 4, .imm2_n = 2},
	{.name = "jmpf ptr16:16", .mode = 32, .bytes = {0x66, 0xea, 1, 2, 3, 4}, .len = 6, .imm1_n = 2, .imm2_n = 2},
	{.name = "far pointer with a 64-bit operand size has no encoding", .mode = 64,
	 .bytes = {0x48, 0x9a, 1, 2, 3, 4, 5, 6, 7, 8}, .rc = INSN_ENODATA},

	// ModRM, SIB and displacement forms.
	{.name = "disp32 through SIB base 5", .mode = 64, .bytes = {0x8b, 0x04, 0x25, 1, 2, 3, 4}, .len = 7,
	 .modrm_n = 1, .sib_n = 1, .disp_n = 4, .rip_rel = 0},
	{.name = "SIB with disp8", .mode = 64, .bytes = {0x8b, 0x44, 0x24, 0x08}, .len = 4, .sib_n = 1, .disp_n = 1},
	{.name = "SIB with disp32", .mode = 64, .bytes = {0x8b, 0x84, 0x24, 1, 2, 3, 4}, .len = 7, .sib_n = 1,
	 .disp_n = 4},
	{.name = "rip-relative", .mode = 64, .bytes = {0x8b, 0x05, 1, 2, 3, 4}, .len = 6, .disp_n = 4, .rip_rel = 1},
	{.name = "disp32 absolute in 32-bit mode is not rip-relative", .mode = 32, .bytes = {0x8b, 0x05, 1, 2, 3, 4},
	 .len = 6, .disp_n = 4, .rip_rel = 0},
	{.name = "register operand, no displacement", .mode = 64, .bytes = {0x89, 0xd8}, .len = 2, .sib_n = 0,
	 .disp_n = 0},
	{.name = "16-bit addressing: disp16 for mod 0 rm 6", .mode = 32, .bytes = {0x67, 0x8b, 0x06, 1, 2}, .len = 5,
	 .disp_n = 2, .addr = 2},
	{.name = "16-bit addressing has no SIB", .mode = 32, .bytes = {0x67, 0x8b, 0x04}, .len = 3, .sib_n = 0},
	{.name = "16-bit addressing: disp16 for mod 2", .mode = 32, .bytes = {0x67, 0x8b, 0x87, 1, 2}, .len = 5,
	 .disp_n = 2},
	{.name = "32-bit addressing in 64-bit mode", .mode = 64, .bytes = {0x67, 0x8b, 0x04, 0x25, 1, 2, 3, 4},
	 .len = 8, .disp_n = 4, .addr = 4},

	// Legacy prefixes.
	{.name = "repeated prefix is consumed once recorded", .mode = 64, .bytes = {0xf3, 0xf3, 0x90}, .len = 3,
	 .pfx_n = 2},
	{.name = "66 66 toggles the operand size only once", .mode = 64, .bytes = {0x66, 0x66, 0xb8, 1, 2}, .len = 5,
	 .opnd = 2},
	{.name = "fifth distinct prefix is taken as the opcode", .mode = 64,
	 .bytes = {0x66, 0x67, 0x2e, 0x3e, 0x26, 0x90}, .len = 5, .pfx_n = 4, .op_n = 1},
	{.name = "buffer of prefixes only", .mode = 64, .bytes = {0x66, 0x66, 0xf3}, .rc = INSN_ENODATA},
	{.name = "last prefix F2 selects the F2 column (crc32)", .mode = 64, .bytes = {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xc8},
	 .len = 6, .pfx_n = 2, .op_n = 3, .modrm_n = 1},
	// The column is chosen by the last of 66/F2/F3, where a processor lets
	// F3 win over 66: F3 66 0F B8 is POPCNT r16 (length 5) on hardware but
	// reads the empty 66 column here (no ModRM, length 4).
	{.name = "F3 66 0F B8: decoder rule, not the processor's", .mode = 64, .bytes = {0xf3, 0x66, 0x0f, 0xb8, 0xc0},
	 .len = 4, .modrm_n = 0},
	// Only the last prefix selects a column: a segment prefix after 66
	// hides it (a processor still reads CVTTPD2DQ with ModRM, length 5).
	{.name = "66 2E 0F E6: decoder rule, not the processor's", .mode = 64, .bytes = {0x66, 0x2e, 0x0f, 0xe6, 0xc0},
	 .len = 4, .modrm_n = 0},
	{.name = "2E 66 0F E6 is cvttpd2dq", .mode = 64, .bytes = {0x2e, 0x66, 0x0f, 0xe6, 0xc0}, .len = 5, .modrm_n = 1},
	// ModRM.mod selects SIB and displacement for every ModRM opcode; for
	// MOV to/from CR/DR a processor ignores mod (length 3).
	{.name = "0F 20 05: decoder rule, not the processor's", .mode = 64, .bytes = {0x0f, 0x20, 0x05, 1, 2, 3, 4},
	 .len = 7, .disp_n = 4},
	{.name = "66 F3 0F B8 is popcnt r16", .mode = 64, .bytes = {0x66, 0xf3, 0x0f, 0xb8, 0xc0}, .len = 5,
	 .modrm_n = 1, .opnd = 2},
	{.name = "four distinct prefixes and a repeat", .mode = 64,
	 .bytes = {0xf0, 0x2e, 0x64, 0x65, 0xf0, 0x83, 0x00, 0x01}, .len = 8, .pfx_n = 5, .imm1_n = 1},
	{.name = "pause", .mode = 32, .bytes = {0xf3, 0x90}, .len = 2},
	{.name = "rep insd", .mode = 64, .bytes = {0xf3, 0x6d}, .len = 2},
	{.name = "in al, imm8", .mode = 64, .bytes = {0xe4, 0x70}, .len = 2},
	{.name = "out dx, eax", .mode = 64, .bytes = {0xef}, .len = 1},

	// Emulation prefixes count in the length.
	{.name = "xen emulation prefix", .mode = 64, .bytes = {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, .len = 7,
	 .op_n = 2},
	{.name = "zoh emulation prefix", .mode = 64, .bytes = {0x0f, 0x0b, 'z', 'o', 'h', 0x0f, 0xa2}, .len = 7,
	 .op_n = 2},
	{.name = "ud2 followed by other letters", .mode = 64, .bytes = {0x0f, 0x0b, 'x', 'e', 'm'}, .len = 2, .op_n = 2},
	{.name = "emulation prefix with nothing after it", .mode = 64, .bytes = {0x0f, 0x0b, 'x', 'e', 'n'},
	 .rc = INSN_ENODATA},

	// REX and REX2.
	{.name = "40-4f are REX in 64-bit mode", .mode = 64, .bytes = {0x41, 0x90}, .len = 2, .rex_n = 1},
	{.name = "40-4f are inc/dec in 32-bit mode", .mode = 32, .bytes = {0x40}, .len = 1, .rex_n = 0, .op_n = 1},
	{.name = "REX.W sets the 64-bit operand size", .mode = 64, .bytes = {0x48, 0x89, 0xd8}, .len = 3, .opnd = 8},
	{.name = "REX2 with W", .mode = 64, .bytes = {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, .len = 11, .rex_n = 2,
	 .vex_n = 0, .op_n = 1, .opnd = 8},
	{.name = "REX2.M selects the 0F map without an escape byte", .mode = 64, .bytes = {0xd5, 0x80, 0xa2}, .len = 3,
	 .rex_n = 2, .op_n = 1},
	{.name = "REX2.M with a prefix column (addpd)", .mode = 64, .bytes = {0x66, 0xd5, 0x80, 0x58, 0xc0}, .len = 5,
	 .modrm_n = 1},
	// REX2 followed by 0F reads no escape byte (the processor raises #UD).
	{.name = "REX2 then 0F: no escape byte is read", .mode = 64, .bytes = {0xd5, 0x00, 0x0f, 0xa2}, .len = 3,
	 .op_n = 1},
	{.name = "REX2 without payload", .mode = 64, .bytes = {0xd5}, .rc = INSN_ENODATA},
	{.name = "REX2 with a group immediate (test r/m32, imm32)", .mode = 64, .bytes = {0xd5, 0x11, 0xf7, 0xc0, 1, 2, 3, 4},
	 .len = 8, .imm1_n = 4},
	{.name = "REX2.W add r/m64, imm32", .mode = 64, .bytes = {0xd5, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, .len = 8, .opnd = 8},
	{.name = "REX2 jmpabs (A1 with a 64-bit offset)", .mode = 64, .bytes = {0xd5, 0x00, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8},
	 .len = 11},
	{.name = "REX2.M bswap without ModRM", .mode = 64, .bytes = {0xd5, 0x91, 0xc8}, .len = 3, .modrm_n = 0},
	{.name = "REX2 stops the prefix stage: C5 is then the opcode", .mode = 64, .bytes = {0xd5, 0x00, 0xc5, 0xc0},
	 .len = 4, .vex_n = 0, .modrm_n = 1},
	{.name = "d5 is aad imm8 in 32-bit mode", .mode = 32, .bytes = {0xd5, 0x0a}, .len = 2, .rex_n = 0, .imm1_n = 1},
	// A REX byte before VEX is recorded and the VEX still decoded (#UD on
	// a processor).
	{.name = "REX before VEX: decoder rule", .mode = 64, .bytes = {0x40, 0xc5, 0xf8, 0x77}, .len = 4, .rex_n = 1,
	 .vex_n = 2},

	// VEX and EVEX.
	{.name = "vzeroupper (VEX2)", .mode = 64, .bytes = {0xc5, 0xf8, 0x77}, .len = 3, .vex_n = 2, .op_n = 1},
	{.name = "VEX2 in 32-bit mode with mod 3", .mode = 32, .bytes = {0xc5, 0xf8, 0x77}, .len = 3, .vex_n = 2},
	{.name = "c5 with mod < 3 in 32-bit mode is lds", .mode = 32, .bytes = {0xc5, 0x06}, .len = 2, .vex_n = 0,
	 .modrm_n = 1},
	{.name = "c4 with mod < 3 in 32-bit mode is les", .mode = 32, .bytes = {0xc4, 0x44, 0x24, 0x08}, .len = 4,
	 .vex_n = 0, .sib_n = 1, .disp_n = 1},
	{.name = "62 with mod < 3 in 32-bit mode is bound", .mode = 32, .bytes = {0x62, 0x00}, .len = 2, .vex_n = 0},
	{.name = "andn (VEX3 map 2)", .mode = 64, .bytes = {0xc4, 0xe2, 0x78, 0xf2, 0xc0}, .len = 5, .vex_n = 3,
	 .opnd = 4},
	{.name = "andn with VEX.W", .mode = 64, .bytes = {0xc4, 0xe2, 0xf8, 0xf2, 0xc0}, .len = 5, .opnd = 8},
	{.name = "VEX.W does not count in 32-bit mode", .mode = 32, .bytes = {0xc4, 0xe2, 0xf8, 0xf2, 0xc0}, .len = 5,
	 .opnd = 4},
	{.name = "vpblendvb register in imm8 (is4)", .mode = 64, .bytes = {0xc4, 0xe3, 0x79, 0x4c, 0xc1, 0x20}, .len = 6,
	 .imm1_n = 1},
	{.name = "vpsrldq (VEX group, pp 66)", .mode = 64, .bytes = {0xc5, 0xf9, 0x73, 0xd8, 0x04}, .len = 5,
	 .imm1_n = 1},
	{.name = "VEX group member without VEX form", .mode = 64, .bytes = {0xc5, 0xf8, 0x73, 0xd8, 0x04},
	 .rc = INSN_EINVAL},
	{.name = "blsr (VEX group 17 /1)", .mode = 64, .bytes = {0xc4, 0xe2, 0x78, 0xf3, 0xc8}, .len = 5},
	{.name = "VEX group 17 /0 is invalid", .mode = 64, .bytes = {0xc4, 0xe2, 0x78, 0xf3, 0xc0}, .rc = INSN_EINVAL},
	{.name = "VEX-only opcode without VEX", .mode = 64, .bytes = {0x0f, 0x38, 0xf2, 0xc0}, .rc = INSN_EINVAL},
	{.name = "EVEX-only opcode with VEX", .mode = 64, .bytes = {0xc4, 0xe2, 0x79, 0x1f, 0xc0}, .rc = INSN_EINVAL},
	{.name = "VEX map 0 has no table", .mode = 64, .bytes = {0xc4, 0xe0, 0x78, 0x10, 0xc0}, .rc = INSN_EINVAL},
	{.name = "vaddps zmm (EVEX)", .mode = 64, .bytes = {0x62, 0xf1, 0x7c, 0x48, 0x58, 0xc0}, .len = 6, .vex_n = 4,
	 .opnd = 4},
	{.name = "vaddpd zmm (EVEX.W)", .mode = 64, .bytes = {0x62, 0xf1, 0xfd, 0x48, 0x58, 0x40, 0x01}, .len = 7,
	 .disp_n = 1, .opnd = 8},
	{.name = "vpabsq (EVEX-only)", .mode = 64, .bytes = {0x62, 0xf2, 0xfd, 0x48, 0x1f, 0xc1}, .len = 6},
	{.name = "vaddph (EVEX map 5)", .mode = 64, .bytes = {0x62, 0xf5, 0x7c, 0x48, 0x58, 0xc0}, .len = 6},
	{.name = "vfmadd132ph (EVEX map 6)", .mode = 64, .bytes = {0x62, 0xf6, 0x7d, 0x48, 0x98, 0xc0}, .len = 6},
	{.name = "EVEX in 32-bit mode", .mode = 32, .bytes = {0x62, 0xf1, 0x7c, 0x48, 0x58, 0xc0}, .len = 6, .vex_n = 4},
	{.name = "APX add r/m16, imm16 (map 4, 66 W0: 16-bit)", .mode = 64,
	 .bytes = {0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 0x34, 0x12}, .len = 8, .imm1_n = 2, .opnd = 2},
	{.name = "APX imul r16, r/m16, imm16 (map 4, 66 column)", .mode = 64,
	 .bytes = {0x62, 0xf4, 0x7d, 0x08, 0x69, 0xc0, 0x34, 0x12}, .len = 8, .imm1_n = 2, .opnd = 2},
	{.name = "APX add r/m16, r16 (map 4, 66 column)", .mode = 64, .bytes = {0x62, 0xf4, 0x7d, 0x18, 0x01, 0xc0},
	 .len = 6, .opnd = 2},
	{.name = "APX add r/m64, imm32 (map 4, W1)", .mode = 64,
	 .bytes = {0x62, 0xf4, 0xfd, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, .len = 10, .imm1_n = 4, .opnd = 8},
	{.name = "APX add r/m32, imm32 (map 4, no prefix)", .mode = 64,
	 .bytes = {0x62, 0xf4, 0x7c, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, .len = 10, .opnd = 4},
	{.name = "APX ctest r/m32, imm32 (map 4 group F7 /0)", .mode = 64,
	 .bytes = {0x62, 0xf4, 0x7c, 0x08, 0xf7, 0xc0, 1, 2, 3, 4}, .len = 10, .imm1_n = 4},
	{.name = "APX not r/m32 (map 4 group F7 /2)", .mode = 64, .bytes = {0x62, 0xf4, 0x7c, 0x18, 0xf7, 0xd0},
	 .len = 6, .imm1_n = 0},
	{.name = "map 4 with VEX is invalid", .mode = 64, .bytes = {0xc4, 0xe4, 0x78, 0x01, 0xc0}, .rc = INSN_EINVAL},
	{.name = "urdmsr (VEX map 7, F2)", .mode = 64, .bytes = {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, .len = 9,
	 .imm1_n = 4},
	{.name = "VEX map 7 with pp 66 has no table", .mode = 64, .bytes = {0xc4, 0xe7, 0x79, 0xf8, 0xc0, 1, 2, 3, 4},
	 .rc = INSN_EINVAL},
	{.name = "kandw (VEX, 0F 41)", .mode = 64, .bytes = {0xc5, 0xfc, 0x41, 0xc1}, .len = 4},
	{.name = "kandb (VEX pp 66 column)", .mode = 64, .bytes = {0xc5, 0xfd, 0x41, 0xc1}, .len = 4},
	{.name = "cmovno with 66 keeps its ModRM", .mode = 64, .bytes = {0x66, 0x0f, 0x41, 0xc1}, .len = 4, .modrm_n = 1},
	{.name = "cmovno with F2 keeps its ModRM", .mode = 64, .bytes = {0xf2, 0x0f, 0x41, 0xc1}, .len = 4, .modrm_n = 1},

	// Escape maps.
	{.name = "cpuid", .mode = 64, .bytes = {0x0f, 0xa2}, .len = 2, .op_n = 2},
	{.name = "rdtscp", .mode = 64, .bytes = {0x0f, 0x01, 0xf9}, .len = 3, .modrm_n = 1},
	{.name = "vmgexit", .mode = 64, .bytes = {0xf3, 0x0f, 0x01, 0xd9}, .len = 4},
	{.name = "pvalidate", .mode = 64, .bytes = {0xf2, 0x0f, 0x01, 0xff}, .len = 4},
	{.name = "tdcall", .mode = 64, .bytes = {0x66, 0x0f, 0x01, 0xcc}, .len = 4},
	{.name = "psrldq (group 14 /3 through the 66 column)", .mode = 64, .bytes = {0x66, 0x0f, 0x73, 0xd8, 0x04},
	 .len = 5, .imm1_n = 1},
	{.name = "psrlq mm (group 14 /2)", .mode = 64, .bytes = {0x0f, 0x73, 0xd0, 0x04}, .len = 4},
	{.name = "pshufd", .mode = 64, .bytes = {0x66, 0x0f, 0x70, 0xc1, 0x1b}, .len = 5, .imm1_n = 1},
	{.name = "palignr mm (0F 3A)", .mode = 64, .bytes = {0x0f, 0x3a, 0x0f, 0xc1, 0x08}, .len = 5, .op_n = 3},
	{.name = "roundps (0F 3A, 66)", .mode = 64, .bytes = {0x66, 0x0f, 0x3a, 0x08, 0xc1, 0x00}, .len = 6},
	{.name = "3DNow! suffix read as an immediate", .mode = 32, .bytes = {0x0f, 0x0f, 0xc1, 0xb4}, .len = 4,
	 .imm1_n = 1},
	{.name = "escape byte missing", .mode = 64, .bytes = {0x0f, 0x38}, .rc = INSN_ENODATA},

	// Buffer limits.
	{.name = "15-byte instruction from a longer buffer", .mode = 64,
	 .bytes = cat(cat(fill(14, 0x66), {0x90}), fill(5, 0x90)), .len = 15, .pfx_n = 14},
	{.name = "instruction needing a 16th byte", .mode = 64, .bytes = cat(fill(15, 0x66), fill(5, 0x90)),
	 .rc = INSN_ENODATA},
	{.name = "missing immediate byte", .mode = 64, .bytes = {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7}, .rc = INSN_ENODATA},
	{.name = "missing SIB", .mode = 64, .bytes = {0x8b, 0x04}, .rc = INSN_ENODATA},
	{.name = "empty buffer", .mode = 64, .bytes = {}, .rc = INSN_ENODATA},
};
// clang-format on

std::string hex(const std::vector<u8> &b)
{
	std::string s;
	// Room for two hex digits, the space and the terminating NUL, which is exactly what one byte
	// prints.
	char buf[4];
	for (u8 c : b) {
		snprintf(buf, sizeof(buf), "%02x ", c);
		s += buf;
	}
	return s;
}

// Runs each row through a full decode, then compares the stated fields and the length sum. A wrong
// return code is fatal and ends the whole table, since the fields would mean nothing; a wrong
// field is only recorded, and the remaining rows still run.
TEST(InsnDecode, CaseTable)
{
	for (const Case &c : cases) {
		// The checks below are shared by all rows, so this trace is what tells a failing row
		// apart: it adds the name, the bytes and the mode to each message.
		SCOPED_TRACE(std::string(c.name) + " [" + hex(c.bytes) + "] mode " + std::to_string(c.mode));
		// Exact-size heap copy so a read past the buffer is caught by ASan
		// builds; never pass a null pointer.
		std::vector<u8> buf = c.bytes;
		// This matters for the empty row only, where data() could otherwise be null. The size
		// stays 0, so the decoder is still told that there is nothing to read.
		buf.reserve(1);
		insn in;
		// A mode other than 64 is decoded as 32-bit, so a mistyped mode in a row would not be
		// reported as such.
		int rc = insn_decode(&in, buf.data(), (int)buf.size(), c.mode == 64 ? INSN_MODE_64 : INSN_MODE_32);
		ASSERT_EQ(rc, c.rc);
		// After an expected refusal the decode is incomplete, so no counts are compared. What a
		// refusal leaves in the structure is covered by RefusalClearsAttr.
		if (rc)
			continue;
		// Expected value first, decoded value second. X turns the comparison off, and the label
		// names the field, as the failing line is the same for all of them.
		auto check = [](int want, int got, const char *what) {
			if (want != X)
				EXPECT_EQ(want, got) << what;
		};
		check(c.len, in.length, "length");
		check(c.pfx_n, in.prefixes.nbytes, "prefixes.nbytes");
		check(c.rex_n, in.rex_prefix.nbytes, "rex_prefix.nbytes");
		check(c.vex_n, in.vex_prefix.nbytes, "vex_prefix.nbytes");
		check(c.op_n, in.opcode.nbytes, "opcode.nbytes");
		check(c.modrm_n, in.modrm.nbytes, "modrm.nbytes");
		check(c.sib_n, in.sib.nbytes, "sib.nbytes");
		check(c.disp_n, in.displacement.nbytes, "displacement.nbytes");
		check(c.imm1_n, in.immediate1.nbytes, "immediate1.nbytes");
		check(c.imm2_n, in.immediate2.nbytes, "immediate2.nbytes");
		check(c.opnd, in.opnd_bytes, "opnd_bytes");
		check(c.addr, in.addr_bytes, "addr_bytes");
		if (c.rip_rel != X)
			EXPECT_EQ(c.rip_rel, (int)insn_rip_relative(&in)) << "rip relative";
		// The length is the sum of the parts.
		int sum = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes +
			  in.opcode.nbytes + in.modrm.nbytes + in.sib.nbytes + in.displacement.nbytes +
			  in.immediate1.nbytes + in.immediate2.nbytes;
		// This holds for every accepted row, even one that states only a length, and catches a
		// byte that was consumed but not attributed to a part, or counted twice. MOV r64, imm64
		// gives 1 REX + 1 opcode + 4 + 4 = 10; the Xen-prefixed CPUID gives 5 + 2 = 7.
		EXPECT_EQ(sum, in.length);
	}
}

// The table checks sizes; this test checks the values stored in the fields. One insn is reused
// throughout, so each decode must also replace what the previous one left behind.
TEST(InsnDecode, RecordedFields)
{
	insn in;
	const u8 crc[] = { 0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xc8 };
	ASSERT_EQ(0, insn_decode(&in, crc, sizeof(crc), INSN_MODE_64));
	// Slot 3 holds the last prefix, the one that selects the table column, while slot 0 still
	// holds the first one seen. Here 66 comes first and F2 last, so F2 decides.
	EXPECT_EQ(0xf2, in.prefixes.bytes[3]);
	EXPECT_EQ(0x66, in.prefixes.bytes[0]);
	// The expected attribute is looked up directly: opcode F1, column 3 for F2, and escape id 2
	// for the 0F 38 map. The decoder must have arrived at the same cell from the raw bytes.
	EXPECT_EQ(inat_get_escape_attribute(0xf1, 3, 2u << INAT_ESC_SHIFT), in.attr);
	// If both cells held the same value, the comparison above would pass even for a decoder that
	// ignored the prefix and read column 0.
	EXPECT_NE(in.attr, opcode_attr_escape_index[2][0][0xf1]) << "F2 column must differ from the movbe cell";
	EXPECT_EQ(0x0f, in.opcode.bytes[0]);
	EXPECT_EQ(0x38, in.opcode.bytes[1]);
	EXPECT_EQ(0xf1, in.opcode.bytes[2]);
	EXPECT_EQ(0xc8, (u8)in.modrm.value);

	const u8 rep[] = { 0xf3, 0xf3, 0x90 };
	ASSERT_EQ(0, insn_decode(&in, rep, sizeof(rep), INSN_MODE_64));
	// A single distinct prefix shows up twice: in slot 0 as the first one seen and in slot 3 as
	// the last. The repeat adds no entry of its own, so slots 1 and 2 stay zero.
	EXPECT_EQ(0xf3, in.prefixes.bytes[0]);
	EXPECT_EQ(0, in.prefixes.bytes[1]);
	EXPECT_EQ(0, in.prefixes.bytes[2]);
	EXPECT_EQ(0xf3, in.prefixes.bytes[3]);

	// A repeated last prefix swaps places with the old bytes[3].
	const u8 swap[] = { 0xf2, 0x66, 0x2e, 0x3e, 0xf2, 0x90 };
	// The four distinct prefixes fill the slots as F2 66 2E 3E. The second F2 is then the last
	// prefix and must be in slot 3, so 3E moves to slot 0, which F2 held, and the result is 3E 66
	// 2E F2.
	ASSERT_EQ(0, insn_decode(&in, swap, sizeof(swap), INSN_MODE_64));
	EXPECT_EQ(0x3e, in.prefixes.bytes[0]);
	EXPECT_EQ(0x66, in.prefixes.bytes[1]);
	EXPECT_EQ(0x2e, in.prefixes.bytes[2]);
	EXPECT_EQ(0xf2, in.prefixes.bytes[3]);
	// Four slots, but five bytes consumed: the count has to include the repeat or the instruction
	// length would be one short.
	EXPECT_EQ(5, in.prefixes.nbytes);

	// VEX2 records a synthesised third byte.
	const u8 vex2[] = { 0xc5, 0xf9, 0x58, 0xc0 };
	ASSERT_EQ(0, insn_decode(&in, vex2, sizeof(vex2), INSN_MODE_64));
	EXPECT_EQ(0xc5, in.vex_prefix.bytes[0]);
	EXPECT_EQ(0xf9, in.vex_prefix.bytes[1]);
	// F9 with its top bit cleared is 79. In the two-byte form that bit is R, while in the third
	// byte of the long form it is W, so copying it unchanged would make this instruction look like
	// one with VEX.W set.
	EXPECT_EQ(0x79, in.vex_prefix.bytes[2]);

	// Immediates and displacements are sign-extended.
	const u8 imm[] = { 0x66, 0x81, 0x80, 0x80, 0xff, 0xff, 0xff, 0x00, 0x80 };
	// ModRM 80 has mod 2 and rm 0, so a 4-byte displacement follows: 80 FF FF FF is FFFFFF80, or
	// -128. Prefix 66 cuts the immediate to two bytes, 00 80, which is 8000 and extends to -32768.
	ASSERT_EQ(0, insn_decode(&in, imm, sizeof(imm), INSN_MODE_64));
	EXPECT_EQ(-128, in.displacement.value);
	EXPECT_EQ(-32768, in.immediate.value);
	const u8 moff[] = { 0xa1, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55 };
	ASSERT_EQ(0, insn_decode(&in, moff, sizeof(moff), INSN_MODE_64));
	// The 8-byte offset is kept as two little-endian halves, the low one first. Together they form
	// the address 5566778811223344.
	EXPECT_EQ(0x11223344, in.moffset1.value);
	EXPECT_EQ(0x55667788, in.moffset2.value);
	EXPECT_TRUE(in.moffset2.got);

	// Emulation prefix.
	const u8 emu[] = { 0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2 };
	ASSERT_EQ(0, insn_decode(&in, emu, sizeof(emu), INSN_MODE_64));
	// Five bytes are 0F 0B plus the three letters. They are kept apart from the opcode, so its
	// bytes start at the second 0F and the A2 of CPUID lands in index 1.
	EXPECT_EQ(5, in.emulate_prefix_size);
	EXPECT_EQ(0xa2, in.opcode.bytes[1]);
}

// A refused instruction must not leave a usable attribute or a stage marked as done. The two
// inputs are refused at different stages, so a different got flag is checked for each.
TEST(InsnDecode, RefusalClearsAttr)
{
	insn in;
	const u8 andn[] = { 0x0f, 0x38, 0xf2, 0xc0 };
	EXPECT_EQ(INSN_EINVAL, insn_decode(&in, andn, sizeof(andn), INSN_MODE_64));
	EXPECT_EQ(0u, in.attr);
	EXPECT_FALSE(in.opcode.got);
	// The opcode passes here, because 73 is a group and the opcode alone cannot settle it. Only
	// ModRM D8, whose reg field is 3, picks a member, and that member has no VEX form without pp
	// 66, so the ModRM stage refuses.
	const u8 grp[] = { 0xc5, 0xf8, 0x73, 0xd8, 0x04 };
	EXPECT_EQ(INSN_EINVAL, insn_decode(&in, grp, sizeof(grp), INSN_MODE_64));
	EXPECT_EQ(0u, in.attr);
	EXPECT_FALSE(in.modrm.got);
}

// A stage that has already run must consume nothing when it is asked for again. If one did, its
// byte count or the position in the buffer would move and the structure would no longer match a
// single full decode.
TEST(InsnDecode, StagesAreIdempotent)
{
	const u8 code[] = { 0x66, 0x67, 0x48, 0x8b, 0x84, 0x24, 1, 2, 3, 4 };
	insn whole, staged;
	ASSERT_EQ(0, insn_decode(&whole, code, sizeof(code), INSN_MODE_64));

	// The last argument selects 64-bit decoding. Both structures use the same array, so pointers
	// into the buffer, if kept, agree in the byte comparison below.
	insn_init(&staged, code, sizeof(code), 1);
	// Asking for a late field first runs the earlier stages once.
	ASSERT_EQ(0, insn_get_displacement(&staged));
	// The first round still has work to do, since the length stage finishes the decode; the next
	// two run on a completed instruction and must change nothing.
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(0, insn_get_prefixes(&staged));
		ASSERT_EQ(0, insn_get_opcode(&staged));
		ASSERT_EQ(0, insn_get_modrm(&staged));
		ASSERT_EQ(0, insn_get_sib(&staged));
		ASSERT_EQ(0, insn_get_length(&staged));
	}
	// This compares the raw storage, padding included, so it also covers fields that no test
	// names. It relies on both ways of starting a decode leaving the unused bytes equal.
	EXPECT_EQ(0, std::memcmp(&whole, &staged, sizeof(whole)));
	// REX.W wins over 66, which alone would give 2. The address size is 4 because 67 halves the
	// 64-bit default, and the length is 2 prefixes + REX + opcode + ModRM + SIB + 4 displacement
	// bytes.
	EXPECT_EQ(8, staged.opnd_bytes);
	EXPECT_EQ(4, staged.addr_bytes);
	EXPECT_EQ(10, staged.length);
}

// The same bytes tell the modes apart: with 48 read as REX.W they form one 10-byte MOV, and in
// 32-bit mode 48 is a complete instruction by itself.
TEST(InsnDecode, KernelModeIs64Bit)
{
	const u8 code[] = { 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8 };
	insn in;
	ASSERT_EQ(0, insn_decode(&in, code, sizeof(code), INSN_MODE_KERN));
	EXPECT_EQ(1, in.x86_64);
	EXPECT_EQ(10, in.length);
	ASSERT_EQ(0, insn_decode(&in, code, sizeof(code), INSN_MODE_32));
	EXPECT_EQ(0, in.x86_64);
	EXPECT_EQ(1, in.length); // dec eax
}

// Every proper prefix of a decodable instruction runs out of data, and
// bytes past the instruction change nothing.
TEST(InsnDecode, TruncationAndTrailingBytes)
{
	for (const Case &c : cases) {
		// Refused rows have no length to cut at. Buffers over 15 bytes are left out because the
		// resize below would shorten them instead of padding them.
		if (c.rc || c.bytes.size() > 15)
			continue;
		SCOPED_TRACE(c.name);
		insn full;
		auto mode = c.mode == 64 ? INSN_MODE_64 : INSN_MODE_32;
		ASSERT_EQ(0, insn_decode(&full, c.bytes.data(), (int)c.bytes.size(), mode));
		// The limit is the decoded length, not the size of the row, since some rows carry bytes
		// past their instruction. Length 0 is included, which is why the copy reserves a byte
		// again.
		for (size_t n = 0; n < full.length; n++) {
			std::vector<u8> part(c.bytes.begin(), c.bytes.begin() + n);
			part.reserve(1);
			insn in;
			// Cutting inside the emulation prefix turns it into ud2.
			if (full.emulate_prefix_size && n >= 2 && n < 5)
				continue;
			// Cuts 2 to 4 of an emulation prefix were skipped above because 0F 0B then decodes as
			// a complete two-byte instruction. Cut 1 leaves a bare escape byte and cut 5 a prefix
			// with nothing after it, so both still run out of data.
			EXPECT_EQ(INSN_ENODATA, insn_decode(&in, part.data(), (int)n, mode)) << "cut at " << n;
		}
		std::vector<u8> longer = c.bytes;
		// Padding to 15 bytes, the longest an x86 instruction can be, lets the decoder read on if
		// it wants to. An unchanged length and attribute show that it stopped in the same place
		// and chose the same table cell.
		longer.resize(15, 0xcc);
		insn in;
		ASSERT_EQ(0, insn_decode(&in, longer.data(), 15, mode));
		EXPECT_EQ(full.length, in.length);
		EXPECT_EQ(full.attr, in.attr);
	}
}

// Queries the tables without the decoder, first for single known entries and then for properties
// that must hold across whole tables, so a bad table entry can be told from a decoding error.
TEST(InsnTables, Lookups)
{
	// Escape and prefix ids.
	EXPECT_EQ(1u << INAT_ESC_SHIFT, inat_get_opcode_attribute(0x0f) & INAT_ESC_MASK);
	// The third argument is the attribute of the escape byte before it. From id 1, set by 0F, the
	// byte 38 leads to id 2 and 3A to id 3.
	EXPECT_EQ(2u << INAT_ESC_SHIFT, inat_get_escape_attribute(0x38, 0, 1u << INAT_ESC_SHIFT) & INAT_ESC_MASK);
	EXPECT_EQ(3u << INAT_ESC_SHIFT, inat_get_escape_attribute(0x3a, 0, 1u << INAT_ESC_SHIFT) & INAT_ESC_MASK);
	// The id is the column index used with the tables, with 0 for no prefix. F0 is a real prefix
	// but selects no column, and 00 is what an empty prefix slot holds, so both give 0.
	EXPECT_EQ(1, inat_get_last_prefix_id(0x66));
	EXPECT_EQ(2, inat_get_last_prefix_id(0xf3));
	EXPECT_EQ(3, inat_get_last_prefix_id(0xf2));
	EXPECT_EQ(0, inat_get_last_prefix_id(0xf0));
	EXPECT_EQ(0, inat_get_last_prefix_id(0x00));
	// clang-format off
	const struct {
		u8 byte;
		// Ids 1 to 3 match the column numbers above. 40 and 4F are the two ends of the REX range
		// and share one id, and 90 stands for an ordinary opcode, which has none.
		u32 id;
	} pfx[] = {{0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 4}, {0x2e, 5}, {0x3e, 6}, {0x26, 7}, {0x64, 8},
		   {0x65, 9}, {0x36, 10}, {0x67, 11}, {0x40, 12}, {0x4f, 12}, {0xc5, 13}, {0xc4, 14}, {0x62, 15},
		   {0xd5, 16}, {0x90, 0}};
	// clang-format on
	for (auto &p : pfx)
		EXPECT_EQ(p.id, inat_get_opcode_attribute(p.byte) & INAT_PFX_MASK) << std::hex << (int)p.byte;

	// No-REX2 rows.
	for (int b : { 0x70, 0x7f, 0xa0, 0xaf, 0xe4, 0xe7, 0xec, 0xef })
		EXPECT_TRUE(inat_get_opcode_attribute(b) & INAT_NO_REX2) << b;
	for (int b : { 0x30, 0x35, 0x37 })
		EXPECT_TRUE(inat_get_escape_attribute(b, 0, 1u << INAT_ESC_SHIFT) & INAT_NO_REX2) << b;
	// 36 lies between marked opcodes, so this catches a table that flags the whole range 30 to 37.
	EXPECT_FALSE(inat_get_escape_attribute(0x36, 0, 1u << INAT_ESC_SHIFT) & INAT_NO_REX2);

	// VEX maps 1-3 share the escape tables; map 7 has no 66 table.
	for (int m = 1; m <= 3; m++)
		for (int p = 0; p < 4; p++)
			EXPECT_EQ(opcode_attr_escape_index[m][p], opcode_attr_avx_index[m][p]);
	// A null entry means that the map has no table for that column. These two are behind the
	// INSN_EINVAL rows for map 7 with pp 66 and for map 0.
	EXPECT_EQ(nullptr, opcode_attr_avx_index[7][1]);
	EXPECT_EQ(nullptr, opcode_attr_avx_index[0][0]);
	// Out-of-range indexes must give 0 instead of reading past the index array: 32 does not fit
	// the five-bit map field, and 4 does not fit the two-bit pp field.
	EXPECT_EQ(0u, inat_get_avx_attribute(0x58, 32, 0));
	EXPECT_EQ(0u, inat_get_avx_attribute(0x58, 1, 4));

	// Structural properties the decoder relies on.
	for (int e = 2; e <= 3; e++)
		for (int p = 0; p < 4; p++)
			for (int b = 0; b < 256; b++)
				if (opcode_attr_escape_index[e][p])
					EXPECT_EQ(0u, opcode_attr_escape_index[e][p][b] & INAT_ESC_MASK);
	for (int m = 0; m <= INAT_AVX_MAP_MAX; m++)
		for (int p = 0; p < 4; p++) {
			if (!opcode_attr_avx_index[m][p])
				continue;
			// A map may leave out prefix columns, but one that has a prefix column must also have
			// column 0.
			EXPECT_TRUE(opcode_attr_avx_index[m][0]) << "map " << m << " without a no-prefix table";
			for (int b = 0; b < 256; b++) {
				u32 a = opcode_attr_avx_index[m][p][b];
				// An entry restricted to VEX or EVEX must also be marked as accepting VEX, unless
				// it is a group, where the member chosen by ModRM settles the matter.
				if (a & (INAT_VEXONLY | INAT_EVEXONLY))
					EXPECT_TRUE(a & (INAT_VEXOK | INAT_GRP_MASK)) << m << "/" << p << "/" << b;
				// The group member is picked by the reg field of ModRM, so a group entry without
				// the ModRM flag could not be resolved.
				if (a & INAT_GRP_MASK)
					EXPECT_TRUE(a & INAT_MODRM);
			}
		}
	for (int g = 0; g <= INAT_GROUP_MAX; g++)
		for (int p = 1; p < 4; p++)
			if (opcode_attr_group_index[g][p])
				EXPECT_TRUE(opcode_attr_group_index[g][0]);
	// Group number 0 means that an opcode is in no group, so it must not lead to a table.
	EXPECT_EQ(nullptr, opcode_attr_group_index[0][0]);
	// Bits 24 and 26-31 stay clear everywhere.
	for (int b = 0; b < 256; b++)
		EXPECT_EQ(0u, inat_get_opcode_attribute(b) & 0xfd000000u);
}

} // namespace
