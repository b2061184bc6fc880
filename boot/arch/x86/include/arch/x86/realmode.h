// The real-mode setup's view of the processor: segment registers, reads and
// writes through FS and GS, the flags register and the x87 probe, in 16-bit
// code with 32-bit operands.
#pragma once

#include <arch/x86/host_replaceable.h>

#ifdef ARCH_X86_HOST_REPLACED
// Gives 16-bit code access to memory outside its own data segment: a caller loads FS or GS with a
// segment, then reads or writes at offsets from it. The segment register is shared state, so it
// stays in force for every later access until it is set again. Host test builds send the same
// names to replaceable functions, except the stack pointer read, which exists only with the real
// instructions.
ARCH_X86_EXTERN_C u16 x86_host_read_ds(void);
ARCH_X86_EXTERN_C u16 x86_host_read_fs(void);
ARCH_X86_EXTERN_C u16 x86_host_read_gs(void);
ARCH_X86_EXTERN_C void x86_host_set_fs(u16 seg);
ARCH_X86_EXTERN_C void x86_host_set_gs(u16 seg);
ARCH_X86_EXTERN_C u8 x86_host_rdfs8(u32 off);
ARCH_X86_EXTERN_C u16 x86_host_rdfs16(u32 off);
ARCH_X86_EXTERN_C u32 x86_host_rdfs32(u32 off);
ARCH_X86_EXTERN_C void x86_host_wrfs32(u32 v, u32 off);
ARCH_X86_EXTERN_C u32 x86_host_rdgs32(u32 off);
ARCH_X86_EXTERN_C u32 x86_host_read_eflags(void);
ARCH_X86_EXTERN_C void x86_host_write_eflags(u32 v);
ARCH_X86_EXTERN_C void x86_host_fpu_probe(u16 *status, u16 *control);
static inline u16 hw_ds(void) { return x86_host_read_ds(); }
static inline u16 hw_fs(void) { return x86_host_read_fs(); }
static inline u16 hw_gs(void) { return x86_host_read_gs(); }
static inline void set_fs(u16 seg) { x86_host_set_fs(seg); }
static inline void set_gs(u16 seg) { x86_host_set_gs(seg); }
static inline u8 rdfs8(u32 off) { return x86_host_rdfs8(off); }
static inline u16 rdfs16(u32 off) { return x86_host_rdfs16(off); }
static inline u32 rdfs32(u32 off) { return x86_host_rdfs32(off); }
static inline void wrfs32(u32 v, u32 off) { x86_host_wrfs32(v, off); }
static inline u32 rdgs32(u32 off) { return x86_host_rdgs32(off); }
static inline u32 hw_read_eflags(void) { return x86_host_read_eflags(); }
static inline void hw_write_eflags(u32 v) { x86_host_write_eflags(v); }
static inline void hw_fpu_probe(u16 *status, u16 *control) { x86_host_fpu_probe(status, control); }
#else
// clang-format off
static inline u16 hw_ds(void) { u16 s; asm volatile("movw %%ds,%0" : "=rm"(s)); return s; }
static inline u16 hw_fs(void) { u16 s; asm volatile("movw %%fs,%0" : "=rm"(s)); return s; }
static inline u16 hw_gs(void) { u16 s; asm volatile("movw %%gs,%0" : "=rm"(s)); return s; }
// In real mode the base becomes seg * 16: after set_fs(0xffff), rdfs8(0x10) reads linear address
// 0xffff0 + 0x10 = 0x100000.
static inline void set_fs(u16 seg) { asm volatile("movw %0,%%fs" : : "rm"(seg)); }
static inline void set_gs(u16 seg) { asm volatile("movw %0,%%gs" : : "rm"(seg)); }
/* Offsets may be 0x10000 and above only within 16 bits of the segment;
   callers keep them below 0x10000. */
static inline u8 rdfs8(u32 off) { u8 v; asm volatile("movb %%fs:%1,%0" : "=q"(v) : "m"(*(u8 *)(size_t)off)); return v; }
static inline u16 rdfs16(u32 off) { u16 v; asm volatile("movw %%fs:%1,%0" : "=r"(v) : "m"(*(u16 *)(size_t)off)); return v; }
// All four bytes must lie within the segment, so 0xfffc is the highest usable offset.
static inline u32 rdfs32(u32 off) { u32 v; asm volatile("movl %%fs:%1,%0" : "=r"(v) : "m"(*(u32 *)(size_t)off)); return v; }
static inline void wrfs32(u32 v, u32 off) { asm volatile("movl %1,%%fs:%0" : "+m"(*(u32 *)(size_t)off) : "ri"(v)); }
static inline u32 rdgs32(u32 off) { u32 v; asm volatile("movl %%gs:%1,%0" : "=r"(v) : "m"(*(u32 *)(size_t)off)); return v; }
// The 32-bit push also captures flags above bit 15, such as AC (bit 18) and ID (bit 21), which a
// 16-bit push would lose.
static inline u32 hw_read_eflags(void) { u32 f; asm volatile("pushfl; popl %0" : "=r"(f)); return f; }
// Replaces the interrupt flag too, so pass a value derived from hw_read_eflags().
static inline void hw_write_eflags(u32 f) { asm volatile("pushl %0; popfl" : : "r"(f) : "cc"); }
// clang-format on
static inline void hw_fpu_probe(u16 *status, u16 *control)
{
	// Without an x87 unit nothing is stored and both words stay 0xffff; a unit reports status 0
	// and control 0x37f after FNINIT.
	u16 fsw = 0xffff, fcw = 0xffff;
	asm volatile("fninit; fnstsw %0; fnstcw %1"
		     : "+m"(fsw), "+m"(fcw));
	*status = fsw;
	*control = fcw;
}
// The stack pointer (the setup's stack lies in its own segment).
static inline u32 read_esp(void)
{
	u32 sp;
	asm volatile("movl %%esp,%0"
		     : "=r"(sp));
	return sp;
}
#endif
