// The setup's check of the processor against the required features (the
// record and its load: boot/cpu.h).
#pragma once

#include <boot/cpu.h>
#include <boot/types.h>

extern "C" {

extern u32 missing_cpu_flags[CPU_FLAG_WORDS];
extern const u32 required_cpu_flags[CPU_FLAG_WORDS];
u32 compute_missing_cpu_flags(void);
int setup_check_processor(int *level, int *required_level, u32 **missing);
int setup_validate_cpu(void);

} /* extern "C" */
