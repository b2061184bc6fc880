// The setup's processor check: the table of required bits, the names of
// missing ones and the vendor fix-ups.  The cached CPU record and its load
// are the boot stage's source (boot/cpu/cpu.cpp), built for this mode.
#include <arch/x86/cpuid.h>
#include <arch/x86/msr.h>
#include "boot.h"

#define REQUIRED_CPU_LEVEL 64
#define MSR_CENTAUR_FCR 0x1107
#define MSR_TMTA_CPUID_MASK 0x80860004

extern "C" {

u32 missing_cpu_flags[CPU_FLAG_WORDS];

static_assert(CPU_WORD_1_EDX == 0 && CPU_WORD_80000001_EDX == 1);
const u32 required_cpu_flags[CPU_FLAG_WORDS] = { CPU_REQUIRED_1_EDX, CPU_REQUIRED_80000001_EDX };

/*
 * Packed {word, bit, name} entries, sorted by (word, bit); the entry
 * {CPU_FLAG_WORDS - 1, 31, ""} closes it.  Built at compile time from the
 * feature table.
 */
#define NAME_ENTRY_SIZE(nr, name) +2 + sizeof(name)
struct cpu_flag_name_table {
	char bytes[0 CPU_FEATURE_NAMES(NAME_ENTRY_SIZE) + 3];
};

static constexpr struct cpu_flag_name_table pack_cpu_flag_names(void)
{
	struct cpu_flag_name_table t = {};
	unsigned int at = 0;
	auto put = [&](int nr, const char *name) {
		t.bytes[at++] = (char)(nr / 32);
		t.bytes[at++] = (char)(nr % 32);
		do
			t.bytes[at++] = *name;
		while (*name++);
	};
#define PUT_NAME(nr, name) put(nr, name);
	CPU_FEATURE_NAMES(PUT_NAME)
#undef PUT_NAME
	put(CPU_FLAG_WORDS * 32 - 1, "");
	return t;
}

static constexpr bool names_ascend_and_cover_required(void)
{
	int last = -1;
	u32 named[2] = {};
	auto check = [&](int nr) {
		bool ok = nr > last;
		last = nr;
		if (nr < 64)
			named[nr / 32] |= 1u << (nr % 32);
		return ok;
	};
	bool ok = true;
#define CHECK_NAME(nr, name) ok = check(nr) && ok;
	CPU_FEATURE_NAMES(CHECK_NAME)
#undef CHECK_NAME
	return ok && !(CPU_REQUIRED_1_EDX & ~named[0]) && !(CPU_REQUIRED_80000001_EDX & ~named[1]);
}
// The printing walks the table with one forward cursor.
static_assert(names_ascend_and_cover_required(), "feature names out of order, or a required bit unnamed");

static constexpr struct cpu_flag_name_table cpu_flag_names = pack_cpu_flag_names();

// Compares all 12 bytes without a terminator. It relies on read_cpu_flags storing EBX, EDX, ECX in
// that order, which spells the vendor string in memory.
static inline bool vendor_is(const char *name)
{
	const u8 *v = (const u8 *)cpu_vendor;
	for (int i = 0; i < 12; i++)
		if (v[i] != (u8)name[i])
			return false;
	return true;
}

static inline void set_feature(int nr)
{
	cpu_identity.flag_words[nr / 32] |= CPU_FEATURE_BIT(nr);
}

static inline bool has_feature(int nr)
{
	return cpu_identity.flag_words[nr / 32] & CPU_FEATURE_BIT(nr);
}

// A bit the processor does not implement keeps its old value when written. The original EFLAGS are
// restored before returning.
bool eflag_can_toggle(u32 mask)
{
	u32 saved = hw_read_eflags();
	u32 f0 = hw_read_eflags();
	hw_write_eflags(f0 ^ mask);
	u32 f1 = hw_read_eflags();
	hw_write_eflags(saved);
	return ((f0 ^ f1) & mask) != 0;
}

u32 compute_missing_cpu_flags(void)
{
	u32 err = 0;

	for (int i = 0; i < CPU_FLAG_WORDS; i++) {
		missing_cpu_flags[i] = required_cpu_flags[i] & ~cpu_identity.flag_words[i];
		if (missing_cpu_flags[i])
			err |= 1u << i;
	}
	return err;
}

int setup_check_processor(int *r_level, int *r_req_level, u32 **r_err_flags)
{
	u32 err;

	memset(&cpu_identity.flag_words, 0, sizeof(cpu_identity.flag_words));
	cpu_identity.level = 3;
	if (eflag_can_toggle(X86_EFLAGS_AC))
		cpu_identity.level = 4;

	load_cpu_flags();
	err = compute_missing_cpu_flags();

	if (has_feature(X86_FEATURE_LM))
		cpu_identity.level = 64;

	const u32 missing = missing_cpu_flags[CPU_WORD_1_EDX];
	if (err == 0x01 && !(missing & ~CPU_SSE_BITS) && vendor_is("AuthenticAMD")) {
		/* Firmware may have switched SSE off: HWCR bit 15. */
		u64 v = rdmsr(MSR_AMD_HWCR);
		wrmsr(MSR_AMD_HWCR, v & ~(1ull << 15));
		reload_cpu_flag_words(); /* not through the once-only guard */
		err = compute_missing_cpu_flags();
	} else if (err == 0x01 && missing == CPU_FEATURE_BIT(X86_FEATURE_CX8) && vendor_is("CentaurHauls") &&
		   cpu_identity.model >= 6) {
		/* CX8 switched off on some models. */
		u64 v = rdmsr(MSR_CENTAUR_FCR);
		wrmsr(MSR_CENTAUR_FCR, v | 0x82);
		set_feature(X86_FEATURE_CX8);
		err = compute_missing_cpu_flags();
	} else if (err == 0x01 && vendor_is("GenuineTMx86")) {
		u32 ignored;
		u64 kept = rdmsr(MSR_TMTA_CPUID_MASK);
		wrmsr(MSR_TMTA_CPUID_MASK, (kept & 0xffffffff00000000ull) | 0xffffffffull);
		cpuid_count(1, 0, &ignored, &ignored, &ignored, &cpu_identity.flag_words[CPU_WORD_1_EDX]);
		wrmsr(MSR_TMTA_CPUID_MASK, kept);
		err = compute_missing_cpu_flags();
	} else if (err == 0x01 && missing == CPU_FEATURE_BIT(X86_FEATURE_PAE) && vendor_is("GenuineIntel") &&
		   cpu_identity.level == 6 && (cpu_identity.model == 9 || cpu_identity.model == 13)) {
		/* PAE hidden by some Pentium M firmware. */
		if (cmdline_has_option("forcepae")) {
			puts("WARNING: Forcing PAE in CPU flags\n");
			set_feature(X86_FEATURE_PAE);
			err = compute_missing_cpu_flags();
		} else {
			puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
		}
	}

	if (r_err_flags)
		*r_err_flags = err ? missing_cpu_flags : nullptr;
	if (r_level)
		*r_level = cpu_identity.level;
	if (r_req_level)
		*r_req_level = REQUIRED_CPU_LEVEL;

	return (cpu_identity.level < REQUIRED_CPU_LEVEL || err) ? -1 : 0;
}

static const char *cpu_level_name(int level)
{
	// Shared by all calls, so a second call overwrites the first name; the caller therefore prints
	// each name before asking for the next. Six bytes hold up to a two-digit level, "i1486" plus
	// NUL.
	static char buf[6];

	if (level == 64)
		return "x86-64";
	if (level == 15)
		level = 6;
	sprintf(buf, "i%d86", level);
	return buf;
}

int setup_validate_cpu(void)
{
	u32 *err_flags;
	int cpu_level, req_level;

	setup_check_processor(&cpu_level, &req_level, &err_flags);

	if (cpu_level < req_level) {
		printf("This kernel requires an %s CPU, ", cpu_level_name(req_level));
		printf("but only detected an %s CPU.\n", cpu_level_name(cpu_level));
		return -1;
	}

	if (err_flags) {
		const unsigned char *msg_strs = (const unsigned char *)cpu_flag_names.bytes;

		puts("This kernel requires the following features not present on the CPU:\n");
		for (int i = 0; i < CPU_FLAG_WORDS; i++) {
			u32 e = err_flags[i];
			for (int j = 0; j < 32; j++) {
				/* Advance the one forward-moving cursor of the name table. */
				while (msg_strs[0] < i || (msg_strs[0] == i && msg_strs[1] < j)) {
					msg_strs += 2;
					while (*msg_strs++)
						;
				}
				if (e & 1) {
					if (msg_strs[0] == i && msg_strs[1] == j && msg_strs[2])
						printf("%s ", (const char *)msg_strs + 2);
					else
						printf("%d:%d ", i, j);
				}
				e >>= 1;
			}
		}
		putchar('\n');
		return -1;
	}
	return 0;
}

} /* extern "C" */
