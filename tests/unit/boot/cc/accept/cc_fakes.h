// Stand-ins below the acceptance and TDX code: a TDX module (TDCALL leaf 6
// with per-address refusals, leaf 0 with the instruction-I/O service over a
// port array), CPUID leaf 0x21, and an SEV-SNP layer (GHCB page-state change
// processed by a scriptable hypervisor, PVALIDATE over a per-page RMP model,
// an SVSM that honours cur_index).  Physical address = host address.
#pragma once

#include <boot/sev.h>
#include <boot/tdx.h>
#include <boot/unaccepted.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

enum class End {
	Returned,
	Terminated,
	Fatal
};

struct CcRun {
	End end = End::Returned;
	unsigned set = 0, reason = 0;
	std::string fatal;
};

struct Vmcall {
	tdx_module_args in;
};

struct Psc {
	std::vector<uint64_t> entries; // as first handed to the hypervisor
};

struct FakeCc {
	// TDX module.
	std::set<uint64_t> refused;       // RCX values leaf 6 refuses
	std::vector<uint64_t> accept_log; // RCX of every leaf-6 call
	std::vector<uint64_t> accepted;   // RCX of successful ones
	std::vector<Vmcall> vmcalls;
	std::map<uint16_t, uint8_t> port_in;                 // input values
	std::vector<std::pair<uint16_t, uint64_t>> port_out; // (port, value) written
	std::vector<uint64_t> io_sizes;
	uint64_t vmcall_status = 0; // R10 answer
	bool tdcall_fails = false;  // leaf 0 itself fails (RAX != 0)

	// SEV-SNP.
	bool snp = false;
	bool ghcb_init_ok = true;
	int ghcb_inits = 0;
	unsigned psc_per_call = 64;                            // entries the hypervisor takes per call
	std::function<void(snp_psc_desc &, int call)> hostile; // tampering after a call
	uint64_t info2 = 0;
	std::vector<Psc> psc_batches;
	std::set<uint64_t> private_pages;    // 4 KiB frames made private
	std::map<uint64_t, int> validations; // 4 KiB frame -> validation count
	std::set<uint64_t> rmp_4k_only;      // 2 MiB ranges held at 4 KiB (PVALIDATE rc 6)
	int pvalidate_calls = 0;
	int force_rc = 0; // PVALIDATE answer when non-zero
	bool interrupts = true;
	bool interrupts_off_during_svsm = true;
	std::vector<unsigned> svsm_requests;  // num_entries of every SVSM call
	std::vector<uint64_t> svsm_bits_11_4; // bits 11:4 seen in submitted entries
};

extern FakeCc cc;

void reset_cc();
void set_tdx_signature(const char *twelve);
// How often CPUID leaf 0x21 (the TDX signature) was read since reset_cc().
int leaf21_queries();
// Runs fn; a termination request or a boot_fatal_error ends it.
CcRun run_cc(const std::function<void()> &fn);
// Every 4 KiB frame of [start, end) private and validated exactly once.
std::string check_validated_once(uint64_t start, uint64_t end);
