// Control registers.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C x86_reg x86_host_read_cr(int n);
ARCH_X86_EXTERN_C void x86_host_write_cr(int n, x86_reg value);
static inline x86_reg read_cr0(void) { return x86_host_read_cr(0); }
static inline x86_reg read_cr2(void) { return x86_host_read_cr(2); }
static inline x86_reg read_cr3(void) { return x86_host_read_cr(3); }
static inline x86_reg read_cr4(void) { return x86_host_read_cr(4); }
static inline void write_cr0(x86_reg v) { x86_host_write_cr(0, v); }
static inline void write_cr3(x86_reg v) { x86_host_write_cr(3, v); }
static inline void write_cr4(x86_reg v) { x86_host_write_cr(4, v); }
#else
// Reads are volatile too: the values change behind the compiler's back
// (CR2 on every fault, CR3 after a paging switch).
// clang-format off
static inline x86_reg read_cr0(void) { x86_reg v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
static inline x86_reg read_cr2(void) { x86_reg v; asm volatile("mov %%cr2, %0" : "=r"(v)); return v; }
static inline x86_reg read_cr3(void) { x86_reg v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
static inline x86_reg read_cr4(void) { x86_reg v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
// Writes order memory: page tables and descriptors written before must be
// in memory when the processor starts using them.
static inline void write_cr0(x86_reg v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
static inline void write_cr3(x86_reg v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
static inline void write_cr4(x86_reg v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
// clang-format on
#endif
