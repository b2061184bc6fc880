// The processor record and the check against the required features.
#pragma once

#include <boot/types.h>

extern "C" {

#define NCAPINTS 22
struct cpu_identity {
	s32 level;
	s32 family;
	s32 model;
	u32 flag_words[NCAPINTS];
};
extern struct cpu_identity cpu_identity;
extern u32 cpu_vendor[3];
extern u8 cpu_flags_loaded;
extern u32 missing_cpu_flags[NCAPINTS];
extern const u32 required_cpu_flags[NCAPINTS];
bool eflag_can_toggle(u32 mask);
void load_cpu_flags(void);
u32 compute_missing_cpu_flags(void);
int setup_check_processor(int *level, int *required_level, u32 **missing);
int setup_validate_cpu(void);

} /* extern "C" */
