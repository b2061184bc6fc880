// See fake_cpu.h.
#include "fake_cpu.h"

#include <arch/x86/cpuid.h>
#include <arch/x86/cr.h>
#include <arch/x86/desc.h>
#include <arch/x86/halt.h>
#include <arch/x86/io.h>
#include <arch/x86/msr.h>

#include <arch/x86/cache.h>
#include <arch/x86/flags.h>
#include <arch/x86/fpu.h>
#include <arch/x86/rand.h>
#include <arch/x86/sev.h>
#include <arch/x86/trampoline.h>

#include <cstdio>
#include <cstdlib>

// Every accessor here is a default: a test that fakes one itself (its own
// x86_host_* definition) replaces it.
#define FAKE_CPU_DEFAULT __attribute__((weak))

// Backs the x86 accessors with one global record, so boot code can run as an ordinary process.
// Writes change the record and append to its logs, while reads are answered from a hook if there
// is one and otherwise from the stored state or a fixed value. Tests share this one object, so a
// test that needs a clean machine calls fake_cpu_reset() first. Operations that the model cannot
// carry out print a message and abort.
FakeCpu fake_cpu;

// Value-initialisation zeroes the control registers and counters as well as emptying the maps,
// logs and hooks.
void fake_cpu_reset(void) { fake_cpu = FakeCpu(); }

namespace {

[[noreturn]] void bad_cr(int n)
{
	fprintf(stderr, "fake_cpu: CR%d does not exist\n", n);
	abort();
}

} // namespace

extern "C" {

FAKE_CPU_DEFAULT void x86_host_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	// Logged before the lookup, so leaves answered by the hook or missing from the table appear
	// too. The subleaf is not recorded.
	fake_cpu.cpuid_log.push_back(leaf);
	FakeCpuidRegs r{};
	if (fake_cpu.cpuid_hook) {
		r = fake_cpu.cpuid_hook(leaf, subleaf);
	} else {
		// The match is on the exact pair: a leaf entered with subleaf 0 still reads as zeros for
		// subleaf 1.
		auto it = fake_cpu.leaves.find({ leaf, subleaf });
		if (it != fake_cpu.leaves.end())
			r = it->second;
	}
	*eax = r.a;
	*ebx = r.b;
	*ecx = r.c;
	*edx = r.d;
}

FAKE_CPU_DEFAULT x86_reg x86_host_read_cr(int n)
{
	// Also keeps n inside the five-element cr array.
	if (n < 0 || n > 4 || n == 1)
		bad_cr(n);
	return (x86_reg)fake_cpu.cr[n];
}

FAKE_CPU_DEFAULT void x86_host_write_cr(int n, x86_reg value)
{
	// Unlike the read side, this refuses CR2 as well.
	if (n < 0 || n > 4 || n == 1 || n == 2)
		bad_cr(n);
	fake_cpu.cr[n] = value;
	if (n == 3)
		fake_cpu.cr3_writes.push_back(value);
	else if (n == 4)
		fake_cpu.cr4_writes.push_back(value);
}

FAKE_CPU_DEFAULT u64 x86_host_rdmsr(u32 msr)
{
	if (fake_cpu.rdmsr_hook)
		return fake_cpu.rdmsr_hook(msr);
	// find() rather than operator[], so reading an unlisted MSR does not add it to the table.
	auto it = fake_cpu.msrs.find(msr);
	return it == fake_cpu.msrs.end() ? 0 : it->second;
}

FAKE_CPU_DEFAULT void x86_host_wrmsr(u32 msr, u64 value)
{
	// Stored before the hook runs, so the hook can replace the value in msrs to model a register
	// that does not keep what was written.
	fake_cpu.msrs[msr] = value;
	fake_cpu.msr_writes.push_back({ msr, value });
	if (fake_cpu.wrmsr_hook)
		fake_cpu.wrmsr_hook(msr, value);
}

FAKE_CPU_DEFAULT u8 x86_host_inb(u16 port) { return fake_cpu.inb_hook ? fake_cpu.inb_hook(port) : 0xff; }
FAKE_CPU_DEFAULT void x86_host_outb(u8 value, u16 port) { fake_cpu.port_writes.push_back({ port, value }); }
// Logged as one entry with the full 16-bit value, not split into two byte writes.
FAKE_CPU_DEFAULT void x86_host_outw(u16 value, u16 port) { fake_cpu.port_writes.push_back({ port, value }); }

