// Differential test of the decoder against Zydis over a structured corpus
// (mode x map x mandatory prefix x opcode x ModRM.reg x ModRM/SIB form, the
// same for VEX2/VEX3/EVEX with pp, W and L) and seeded random byte streams.
//
// The comparison and its listed rules are in zydis_oracle.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boot/insn.h"
#include "zydis_oracle.h"

namespace {

using namespace zydis_oracle;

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
	static Oracle o;
	return o;
}

void compare(Stats &st, const u8 *b, int n, bool x64)
{
	st.total++;
	Result z;
	Ours o{};
	std::string field = difference(oracle(), b, n, x64, &z, &o);
	if (!z.ok)
		return; // one-way: the decoder may accept or refuse
	st.oracle_ok++;
	if (field.empty()) {
		st.agree++;
		return;
	}
	if (const char *rule = listed_rule(b, n, x64, z)) {
		st.by_rule[rule]++;
		return;
	}
	st.unexplained_count++;
	// Group by everything up to the opcode (the ModRM byte is kept only for
	// the reg field) so each wrong table cell shows once.
	insn in;
	insn_decode(&in, b, n, x64 ? INSN_MODE_64 : INSN_MODE_32);
	int sig = (int)(in.opcode.nbytes ? in.next_byte - in.kaddr : 1);
	if (in.opcode.got || in.opcode.nbytes)
		sig = in.emulate_prefix_size + in.prefixes.nbytes + in.rex_prefix.nbytes + in.vex_prefix.nbytes +
		      in.opcode.nbytes;
	if (sig < 1 || sig > n)
		sig = n < 4 ? n : 4;
	std::string key = std::string(x64 ? "64: " : "32: ") + hex(b, sig) + "/" +
			  std::to_string((b[sig < n ? sig : n - 1] >> 3) & 7);
	if (st.unexplained.count(key) || st.unexplained.size() < 80) {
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
	EXPECT_GT(st.agree, 0);
}

struct Form {
	u8 bytes[3];
	int n;
};

// ModRM/SIB shapes: reg is or-ed into ModRM bits 5:3.
const Form forms[] = {
	{ { 0x00 }, 1 },       // [reg]
	{ { 0x04, 0x25 }, 2 }, // SIB with base 5: disp32
	{ { 0x04, 0x20 }, 2 }, // SIB
	{ { 0x05 }, 1 },       // disp32 / rip-relative
	{ { 0x44, 0x24 }, 2 }, // SIB + disp8
	{ { 0x40 }, 1 },       // disp8
	{ { 0x80 }, 1 },       // disp32
	{ { 0xc1 }, 1 },       // register
	{ { 0xc0 }, 1 },       // register 0
};

struct Builder {
	std::mt19937 rng{ 12345 };
	u8 buf[15];
	int n = 0;
	void start() { n = 0; }
	void put(u8 b)
	{
		if (n < 15)
			buf[n++] = b;
	}
	void tail()
	{
		while (n < 15)
			buf[n++] = (u8)rng();
	}
};

void add_modrm(Builder &bl, const Form &f, int reg)
{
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
		// clang-format off
		std::vector<std::vector<u8>> pfx_sets =
			x64 ? std::vector<std::vector<u8>>{{}, {0x66}, {0xf3}, {0xf2}, {0x48}, {0x66, 0x48}, {0xf3, 0x48},
							    {0x41}, {0x67}, {0xf0}, {0x66, 0xf2}}
			    : std::vector<std::vector<u8>>{{}, {0x66}, {0xf3}, {0xf2}, {0x67}, {0x66, 0xf2}, {0xf0}};
		// clang-format on
		for (int map = 0; map < 4; map++) {
			for (auto &pfx : pfx_sets) {
				for (int op = 0; op < 256; op++) {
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
							emit(Form{ { (u8)m }, 1 }, 0);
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
			for (int map = 1; map <= (kind ? 7 : 1); map++) {
				for (int pp = 0; pp < 4; pp++) {
					for (int w = 0; w < (kind ? 2 : 1); w++) {
						for (int l = 0; l < 2; l++) {
							for (int op = 0; op < 256; op++) {
								auto emit = [&](const Form &f, int reg) {
									bl.start();
									if (kind == 0) {
										bl.put(0xc5);
										bl.put((u8)(0xf8 | (l << 2) | pp));
									} else {
										bl.put(0xc4);
										bl.put((u8)(0xe0 | map));
										bl.put((u8)((w << 7) | 0x78 | (l << 2) | pp));
									}
									bl.put((u8)op);
									add_modrm(bl, f, reg);
									bl.tail();
									compare(st, bl.buf, 15, x64);
								};
								if (full) {
									for (int m = 0; m < 256; m++)
										emit(Form{ { (u8)m }, 1 }, 0);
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
	const int maps[] = { 1, 2, 3, 4, 5, 6, 7 };
	const Form evex_forms[] = { forms[2], forms[4], forms[7], forms[3] };
	for (int x64 = 0; x64 < 2; x64++) {
		for (int map : maps) {
			for (int pp = 0; pp < 4; pp++) {
				for (int w = 0; w < 2; w++) {
					for (int ll : { 0, 2 }) {
						for (int aaa : { 0, 1 }) {
							for (int op = 0; op < 256; op++) {
								auto emit = [&](const Form &f, int reg) {
									bl.start();
									bl.put(0x62);
									bl.put((u8)(0xf0 | map));
									bl.put((u8)((w << 7) | 0x7c | pp));
									bl.put((u8)((ll << 5) | 0x08 | aaa));
									bl.put((u8)op);
									add_modrm(bl, f, reg);
									bl.tail();
									compare(st, bl.buf, 15, x64);
								};
								if (full) {
									for (int m = 0; m < 256; m++)
										emit(Form{ { (u8)m }, 1 }, 0);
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
	const u8 pre[] = { 0x66, 0x67, 0xf0, 0xf2, 0xf3, 0x2e, 0x3e, 0x26, 0x36, 0x64, 0x65, 0x40, 0x48, 0x41,
			   0x0f, 0x0f, 0x0f, 0xc4, 0xc5, 0x62, 0x38, 0x3a };
	u8 buf[15];
	// INSN_ZYDIS_RANDOM sets the number of streams per mode for longer
	// runs off CI.
	long iterations = 400000;
	if (const char *env = getenv("INSN_ZYDIS_RANDOM"))
		iterations = atol(env);
	for (int x64 = 0; x64 < 2; x64++) {
		for (long iter = 0; iter < iterations; iter++) {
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
			compare(st, buf, n, x64);
		}
	}
	report(st, "random streams");
}

} // namespace
