// A scriptable stand-in for everything below the SEV guest layer: the
// processor's privileged instructions (sev_hw.h), a hypervisor that speaks
// the GHCB MSR protocol and answers GHCB page calls, an RMP with per-page
// private/validated state, an SVSM behind the calling area, and the
// boot-stage services the layer calls (CPUID, page attributes, EFI tables).
// Physical address = host address.  A termination, halt or failed C-bit
// check longjmps back to run_guest().
#pragma once

#include <boot/sev.h>

#include "fake_cpu.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum class Outcome {
	Returned,
	Terminated,
	GhcbTerminated,
	Halted,
	CbitHalted,
	Fatal
};

struct RunResult {
	Outcome outcome = Outcome::Returned;
	unsigned set = 0, reason = 0;            // Terminated: from the MSR request
	uint64_t term_info1 = 0, term_info2 = 0; // GhcbTerminated
	std::string fatal;
};

struct Regs4 {
	uint32_t eax, ebx, ecx, edx;
};

struct RmpPage {
	bool assigned = false; // private
	bool validated = false;
	int validations = 0;
};

// One exchange with the hypervisor, as the log keeps it.
struct Exchange {
	bool page;                        // GHCB page call (else MSR protocol)
	uint64_t msr;                     // request value written to the GHCB MSR
	uint64_t exit_code, info1, info2; // page calls
};

struct FakePlatform {
	// Processor.
	uint64_t sev_status = 0;
	uint64_t xcr0 = 1, xss = 0; // CR4 is fake_cpu.cr[4]
	bool rdrand = true;
	bool interrupts = true;
	int vmpl = 0;                                         // VMPL the guest runs at (RMPADJUST probe)
	bool es_intercepts_cpuid = false;                     // CPUID raises #VC, answered as stage 1 does
	std::map<std::pair<uint32_t, uint32_t>, Regs4> cpuid; // native / hypervisor values
	int status_msr_reads = 0, ghcb_msr_accesses = 0, cpuid_calls = 0;
	bool cbit_matches = true;
	std::vector<uint64_t> cbit_probes;

	// Hypervisor.
	uint64_t ghcb_msr = 0;
	uint64_t sev_info_resp = 0;
	uint64_t hv_features_resp = 0;
	uint64_t registered_gpa = 0;
	int64_t register_gfn_delta = 0;
	uint64_t psc_resp_override = 0;           // non-zero: answer every PSC with this
	std::vector<uint32_t> cpuid_msr_fail_fns; // MSR CPUID answered with a bad code
	uint64_t page_info1 = 0, page_info2 = 0;  // scripted result of page calls
	bool page_result_scripted = false;
	bool omit_rdx_valid = false;
	uint64_t seen_xcr0 = 0;
	std::vector<Exchange> log;
	std::vector<std::string> violations; // GHCB rules the guest broke

	// RMP and PVALIDATE.
	std::map<uint64_t, RmpPage> rmp;
	int pvalidate_rc = 0; // forced return code when non-zero
	int pvalidate_calls = 0;

	// SVSM.
	std::vector<uint64_t> svsm_results; // first answers (then 0)
	bool svsm_leave_pending = false;
	int svsm_calls = 0;
	uint64_t svsm_last_rax = 0, svsm_last_rcx = 0;
	uint64_t regs[5] = {}; // RAX, RCX, RDX, R8, R9 across the exit

	// Boot-stage services.
	int decrypt_rc = 0, encrypt_rc = 0, not_present_rc = 0;
	bool attrs_change_page_state = false; // as the boot page tables do under SNP
	std::vector<std::string> page_attr_calls;
	uint64_t efi_blob = 0; // CC blob found through the EFI tables
};

extern FakePlatform fp;

// Fresh platform and fresh boot-stage state.
void reset_platform();
RunResult run_guest(const std::function<void()> &fn);
void set_cpuid(uint32_t fn, uint32_t sub, Regs4 r);
// CPUID of a processor with SEV: max extended leaf and 0x8000001f.
void set_sev_cpuid(uint32_t cbit, bool sev_bit = true, uint32_t max_ext = 0x8000001f);
