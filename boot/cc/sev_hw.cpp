// The image's privileged primitives of the SEV guest layer (see sev_hw.h),
// each one x86 accessor.
#include <arch/x86/flags.h>
#include <arch/x86/halt.h>
#include <arch/x86/msr.h>
#include <arch/x86/sev.h>
#include <boot/sev.h>
#include <boot/sev_hw.h>

extern "C" {

// Wraps single x86 operations as C-linkage functions, so that the rest of the SEV code reaches
// MSRs, VMGEXIT, RMP instructions and halts through plain calls. Apart from the SVSM call, which
// also moves registers between structures, each one just forwards its arguments.
u64 sev_rdmsr(u32 msr) { return rdmsr(msr); }

void sev_wrmsr(u32 msr, u64 value) { wrmsr(msr, value); }

void sev_vmgexit(void) { vmgexit(); }

int sev_pvalidate(u64 vaddr, u32 page_size, u32 validate, bool *rmp_unchanged)
{
	return pvalidate(vaddr, page_size, validate, rmp_unchanged);
}

int sev_rmpadjust(u64 vaddr, u64 page_size, u64 attrs) { return rmpadjust(vaddr, page_size, attrs); }

u64 sev_xgetbv(u32 index) { return xgetbv(index); }

u8 sev_svsm_vmgexit(struct svsm_call *call)
{
	struct x86_svsm_regs regs = { call->rax, call->rcx, call->rdx, call->r8, call->r9 };
	u8 old = svsm_vmgexit(&regs, &call->caa->call_pending);
	// Results go to separate _out fields, leaving the inputs intact so that a caller can retry
	// with the same structure. The returned byte is nonzero when the call was not taken.
	call->rax_out = regs.rax;
	call->rcx_out = regs.rcx;
	call->rdx_out = regs.rdx;
	call->r8_out = regs.r8;
	call->r9_out = regs.r9;
	return old;
}

u64 sev_irq_save(void) { return irq_save(); }

void sev_irq_restore(u64 flags) { irq_restore(flags); }

void sev_halt_forever(void) { halt_forever(); }

bool sev_cbit_probe(u64 top) { return cbit_probe(top, &cbit_probe_word); }

void sev_cbit_mismatch_halt(void) { halt_without_stack(); }
}
