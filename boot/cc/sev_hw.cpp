// The image's privileged primitives of the SEV guest layer (see sev_hw.h).
#include <arch/x86/halt.h>
#include <arch/x86/msr.h>
#include <boot/sev.h>
#include <boot/sev_hw.h>

// Encodings: the assembler may not know the mnemonics.
#define VMGEXIT_BYTES ".byte 0xf3, 0x0f, 0x01, 0xd9\n\t"
#define PVALIDATE_BYTES ".byte 0xf2, 0x0f, 0x01, 0xff\n\t"
#define RMPADJUST_BYTES ".byte 0xf3, 0x0f, 0x01, 0xfe\n\t"

extern "C" {

u64 sev_rdmsr(u32 msr) { return rdmsr(msr); }

void sev_wrmsr(u32 msr, u64 value) { wrmsr(msr, value); }

// clang-format off
void sev_vmgexit(void) { asm volatile(VMGEXIT_BYTES ::: "memory", "cc"); }
// clang-format on

int sev_pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged)
{
	bool cf;
	u64 rc;
	asm volatile(PVALIDATE_BYTES
		     : "=@ccc"(cf), "=a"(rc)
		     : "a"(vaddr), "c"((u64)page_size), "d"((u64)validate)
		     : "memory");
	*rmp_unchanged = cf;
	return (int)(u32)rc;
}

int sev_rmpadjust(u64 vaddr, u64 page_size, u64 attrs)
{
	u64 rc;
	asm volatile(RMPADJUST_BYTES
		     : "=a"(rc)
		     : "a"(vaddr), "c"(page_size), "d"(attrs)
		     : "memory", "cc");
	return (int)(u32)rc;
}

u64 sev_xgetbv(u32 index)
{
	u32 lo, hi;
	asm volatile("xgetbv"
		     : "=a"(lo), "=d"(hi)
		     : "c"(index));
	return lo | (u64)hi << 32;
}

u8 sev_svsm_vmgexit(struct svsm_call *call)
{
	register u64 r8 asm("r8") = call->r8;
	register u64 r9 asm("r9") = call->r9;
	u64 rax = call->rax, rcx = call->rcx, rdx = call->rdx;
	u8 old = 0;
	// One block: nothing may come between setting call_pending, the exit and
	// taking the byte back.
	asm volatile("movb $1, %[pending]\n\t" VMGEXIT_BYTES "xchgb %[old], %[pending]"
		     : "+a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8), "+r"(r9),
		       [pending] "+m"(call->caa->call_pending), [old] "+q"(old)
		     :
		     : "memory", "cc");
	call->rax_out = rax;
	call->rcx_out = rcx;
	call->rdx_out = rdx;
	call->r8_out = r8;
	call->r9_out = r9;
	return old;
}

u64 sev_irq_save(void)
{
	u64 flags;
	asm volatile("pushfq\n\tpopq %0\n\tcli"
		     : "=r"(flags)
		     :
		     : "memory");
	return flags;
}

void sev_irq_restore(u64 flags)
{
	if (flags & 0x200)
		asm volatile("sti" ::
				     : "memory");
}

void sev_halt_forever(void) { halt_forever(); }

bool sev_cbit_probe(u64 top)
{
	u64 cr4, cr3, tmp, val;
	bool equal;
	asm volatile("movq %%cr4, %[cr4]\n\t"
		     "movq %[cr4], %[tmp]\n\t"
		     "andq $~0x80, %[tmp]\n\t" // PGE off: no stale global entries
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
		       [eq] "=&q"(equal), [probe] "+m"(cbit_probe_word)
		     : [top] "r"(top)
		     : "memory", "cc");
	return equal;
}

void sev_cbit_mismatch_halt(void)
{
	asm volatile("movq $0xfffffffffffff000, %%rsp\n\t"
		     "1: hlt\n\t"
		     "jmp 1b" ::
			     : "memory");
	__builtin_unreachable();
}
}
