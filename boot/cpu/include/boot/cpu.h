// CPU identification for the 64-bit boot stage and the silent 32-bit check
// used by the protected-mode entries.
#pragma once

#include <boot/types.h>

#define CPU_FLAG_WORDS 22

// Feature numbers: word * 32 + bit of cpu_identity.flag_words.
#define X86_FEATURE_FPU 0
#define X86_FEATURE_TSC 4
#define X86_FEATURE_MSR 5
#define X86_FEATURE_PAE 6
#define X86_FEATURE_CX8 8
#define X86_FEATURE_CMOV 15
#define X86_FEATURE_FXSR 24
#define X86_FEATURE_SSE 25
#define X86_FEATURE_SSE2 26
#define X86_FEATURE_LM 61
#define X86_FEATURE_NOPL 116
#define X86_FEATURE_RDRAND 158

// Flag words that the load fills.
#define CPU_WORD_1_EDX 0
#define CPU_WORD_80000001_EDX 1
#define CPU_WORD_1_ECX 4
#define CPU_WORD_80000001_ECX 6
#define CPU_WORD_7_0_ECX 16

#define MSR_IA32_MISC_ENABLE 0x1a0
#define MSR_AMD_HWCR 0xc0010015

struct cpu_record {
	s32 level;
	s32 family;
	s32 model;
	u32 flag_words[CPU_FLAG_WORDS];
};

extern "C" {
// Zero-initialised: filled by the first load after the image has moved, so
// nothing before the self-copy may use them.
extern struct cpu_record cpu_identity;
extern u32 cpu_vendor[3]; // EBX, EDX, ECX of leaf 0: reads "GenuineIntel" etc.
extern u8 cpu_flags_loaded;

bool eflag_can_toggle(u32 mask);
// Clears CR0.EM/TS, runs FNINIT and stores the FPU status and control words.
void cpu_fpu_init_words(u16 *status, u16 *control);
void load_cpu_flags(void);
bool cpu_has_feature(int feature);
// LA57 straight from CPUID, for code that runs before the record is filled.
bool cpu_has_la57(void);

// 32-bit code for flat protected mode: 0 = usable processor, 1 = not.
u32 verify_cpu(void);
}