FAKE_CPU_DEFAULT void x86_host_lgdt(const struct desc_ptr *desc)
{
	// Copies the descriptor, so the caller's own may go out of scope afterwards.
	fake_cpu.gdt = *desc;
	fake_cpu.gdt_loads++;
}

FAKE_CPU_DEFAULT void x86_host_lidt(const struct desc_ptr *desc)
{
	fake_cpu.idt = *desc;
	fake_cpu.idt_loads++;
}

// SIDT reads back what was loaded last (zeros before any load).
FAKE_CPU_DEFAULT void x86_host_sidt(struct desc_ptr *desc) { *desc = fake_cpu.idt; }

FAKE_CPU_DEFAULT void x86_host_halt(void) { fake_cpu.halts++; }
FAKE_CPU_DEFAULT void x86_host_irq_disable(void) { fake_cpu.irqs_masked = true; }

FAKE_CPU_DEFAULT void x86_host_halt_forever(void)
{
	// Counted before the hook, which has to leave by a jump or an exception. If it returns, the
	// abort below ends the program.
	fake_cpu.halts++;
	if (fake_cpu.halt_forever_hook)
		fake_cpu.halt_forever_hook();
	fprintf(stderr, "fake_cpu: halted for good\n");
	abort();
}

// A plain x86-64 processor without SEV: no RDRAND number ready, the
// counter at 0, ID and AC toggle, an FPU answers after FNINIT.
FAKE_CPU_DEFAULT bool x86_host_rdrand(u64 *value)
{
	*value = 0;
	return false;
}
FAKE_CPU_DEFAULT u64 x86_host_rdtsc(void) { return 0; }
FAKE_CPU_DEFAULT void x86_host_flush_page_cache(u64) {}
FAKE_CPU_DEFAULT u64 x86_host_probe_read(u64) { return 0; }
// Only bits 18 (AC) and 21 (ID) toggle: mask 0x200000 gives true, 0x200001 gives false.
FAKE_CPU_DEFAULT bool x86_host_eflags_bits_toggle(u32 mask) { return (mask & ~0x240000u) == 0; }
FAKE_CPU_DEFAULT u64 x86_host_irq_save(void)
{
	// 0x200 is IF. Nested saves work: the first returns 0x202 and the second 0x2, so only the
	// outer restore unmasks.
	u64 flags = fake_cpu.irqs_masked ? 0x2 : 0x202;
	fake_cpu.irqs_masked = true;
	return flags;
}
FAKE_CPU_DEFAULT void x86_host_irq_restore(u64 flags)
{
	if (flags & 0x200)
		fake_cpu.irqs_masked = false;
}
FAKE_CPU_DEFAULT void x86_host_fpu_init_words(u16 *status, u16 *control)
{
	*status = 0;
	*control = 0x37f;
}

// Being noreturn, it lets the accessors below with a result type end without a return statement.
[[noreturn]] static void no_sev(const char *insn)
{
	fprintf(stderr, "fake_cpu: %s outside an SEV guest (#UD)\n", insn);
	abort();
}
FAKE_CPU_DEFAULT void x86_host_vmgexit(void) { no_sev("VMGEXIT"); }
FAKE_CPU_DEFAULT int x86_host_pvalidate(u64, u32, u32, bool *) { no_sev("PVALIDATE"); }
FAKE_CPU_DEFAULT int x86_host_rmpadjust(u64, u64, u64) { no_sev("RMPADJUST"); }
FAKE_CPU_DEFAULT u64 x86_host_xgetbv(u32) { no_sev("XGETBV"); }
FAKE_CPU_DEFAULT u8 x86_host_svsm_vmgexit(struct x86_svsm_regs *, u8 *) { no_sev("VMGEXIT"); }
FAKE_CPU_DEFAULT bool x86_host_cbit_probe(u64, u64 *) { no_sev("the C-bit probe"); }
FAKE_CPU_DEFAULT void x86_host_halt_without_stack(void) { no_sev("the C-bit halt"); }

FAKE_CPU_DEFAULT void x86_host_call_trampoline(u64 code, u64)
{
	fprintf(stderr, "fake_cpu: the paging trampoline at %#llx would switch modes\n", (unsigned long long)code);
	abort();
}
}
