// Deterministic traps for privileged code run on the host.
//
// What a privileged instruction does at user level depends on the host:
// #UD, #GP, or (under some hypervisors) an intercept that returns with
// registers changed.  So the harness never lets one run natively: it finds
// the privileged instructions of the named functions by decoding them (the
// boot stage's own decoder, in the program's mode), and rewrites each in the
// loaded text as UD2 padded with NOPs to the original length (INT3 for
// one-byte instructions).  The signal handler looks the address up, steps
// over the original length and calls the test's emulator.  The executable
// file keeps the real instructions; only the process's own text changes.
//
// Tracing (single-stepping with EFLAGS.TF) decodes every instruction a path
// executes, so a test can show that each privileged instruction it ran was
// emulated and none reached the processor.  The tracer carries out POPF
// itself so that code loading EFLAGS does not end the trace.
//
// Works in 64-bit and in 32-bit (-m32) programs.
#pragma once

#include <boot/insn.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>
#include <ucontext.h>

enum class Priv {
	None,
	Cpuid,
	Rdmsr,
	Wrmsr,
	Vmgexit, // F3 0F 01 D9
	Vmmcall, // 0F 01 D9
	Pvalidate,
	Rmpadjust,
	Tdcall,
	Hlt,
	Cli,
	Sti,
	Lidt,
	Lgdt,
	MovFromCr,
	MovToCr,
	In,  // IN AL/AX/EAX, imm8 or DX
	Out, // OUT
	Ins,
	Outs,
	Rdrand,
	Rdseed,
	Xgetbv,
	Xsetbv,
	Other, // any other instruction that needs CPL 0 (CLTS, INVLPG, LTR, ...)
};

const char *priv_name(Priv kind);

// The kind of privileged (or host-dependent) instruction, Priv::None for
// everything else.
Priv priv_classify(const struct insn &in);

struct PrivSite {
	uintptr_t addr;
	uint8_t len;
	uint8_t orig[15]; // the bytes before patching
	Priv kind;
	struct insn in; // decoded from orig
	const char *function;
	unsigned hits;
};

// Called with the instruction pointer already past the site; may change any
// register (and the instruction pointer) or leave through siglongjmp.
typedef void (*PrivEmulator)(PrivSite &site, mcontext_t *mc);

// Patches the privileged instructions of the named functions (symbols of
// this executable).  Idempotent per address.  On failure returns false and
// describes the reason in priv_trap_error().
bool priv_trap_patch(const char *const *functions, int count);
const char *priv_trap_error(void);

// Installs the SIGILL/SIGTRAP handlers (and a SIGSEGV reporter).
void priv_trap_install(PrivEmulator emulator);

int priv_site_count(void);
PrivSite *priv_site(int i);
// The nth (from 0) site of this kind inside the function, or null.
PrivSite *priv_find(const char *function, Priv kind, int nth = 0);
unsigned priv_trap_total(void); // emulated traps since the last reset
void priv_trap_reset_counts(void);

// Register access for emulators.
greg_t &priv_ip(mcontext_t *mc);
greg_t &priv_flags(mcontext_t *mc);
// General register by its encoding number (0 = AX .. 7 = DI, 8-15 in 64-bit).
greg_t &priv_gpr(mcontext_t *mc, int n);
// Effective address of a memory operand without SIB (mod 0-2), from the
// decoded original: base register + displacement.
uintptr_t priv_mem_operand(const PrivSite &site, mcontext_t *mc);

// Single-step tracing of the code between begin and end.
struct PrivTrace {
	unsigned steps;      // instructions observed
	unsigned privileged; // privileged instructions that were about to execute
	unsigned emulated;   // traps taken at patched sites meanwhile
	unsigned native;     // privileged instructions at unpatched addresses
	uintptr_t first_native;
};
void priv_trace_begin(void);
PrivTrace priv_trace_end(void);

// Scans the named functions of an ELF file on disk (64- or 32-bit) with the
// same decoder and classifier: the kinds found in order, joined by spaces,
// e.g. "Wrmsr Vmgexit Rdmsr".  Used to compare the built objects with the
// sites patched here.  Empty string and *error set on failure.
std::string priv_scan_file(const char *path, const char *function, enum insn_mode mode,
			   std::string *error);
// Every instruction of the named function of an ELF file on disk, as its
// bytes, in order; empty and *error set on failure.
std::vector<std::vector<uint8_t>> insn_bytes_of_file(const char *path, const char *function,
						     enum insn_mode mode, std::string *error);
// The same list for the sites patched in this process (original bytes).
std::string priv_sites_of(const char *function);
