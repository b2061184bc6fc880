// Selects how the accessors of this folder reach the processor.
//
// In the image (and in the setup) each accessor is a few instructions of
// inline assembly that land in their caller.  Host test builds (BOOT_HOST)
// turn each accessor into a call of a replaceable x86_seam_* function, which
// the tests' fake CPU (tests/unit/support/fake_cpu.h) provides.  Host builds
// of the privileged-primitive files that the trap harness runs define
// ARCH_X86_NATIVE to keep the real instructions.
#pragma once

#include <boot/types.h>

#if defined(BOOT_HOST) && !defined(ARCH_X86_NATIVE)
#define ARCH_X86_SEAM 1
#endif

#ifdef __cplusplus
#define ARCH_X86_EXTERN_C extern "C"
#else
#define ARCH_X86_EXTERN_C
#endif

// Control registers are as wide as the mode's general registers.
typedef unsigned long x86_reg;
