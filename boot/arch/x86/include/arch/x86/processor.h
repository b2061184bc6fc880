// Spin-wait hint and the running code segment: the same on every host.
#pragma once

#include <arch/x86/host_replaceable.h>

// clang-format off
static inline void cpu_relax(void) { asm volatile("pause" ::: "memory"); }
static inline u16 read_cs(void) { u16 cs; asm volatile("mov %%cs, %0" : "=r"(cs)); return cs; }
// clang-format on

// Hides a value from the optimiser, which must not reason about a constant
// address as if it pointed into an object of its own.
#define hide_from_compiler(var) asm("" \
				    : "+r"(var))
