// A processor and hypervisor for the #VC handlers on the host: the SEV
// layer's privileged primitives, a hypervisor that answers MSR-protocol
// CPUID requests and GHCB page calls (CPUID, RDTSC/RDTSCP, port I/O on an
// array of ports), and the page-attribute services the GHCB set-up uses.
// Physical address = host address.  A termination request or a halt
// longjmps back to run_vc().
#pragma once

#include <boot/sev.h>

#include "fake_cpu.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct Regs4 {
	uint32_t eax, ebx, ecx, edx;
};

// One exchange with the hypervisor.
struct Exchange {
	bool page;    // GHCB page call, else MSR protocol
	uint64_t msr; // value written to the GHCB MSR
	uint64_t exit_code, info1, info2;
	uint64_t rax, rcx, xcr0, scratch; // inputs as the guest left them
	bool rax_valid, rcx_valid, xcr0_valid, scratch_valid;
	std::vector<uint8_t> out_data; // string output: the elements sent
};

struct VcFake {
	// Processor.
	uint64_t xcr0 = 1; // CR4 is fake_cpu.cr[4]

	// Hypervisor.
	std::map<uint32_t, Regs4> cpuid;     // by function (MSR protocol and page calls)
	std::vector<uint32_t> cpuid_msr_bad; // functions answered with a wrong response code
	uint64_t page_cpuid_rax_hi = 0;      // high halves the page call returns in rax..rdx
	uint64_t tsc = 0x1122334455667788ull;
	uint32_t tsc_aux = 0x7;
	uint64_t in_value = 0xfedcba9876543210ull; // what every IN reads
	uint8_t in_fill = 0xa0;                    // string IN: element bytes counted from this
	uint64_t fail_info1 = 0, fail_info2 = 0;   // non-zero: every page call fails with these
	std::vector<unsigned> omit_valid;          // valid bits left out of the answer
	std::vector<Exchange> log;
	std::vector<std::string> violations; // GHCB rules the guest broke

	// Boot-stage services.
	int decrypt_rc = 0;
	int decrypt_calls = 0;
};

extern VcFake vf;

enum class VcOutcome {
	Returned,
	Terminated,
	Halted
};

struct VcRun {
	VcOutcome outcome = VcOutcome::Returned;
	uint64_t term_msr = 0;
};

// Fresh fake and fresh boot-stage state (no GHCB, no CPUID table, SEV-ES).
void reset_vc();
VcRun run_vc(const std::function<void()> &fn);
// The valid-bitmap bit of a save-area field, for VcFake::omit_valid.
#define OMIT(field) ((unsigned)GHCB_BIT(field))
