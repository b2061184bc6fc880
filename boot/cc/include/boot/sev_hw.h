// Privileged instructions of the SEV guest layer, one small function each, so
// that the protocol code above them also links into host tests, where a fake
// hypervisor, SVSM and RMP stand behind these names (boot/cc/sev_hw.cpp is
// the image's version).
#pragma once

#include <boot/types.h>

struct svsm_call;

extern "C" {
u64 sev_rdmsr(u32 msr);
void sev_wrmsr(u32 msr, u64 value);
void sev_vmgexit(void);
// PVALIDATE: returns EAX; *rmp_unchanged = carry flag.
int sev_pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged);
// RMPADJUST: returns EAX.
int sev_rmpadjust(u64 vaddr, u64 page_size, u64 attrs);
u64 sev_xgetbv(u32 index);
// Loads RAX, RCX, RDX, R8, R9 from call, sets call->caa->call_pending,
// VMGEXIT, exchanges call_pending with 0 and stores the five registers into
// the _out fields.  Returns the old call_pending.
u8 sev_svsm_vmgexit(struct svsm_call *call);
// RFLAGS before interrupts were disabled / restore of their state.
u64 sev_irq_save(void);
void sev_irq_restore(u64 flags);
__noreturn void sev_halt_forever(void);
// The C-bit probe against the page tables at top: PGE off, random word
// stored, CR3 = top, compared, CR3 and CR4 restored.  True when equal.
bool sev_cbit_probe(u64 top);
// A failed C-bit check: no usable stack, halt.
__noreturn void sev_cbit_mismatch_halt(void);
}
