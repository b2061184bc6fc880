// Cached CPU record of the boot stage.  The instructions themselves live in
// cpu_insn.cpp so that this decoding can be run on the host.
#include <arch/x86/cpuid.h>
#include <boot/cpu.h>

extern "C" {
struct cpu_record cpu_identity;
u32 cpu_vendor[3];
u8 cpu_flags_loaded;

static bool fpu_present(void)
{
	u16 status = 0xffff, control = 0xffff;
	cpu_fpu_init_words(&status, &control);
	return status == 0 && (control & 0x103f) == 0x3f;
}

void load_cpu_flags(void)
{
	u32 max_leaf, eax, ebx, ecx, edx;

	if (cpu_flags_loaded)
		return;
	cpu_flags_loaded = 1;

	if (fpu_present())
		cpu_identity.flag_words[CPU_WORD_1_EDX] |= 1u << X86_FEATURE_FPU;

	if (!eflag_can_toggle(0x200000))
		return;

	cpuid_count(0, 0, &max_leaf, &cpu_vendor[0], &cpu_vendor[2], &cpu_vendor[1]);

	if (max_leaf >= 1 && max_leaf <= 0xffff) {
		cpuid_count(1, 0, &eax, &ebx, &ecx, &edx);
		cpu_identity.flag_words[CPU_WORD_1_EDX] = edx;
		cpu_identity.flag_words[CPU_WORD_1_ECX] = ecx;
		cpu_identity.level = cpu_identity.family = (eax >> 8) & 0xf;
		cpu_identity.model = (eax >> 4) & 0xf;
		if (cpu_identity.family > 5)
			cpu_identity.model += (eax >> 12) & 0xf0;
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

bool cpu_has_feature(int feature)
{
	load_cpu_flags();
	if (feature < 0 || feature >= CPU_FLAG_WORDS * 32)
		return false;
	return (cpu_identity.flag_words[feature / 32] >> (feature % 32)) & 1;
}
}
