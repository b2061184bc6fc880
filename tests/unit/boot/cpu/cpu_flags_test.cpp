// Decoding of CPUID results into the boot stage's cached CPU record, run
// against a scripted processor.
#include <boot/cpu.h>

#include <gtest/gtest.h>

#include "fake_cpu.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

using regs4 = FakeCpuidRegs;

// What the record's own probes (not the shared fake CPU) answer.
struct probes {
	bool has_cpuid = true;
	u16 fpu_status = 0, fpu_control = 0x37f;
} cpu;

void vendor(regs4 &r, const char *v)
{
	memcpy(&r.b, v, 4);
	memcpy(&r.d, v + 4, 4);
	memcpy(&r.c, v + 8, 4);
}

} // namespace

extern "C" {
bool x86_host_eflags_bits_toggle(u32 mask) { return mask == 0x200000 && cpu.has_cpuid; }
void x86_host_fpu_init_words(u16 *status, u16 *control)
{
	*status = cpu.fpu_status;
	*control = cpu.fpu_control;
}
}

class CpuFlags : public ::testing::Test {
protected:
	void SetUp() override
	{
		cpu = probes{};
		fake_cpu_reset();
		cpu_flags_loaded = 0;
		memset(&cpu_identity, 0, sizeof(cpu_identity));
		memset(cpu_vendor, 0, sizeof(cpu_vendor));
	}
	// A 64-bit Intel part: family 6, model 0x9e, RDRAND, leaf 7 and the
	// extended leaves.
	void intel(u32 max_leaf = 0x16)
	{
		regs4 l0{ max_leaf, 0, 0, 0 };
		vendor(l0, "GenuineIntel");
		fake_cpu.leaves[{ 0, 0 }] = l0;
		fake_cpu.leaves[{ 1, 0 }] = { 0x000906ea, 0, 0x7ffafbbf, 0xbfebfbff };
		fake_cpu.leaves[{ 7, 0 }] = { 0, 0x029c6fbf, 0x40000000 | 0x10000, 0 };
		fake_cpu.leaves[{ 0x80000000, 0 }] = { 0x80000008, 0, 0, 0 };
		fake_cpu.leaves[{ 0x80000001, 0 }] = { 0, 0, 0x121, 0x2c100800 };
	}
};

TEST_F(CpuFlags, FillsTheFiveWordsFromTheirLeaves)
{
	intel();
	load_cpu_flags();
	EXPECT_EQ(0, memcmp(cpu_vendor, "GenuineIntel", 12));
	EXPECT_EQ(cpu_identity.flag_words[0], 0xbfebfbffu);
	EXPECT_EQ(cpu_identity.flag_words[1], 0x2c100800u);
	EXPECT_EQ(cpu_identity.flag_words[4], 0x7ffafbbfu);
	EXPECT_EQ(cpu_identity.flag_words[6], 0x121u);
	EXPECT_EQ(cpu_identity.flag_words[16], 0x40010000u);
	for (int w : { 2, 3, 5, 7, 8, 15, 17, 21 })
		EXPECT_EQ(cpu_identity.flag_words[w], 0u) << "word " << w;
	EXPECT_EQ(cpu_identity.family, 6);
	EXPECT_EQ(cpu_identity.level, 6);
	EXPECT_EQ(cpu_identity.model, 0x9e);
	EXPECT_TRUE(cpu_has_feature(X86_FEATURE_RDRAND));
	EXPECT_TRUE(cpu_has_feature(X86_FEATURE_TSC));
	EXPECT_TRUE(cpu_has_feature(X86_FEATURE_LM));
	EXPECT_FALSE(cpu_has_feature(X86_FEATURE_NOPL));
	EXPECT_FALSE(cpu_has_feature(CPU_FLAG_WORDS * 32));
	EXPECT_FALSE(cpu_has_feature(-1));
}

