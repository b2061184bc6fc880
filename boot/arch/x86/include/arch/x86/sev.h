// The SEV guest instructions: the exit to the hypervisor (alone and inside
// an SVSM call), page validation, RMP adjustment, XGETBV, and the C-bit
// probe and its halt, which must not touch a stack or memory between steps.
#pragma once

#include <arch/x86/host_replaceable.h>

// Encodings: the assembler may not know the mnemonics.
#define X86_VMGEXIT_BYTES ".byte 0xf3, 0x0f, 0x01, 0xd9\n\t"
#define X86_PVALIDATE_BYTES ".byte 0xf2, 0x0f, 0x01, 0xff\n\t"
#define X86_RMPADJUST_BYTES ".byte 0xf3, 0x0f, 0x01, 0xfe\n\t"

// The registers of an SVSM call, in and out.
struct x86_svsm_regs {
	u64 rax, rcx, rdx, r8, r9;
};

#ifdef ARCH_X86_HOST_REPLACED
ARCH_X86_EXTERN_C void x86_host_vmgexit(void);
ARCH_X86_EXTERN_C int x86_host_pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged);
ARCH_X86_EXTERN_C int x86_host_rmpadjust(u64 vaddr, u64 page_size, u64 attrs);
ARCH_X86_EXTERN_C u64 x86_host_xgetbv(u32 index);
ARCH_X86_EXTERN_C u8 x86_host_svsm_vmgexit(struct x86_svsm_regs *regs, u8 *call_pending);
ARCH_X86_EXTERN_C bool x86_host_cbit_probe(u64 top, u64 *probe_word);
ARCH_X86_EXTERN_C __attribute__((noreturn)) void x86_host_halt_without_stack(void);
static inline void vmgexit(void) { x86_host_vmgexit(); }
static inline int pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged)
{
	return x86_host_pvalidate(vaddr, page_size, validate, rmp_unchanged);
}
static inline int rmpadjust(u64 vaddr, u64 page_size, u64 attrs) { return x86_host_rmpadjust(vaddr, page_size, attrs); }
static inline u64 xgetbv(u32 index) { return x86_host_xgetbv(index); }
static inline u8 svsm_vmgexit(struct x86_svsm_regs *regs, u8 *call_pending)
{
	return x86_host_svsm_vmgexit(regs, call_pending);
}
static inline bool cbit_probe(u64 top, u64 *probe_word) { return x86_host_cbit_probe(top, probe_word); }
static inline __attribute__((noreturn)) void halt_without_stack(void) { x86_host_halt_without_stack(); }
#else
// clang-format off
static inline void vmgexit(void) { asm volatile(X86_VMGEXIT_BYTES ::: "memory", "cc"); }
// clang-format on

// Returns EAX; *rmp_unchanged = the carry flag.
static inline int pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged)
{
	bool cf;
	u64 rc;
	asm volatile(X86_PVALIDATE_BYTES
		     : "=@ccc"(cf), "=a"(rc)
		     : "a"(vaddr), "c"((u64)page_size), "d"((u64)validate)
		     : "memory");
	*rmp_unchanged = cf;
	return (int)(u32)rc;
}

// Returns EAX.
static inline int rmpadjust(u64 vaddr, u64 page_size, u64 attrs)
{
	u64 rc;
	asm volatile(X86_RMPADJUST_BYTES
		     : "=a"(rc)
		     : "a"(vaddr), "c"(page_size), "d"(attrs)
		     : "memory", "cc");
	return (int)(u32)rc;
}

static inline u64 xgetbv(u32 index)
{
	u32 lo, hi;
	asm volatile("xgetbv"
		     : "=a"(lo), "=d"(hi)
		     : "c"(index));
	return lo | (u64)hi << 32;
}

// Loads the five registers, sets *call_pending, exits, exchanges
// *call_pending with 0 and stores the registers back; returns the old byte.
// One block: nothing may come between setting the byte, the exit and taking
// it back.
static inline u8 svsm_vmgexit(struct x86_svsm_regs *regs, u8 *call_pending)
{
	register u64 r8 asm("r8") = regs->r8;
	register u64 r9 asm("r9") = regs->r9;
	u64 rax = regs->rax, rcx = regs->rcx, rdx = regs->rdx;
	u8 old = 0;
	asm volatile("movb $1, %[pending]\n\t" X86_VMGEXIT_BYTES "xchgb %[old], %[pending]"
		     : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9), [pending] "+m"(*call_pending),
		       [old] "+q"(old)
		     :
		     : "memory", "cc");
	regs->rax = rax;
	regs->rcx = rcx;
	regs->rdx = rdx;
	regs->r8 = r8;
	regs->r9 = r9;
	return old;
}

// PGE off (no stale global entries), a random word stored in *probe_word,
// CR3 = top, the word compared through the new tables, CR3 and CR4
// restored.  True when equal.
static inline bool cbit_probe(u64 top, u64 *probe_word)
{
	u64 cr4, cr3, tmp, val;
	bool equal;
	asm volatile("movq %%cr4, %[cr4]\n\t"
		     "movq %[cr4], %[tmp]\n\t"
		     "andq $~0x80, %[tmp]\n\t"
		     "movq %[tmp], %%cr4\n\t"
		     "1: rdrand %[val]\n\t"
		     "jnc 1b\n\t"
		     "movq %[val], %[probe]\n\t"
		     "movq %%cr3, %[cr3]\n\t"
		     "movq %[top], %%cr3\n\t"
		     "cmpq %[val], %[probe]\n\t"
		     "sete %[eq]\n\t"
		     "movq %[cr3], %%cr3\n\t"
		     "movq %[cr4], %%cr4"
		     : [cr4] "=&r"(cr4), [cr3] "=&r"(cr3), [tmp] "=&r"(tmp), [val] "=&r"(val),
		       [eq] "=&q"(equal), [probe] "+m"(*probe_word)
		     : [top] "r"(top)
		     : "memory", "cc");
	return equal;
}

// With no usable stack: a stack pointer that cannot be written, then halt.
static inline __attribute__((noreturn)) void halt_without_stack(void)
{
	asm volatile("movq $0xfffffffffffff000, %%rsp\n\t"
		     "1: hlt\n\t"
		     "jmp 1b" ::
			     : "memory");
	__builtin_unreachable();
}
#endif
