// Descriptor-table registers.
#pragma once

#include <arch/x86/host_replaceable.h>

// The operand of LGDT/LIDT/SIDT: limit, then a base as wide as the mode's
// registers (the 16-bit setup loads a 32-bit base with the L forms).
struct desc_ptr {
	u16 size;
	x86_reg address;
} __attribute__((packed));

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C void x86_host_lgdt(const struct desc_ptr *desc);
ARCH_X86_EXTERN_C void x86_host_lidt(const struct desc_ptr *desc);
ARCH_X86_EXTERN_C void x86_host_sidt(struct desc_ptr *desc);
static inline void lgdt(const struct desc_ptr *desc) { x86_host_lgdt(desc); }
static inline void lidt(const struct desc_ptr *desc) { x86_host_lidt(desc); }
static inline void store_idt(struct desc_ptr *desc) { x86_host_sidt(desc); }
#else
#ifdef __x86_64__
// clang-format off
static inline void lgdt(const struct desc_ptr *desc) { asm volatile("lgdt %0" : : "m"(*desc) : "memory"); }
static inline void lidt(const struct desc_ptr *desc) { asm volatile("lidt %0" : : "m"(*desc) : "memory"); }
static inline void store_idt(struct desc_ptr *desc) { asm volatile("sidt %0" : "=m"(*desc)); }
// clang-format on
#else
// clang-format off
static inline void lgdt(const struct desc_ptr *desc) { asm volatile("lgdtl %0" : : "m"(*desc) : "memory"); }
static inline void lidt(const struct desc_ptr *desc) { asm volatile("lidtl %0" : : "m"(*desc) : "memory"); }
static inline void store_idt(struct desc_ptr *desc) { asm volatile("sidtl %0" : "=m"(*desc)); }
// clang-format on
#endif
#endif
