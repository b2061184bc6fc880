// One scripted processor behind the x86 accessors (boot/arch/x86/) of every
// host-built boot component: control registers, MSRs, CPUID, ports,
// descriptor-table loads and halts.  Tests set the state they need and read
// back what the code under test did; fake_cpu_reset() gives a quiet machine.
// Every x86_host_* function here is a default: a test that stands behind an
// accessor itself (the SEV platform, the entropy sources, the paging
// trampoline) defines that function and replaces it.
#pragma once

#include <arch/x86/desc.h>

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

struct FakeCpuidRegs {
	uint32_t a, b, c, d;
};

struct FakeCpu {
	// CPUID: unlisted (leaf, subleaf) pairs read as zeros.  A hook, when set,
	// answers instead of the table (a guest whose CPUID is intercepted).
	std::map<std::pair<uint32_t, uint32_t>, FakeCpuidRegs> leaves;
	std::function<FakeCpuidRegs(uint32_t leaf, uint32_t subleaf)> cpuid_hook;
	std::vector<uint32_t> cpuid_log; // leaves in the order queried

	uint64_t cr[5];
	std::vector<uint64_t> cr3_writes;
	std::vector<uint64_t> cr4_writes;

	// MSRs: unlisted ones read as zeros.  A read hook, when set, answers
	// instead; the write hook sees each write after it is stored (a processor
	// whose MSR writes have side effects).
	std::map<uint32_t, uint64_t> msrs;
	std::function<uint64_t(uint32_t msr)> rdmsr_hook;
	std::function<void(uint32_t msr, uint64_t value)> wrmsr_hook;
	std::vector<std::pair<uint32_t, uint64_t>> msr_writes;

	std::function<uint8_t(uint16_t port)> inb_hook;         // else 0xff, a floating bus
	std::vector<std::pair<uint16_t, uint16_t>> port_writes; // (port, value)

	struct desc_ptr gdt, idt; // the last loads
	unsigned gdt_loads, idt_loads;
	unsigned halts;
	bool irqs_masked;
	// halt_forever(): must not return; without a hook the program aborts.
	std::function<void()> halt_forever_hook;

	void set_leaf(uint32_t leaf, uint32_t subleaf, FakeCpuidRegs r) { leaves[{ leaf, subleaf }] = r; }
};

extern FakeCpu fake_cpu;
void fake_cpu_reset(void);
