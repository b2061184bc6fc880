// See fake_cpu.h.
#include "fake_cpu.h"

#include <arch/x86/cpuid.h>
#include <arch/x86/cr.h>
#include <arch/x86/desc.h>
#include <arch/x86/halt.h>
#include <arch/x86/io.h>
#include <arch/x86/msr.h>

#include <cstdio>
#include <cstdlib>

FakeCpu fake_cpu;

void fake_cpu_reset(void) { fake_cpu = FakeCpu(); }

namespace {

[[noreturn]] void bad_cr(int n)
{
	fprintf(stderr, "fake_cpu: CR%d does not exist\n", n);
	abort();
}

} // namespace

extern "C" {

void x86_host_cpuid(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	fake_cpu.cpuid_log.push_back(leaf);
	FakeCpuidRegs r{};
	if (fake_cpu.cpuid_hook) {
		r = fake_cpu.cpuid_hook(leaf, subleaf);
	} else {
		auto it = fake_cpu.leaves.find({ leaf, subleaf });
		if (it != fake_cpu.leaves.end())
			r = it->second;
	}
	*eax = r.a;
	*ebx = r.b;
	*ecx = r.c;
	*edx = r.d;
}

x86_reg x86_host_read_cr(int n)
{
	if (n < 0 || n > 4 || n == 1)
		bad_cr(n);
	return (x86_reg)fake_cpu.cr[n];
}

void x86_host_write_cr(int n, x86_reg value)
{
	if (n < 0 || n > 4 || n == 1 || n == 2)
		bad_cr(n);
	fake_cpu.cr[n] = value;
	if (n == 3)
		fake_cpu.cr3_writes.push_back(value);
	else if (n == 4)
		fake_cpu.cr4_writes.push_back(value);
}

u64 x86_host_rdmsr(u32 msr)
{
	if (fake_cpu.rdmsr_hook)
		return fake_cpu.rdmsr_hook(msr);
	auto it = fake_cpu.msrs.find(msr);
	return it == fake_cpu.msrs.end() ? 0 : it->second;
}

void x86_host_wrmsr(u32 msr, u64 value)
{
	fake_cpu.msrs[msr] = value;
	fake_cpu.msr_writes.push_back({ msr, value });
	if (fake_cpu.wrmsr_hook)
		fake_cpu.wrmsr_hook(msr, value);
}

u8 x86_host_inb(u16 port) { return fake_cpu.inb_hook ? fake_cpu.inb_hook(port) : 0xff; }
void x86_host_outb(u8 value, u16 port) { fake_cpu.port_writes.push_back({ port, value }); }
void x86_host_outw(u16 value, u16 port) { fake_cpu.port_writes.push_back({ port, value }); }

void x86_host_lgdt(const struct desc_ptr *desc)
{
	fake_cpu.gdt = *desc;
	fake_cpu.gdt_loads++;
}

void x86_host_lidt(const struct desc_ptr *desc)
{
	fake_cpu.idt = *desc;
	fake_cpu.idt_loads++;
}

// SIDT reads back what was loaded last (zeros before any load).
void x86_host_sidt(struct desc_ptr *desc) { *desc = fake_cpu.idt; }

void x86_host_halt(void) { fake_cpu.halts++; }
void x86_host_irq_disable(void) { fake_cpu.irqs_masked = true; }

void x86_host_halt_forever(void)
{
	fake_cpu.halts++;
	if (fake_cpu.halt_forever_hook)
		fake_cpu.halt_forever_hook();
	fprintf(stderr, "fake_cpu: halted for good\n");
	abort();
}
}
