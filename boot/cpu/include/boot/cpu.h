// CPU identification: the cached record of the 64-bit boot stage (the 16-bit
// setup builds its own copy from the same source) and the silent 32-bit
// check used by the protected-mode entries.
#pragma once

#include <boot/cpu_features.h>
#include <boot/types.h>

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
// Setup only: the flag words again, past the once-only guard.
void reload_cpu_flag_words(void);
// LA57 straight from CPUID, for code that runs before the record is filled.
bool cpu_has_la57(void);

// 32-bit code for flat protected mode: 0 = usable processor, 1 = not.
u32 verify_cpu(void);
}
