// The setup's processor check: its own copy of the cached CPU record, the
// flag load, the table of required bits and the vendor fix-ups.
#include <arch/x86/cpuid.h>
#include <arch/x86/cr.h>
#include <arch/x86/msr.h>
#include "boot.h"

#define REQUIRED_CPU_LEVEL 64
#define X86_EFLAGS_AC 0x40000u
#define X86_EFLAGS_ID 0x200000u
#define CR0_EM (1u << 2)
#define CR0_TS (1u << 3)
#define MSR_IA32_MISC_ENABLE 0x1a0
#define MSR_AMD_HWCR 0xc0010015
#define MSR_CENTAUR_FCR 0x1107
#define MSR_TMTA_CPUID_MASK 0x80860004

extern "C" {

struct cpu_identity cpu_identity;
u32 cpu_vendor[3];
u8 cpu_flags_loaded;
u32 missing_cpu_flags[NCAPINTS];

const u32 required_cpu_flags[NCAPINTS] = {
	0x07008161, /* fpu msr pae cx8 cmov fxsr sse sse2 */
	0x20000000, /* lm */
};

/* {word, bit, name}, sorted by (word, bit); the empty name closes it. */
// clang-format off
static const char cpu_flag_names[] =
	"\x00\x00" "fpu\0"
	"\x00\x05" "msr\0"
	"\x00\x06" "pae\0"
	"\x00\x08" "cx8\0"
	"\x00\x0f" "cmov\0"
	"\x00\x18" "fxsr\0"
	"\x00\x19" "sse\0"
	"\x00\x1a" "sse2\0"
	"\x01\x1d" "lm\0"
	"\x03\x14" "nopl\0"
	"\x15\x1f" "";
// clang-format on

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
	cpu_identity.flag_words[nr / 32] |= 1u << (nr % 32);
}

static inline bool has_feature(int nr)
{
	return cpu_identity.flag_words[nr / 32] & (1u << (nr % 32));
}

bool eflag_can_toggle(u32 mask)
{
	u32 saved = hw_read_eflags();
	u32 f0 = hw_read_eflags();
	hw_write_eflags(f0 ^ mask);
	u32 f1 = hw_read_eflags();
	hw_write_eflags(saved);
	return ((f0 ^ f1) & mask) != 0;
}

static bool fpu_present(void)
{
	u32 cr0 = read_cr0();
	u16 status, control;

	if (cr0 & (CR0_EM | CR0_TS)) {
		cr0 &= ~(CR0_EM | CR0_TS);
		write_cr0(cr0);
	}
	hw_fpu_probe(&status, &control);
	return status == 0 && (control & 0x103f) == 0x003f;
}

/* with_identity = false reloads only the flag words (the AMD fix-up keeps
   the level it has already raised to 64). */
static void read_cpu_flags(bool with_identity)
{
	u32 max_leaf, a, b, c, d, ignored;

	if (fpu_present())
		set_feature(0);

	if (!eflag_can_toggle(X86_EFLAGS_ID))
		return;

	cpuid_count(0, 0, &max_leaf, &cpu_vendor[0], &cpu_vendor[2], &cpu_vendor[1]);

	if (max_leaf >= 1 && max_leaf <= 0xffff) {
		cpuid_count(1, 0, &a, &ignored, &cpu_identity.flag_words[4], &cpu_identity.flag_words[0]);
		if (with_identity) {
			cpu_identity.level = (a >> 8) & 15;
			cpu_identity.family = cpu_identity.level;
			cpu_identity.model = (a >> 4) & 15;
			if (cpu_identity.level > 5)
				cpu_identity.model += (a >> 12) & 0xf0;
		}
	}

	if (max_leaf > 6)
		cpuid_count(7, 0, &ignored, &ignored, &cpu_identity.flag_words[16], &ignored);

	cpuid_count(0x80000000, 0, &a, &b, &c, &d);
	if (a >= 0x80000001 && a <= 0x8000ffff)
		cpuid_count(0x80000001, 0, &ignored, &ignored, &cpu_identity.flag_words[6],
			    &cpu_identity.flag_words[1]);
}

void load_cpu_flags(void)
{
	if (cpu_flags_loaded)
		return;
	cpu_flags_loaded = 1;
	read_cpu_flags(true);
}

u32 compute_missing_cpu_flags(void)
{
	u32 err = 0;

	for (int i = 0; i < NCAPINTS; i++) {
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

	if (has_feature(61))
		cpu_identity.level = 64;

	if (err == 0x01 && !(missing_cpu_flags[0] & ~(0x06000000u)) && vendor_is("AuthenticAMD")) {
		/* Firmware may have switched SSE off: HWCR bit 15. */
		u64 v = rdmsr(MSR_AMD_HWCR);
		wrmsr(MSR_AMD_HWCR, v & ~(1ull << 15));
		read_cpu_flags(false); /* not through the once-only guard */
		err = compute_missing_cpu_flags();
	} else if (err == 0x01 && missing_cpu_flags[0] == 0x100 && vendor_is("CentaurHauls") &&
		   cpu_identity.model >= 6) {
		/* CX8 switched off on some models. */
		u64 v = rdmsr(MSR_CENTAUR_FCR);
		wrmsr(MSR_CENTAUR_FCR, v | 0x82);
		set_feature(8);
		err = compute_missing_cpu_flags();
	} else if (err == 0x01 && vendor_is("GenuineTMx86")) {
		u32 ignored;
		u64 kept = rdmsr(MSR_TMTA_CPUID_MASK);
		wrmsr(MSR_TMTA_CPUID_MASK, (kept & 0xffffffff00000000ull) | 0xffffffffull);
		cpuid_count(1, 0, &ignored, &ignored, &ignored, &cpu_identity.flag_words[0]);
		wrmsr(MSR_TMTA_CPUID_MASK, kept);
		err = compute_missing_cpu_flags();
	} else if (err == 0x01 && missing_cpu_flags[0] == 0x40 && vendor_is("GenuineIntel") &&
		   cpu_identity.level == 6 && (cpu_identity.model == 9 || cpu_identity.model == 13)) {
		/* PAE hidden by some Pentium M firmware. */
		if (cmdline_has_option("forcepae")) {
			puts("WARNING: Forcing PAE in CPU flags\n");
			set_feature(6);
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
		const unsigned char *msg_strs = (const unsigned char *)cpu_flag_names;

		puts("This kernel requires the following features not present on the CPU:\n");
		for (int i = 0; i < NCAPINTS; i++) {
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