TEST_F(CpuFlags, LoadsOnlyOnce)
{
	intel();
	EXPECT_TRUE(cpu_has_feature(X86_FEATURE_RDRAND));
	size_t n = fake_cpu.cpuid_log.size();
	fake_cpu.leaves[{ 1, 0 }].c = 0;
	EXPECT_TRUE(cpu_has_feature(X86_FEATURE_RDRAND));
	EXPECT_EQ(fake_cpu.cpuid_log.size(), n);
}

TEST_F(CpuFlags, ExtendedModelOnlyAboveFamilyFive)
{
	struct {
		u32 eax;
		int family, model;
	} cases[] = {
		{ 0x00000f4a, 15, 0x04 }, // family 15: extended model bits zero
		{ 0x000106a5, 6, 0x1a },  // family 6: extended model 1
		{ 0x00010543, 5, 0x04 },  // family 5: extended model ignored
		{ 0x00020f12, 15, 0x21 },
	};
	for (auto &c : cases) {
		SetUp();
		intel();
		fake_cpu.leaves[{ 1, 0 }].a = c.eax;
		load_cpu_flags();
		EXPECT_EQ(cpu_identity.family, c.family) << std::hex << c.eax;
		EXPECT_EQ(cpu_identity.model, c.model) << std::hex << c.eax;
	}
}

TEST_F(CpuFlags, LeafRangesDecideWhatIsRead)
{
	struct {
		u32 max_leaf, ext_max;
		bool leaf1, leaf7, ext;
	} cases[] = {
		{ 0x16, 0x80000008, true, true, true },
		{ 6, 0x80000001, true, false, true },
		{ 7, 0x80000000, true, true, false },       // no extended leaf behind the range query
		{ 0x10000, 0x8000ffff, false, true, true }, // above 0xffff: leaf 1 skipped, leaf 7 read
		{ 0, 0x80010000, false, false, false },
		{ 0x80000000, 0x12345678, false, true, false }, // unsigned compare
	};
	for (auto &c : cases) {
		SetUp();
		intel(c.max_leaf);
		fake_cpu.leaves[{ 0x80000000, 0 }].a = c.ext_max;
		load_cpu_flags();
		SCOPED_TRACE(testing::Message() << std::hex << c.max_leaf << " " << c.ext_max);
		EXPECT_EQ(cpu_identity.flag_words[0] == 0xbfebfbff, c.leaf1);
		EXPECT_EQ(cpu_identity.family == 6, c.leaf1);
		EXPECT_EQ(cpu_identity.flag_words[16] != 0, c.leaf7);
		EXPECT_EQ(cpu_identity.flag_words[1] != 0, c.ext);
		EXPECT_EQ(cpu_identity.flag_words[6] != 0, c.ext);
	}
}

TEST_F(CpuFlags, FpuProbeWithoutCpuid)
{
	struct {
		u16 status, control;
		bool fpu;
	} cases[] = {
		{ 0, 0x037f, true },
		{ 0, 0x003f, true },
		{ 0, 0x103f, false },
		{ 0x0001, 0x037f, false },
		{ 0xffff, 0xffff, false },
		{ 0, 0x033e, false },
	};
	for (auto &c : cases) {
		SetUp();
		cpu.has_cpuid = false;
		cpu.fpu_status = c.status;
		cpu.fpu_control = c.control;
		EXPECT_EQ(cpu_has_feature(X86_FEATURE_FPU), c.fpu) << c.status << " " << c.control;
		EXPECT_TRUE(fake_cpu.cpuid_log.empty());
		EXPECT_EQ(cpu_identity.level, 0);
	}
}

TEST_F(CpuFlags, LeafOneReplacesTheProbedFpuBit)
{
	intel();
	fake_cpu.leaves[{ 1, 0 }].d = 0x07008160; // FPU bit clear in leaf 1
	EXPECT_FALSE(cpu_has_feature(X86_FEATURE_FPU));
}
