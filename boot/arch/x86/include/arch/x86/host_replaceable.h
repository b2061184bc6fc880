// Selects how the accessors of this folder reach the processor: the one
// place where boot code meets the hardware.
//
// In the image (and in the setup) each accessor is a few instructions of
// inline assembly that land in their caller.  Host test builds (BOOT_HOST)
// turn each accessor into a call of a replaceable x86_host_* function, which
// the tests' fake CPU (tests/unit/support/fake_cpu.h) or a test's own fake
// provides.  Host builds of the privileged-primitive files that the trap
// harness runs define ARCH_X86_NATIVE to keep the real instructions.
// Accessors that only move data (string moves, PAUSE, reading CS) behave
// the same at user level on every x86-64 host and stay real there.
#pragma once

#include <boot/types.h>

#if defined(BOOT_HOST) && !defined(ARCH_X86_NATIVE)
#define ARCH_X86_HOST_REPLACED 1
#endif

#ifdef __cplusplus
#define ARCH_X86_EXTERN_C extern "C"
#else
#define ARCH_X86_EXTERN_C
#endif

// Control registers are as wide as the mode's general registers.
typedef unsigned long x86_reg;
