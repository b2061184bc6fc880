// The cached CPU record and its load, compiled into the 16-bit setup and into
// the 64-bit boot stage: each has its own copy, filled the same way.  The
// flag toggling and the FPU instructions are each mode's own (cpu_insn.cpp
// here, the setup's accessors there), so this decoding also runs on the host.
#include <arch/x86/cpuid.h>
#include <boot/cpu.h>

#ifdef BOOT_SETUP
#include <arch/x86/cr.h>
#include "../setup/boot.h"

#define X86_CR0_EM (1u << 2)
#define X86_CR0_TS (1u << 3)
// Called from two places, out of line.
#define CPU_READ_INLINE
#else
// One caller: the CPUIDs stand in load_cpu_flags itself.
#define CPU_READ_INLINE __always_inline
#endif

extern "C" {
struct cpu_record cpu_identity;
u32 cpu_vendor[3];
u8 cpu_flags_loaded;

static bool fpu_present(void)
{
	u16 status = 0xffff, control = 0xffff;
#ifdef BOOT_SETUP
	u32 cr0 = read_cr0();
	if (cr0 & (X86_CR0_EM | X86_CR0_TS))
		write_cr0(cr0 & ~(X86_CR0_EM | X86_CR0_TS));
	hw_fpu_probe(&status, &control);
#else
	cpu_fpu_init_words(&status, &control);
#endif
	return status == 0 && (control & 0x103f) == 0x3f;
}

// with_identity = false reloads only the flag words (the setup's AMD fix-up
// keeps the level it has already raised to 64).
static CPU_READ_INLINE void read_cpu_flags(bool with_identity)
{
	u32 max_leaf, eax, ebx, ecx, edx;

	if (fpu_present())
		cpu_identity.flag_words[CPU_WORD_1_EDX] |= CPU_FEATURE_BIT(X86_FEATURE_FPU);

	if (!eflag_can_toggle(X86_EFLAGS_ID))
		return;

	cpuid_count(0, 0, &max_leaf, &cpu_vendor[0], &cpu_vendor[2], &cpu_vendor[1]);

	if (max_leaf >= 1 && max_leaf <= 0xffff) {
		cpuid_count(1, 0, &eax, &ebx, &ecx, &edx);
		cpu_identity.flag_words[CPU_WORD_1_EDX] = edx;
		cpu_identity.flag_words[CPU_WORD_1_ECX] = ecx;
		if (with_identity) {
			cpu_identity.level = cpu_identity.family = (eax >> 8) & 0xf;
			cpu_identity.model = (eax >> 4) & 0xf;
			if (cpu_identity.family > 5)
				cpu_identity.model += (eax >> 12) & 0xf0;
		}
	}

	if (max_leaf > 6) {
		cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
		cpu_identity.flag_words[CPU_WORD_7_0_ECX] = ecx;
	}

	cpuid_count(0x80000000, 0, &eax, &ebx, &ecx, &edx);
	if (eax >= 0x80000001 && eax <= 0x8000ffff) {
		cpuid_count(0x80000001, 0, &eax, &ebx, &ecx, &edx);
		cpu_identity.flag_words[CPU_WORD_80000001_ECX] = ecx;
		cpu_identity.flag_words[CPU_WORD_80000001_EDX] = edx;
	}
}

void load_cpu_flags(void)
{
	if (cpu_flags_loaded)
		return;
	cpu_flags_loaded = 1;
	read_cpu_flags(true);
}

#ifdef BOOT_SETUP
void reload_cpu_flag_words(void)
{
	read_cpu_flags(false);
}
#else
bool cpu_has_feature(int feature)
{
	load_cpu_flags();
	if (feature < 0 || feature >= CPU_FLAG_WORDS * 32)
		return false;
	return (cpu_identity.flag_words[feature / 32] >> (feature % 32)) & 1;
}
#endif
}
