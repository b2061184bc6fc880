// The 32-bit SEV code of the protected-mode entry (boot/cc/sev_32.S), run
// as a 32-bit host program.  CPUID (with CPUID faulting), RDMSR, WRMSR,
// VMGEXIT, the CR0 moves and HLT all fault in user mode; the signal handler
// plays the processor and a hypervisor that answers MSR-protocol CPUID.
// Exit status 0 pass, 1 fail, 77 skipped.
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

extern "C" {
// These have C linkage so that the assembly can refer to them by their plain names.
uint64_t cached_sev_status;
uint64_t cbit_probe_word;
uint32_t get_sev_cbit_position(void);
void check_cbit_32bit(void);
void sev_msr_cpuid_request(void);
// call fills this by position, so fn, eax and edx must stay the first three fields.
struct call32 {
  void *fn;
  uint32_t eax, edx, ecx_out, lost, eax_out, edx_out;
};
void call_guarded(struct call32 *c);
}

namespace {

struct Regs {
  uint32_t a, b, c, d;
};
// A leaf missing here reads as four zeros, through CPUID as well as through the MSR protocol.
std::map<uint32_t, Regs> cpuid_values;
uint64_t sev_status, ghcb_msr;
uint64_t msr_response_override; // non-zero: the hypervisor's answer
int status_reads, cr0_writes;
// Bit 31 (paging) starts clear, so the first write that sets it counts as turning paging on.
uint32_t cr0 = 0x11;
bool corrupt_on_paging, halted, vmgexit_faults, probing;
sigjmp_buf halt_jmp;
int failures;

// Counts the failure and carries on; main turns a non-zero count into exit status 1.
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);                                       \
      failures++;                                                                                  \
    }                                                                                              \
  } while (0)

// The low three bits of the ModRM byte name the register, in the processor's encoding order. For
// example 0f 22 c3 gives 0xc3 & 7 = 3, which is EBX.
greg_t *gpr(greg_t *g, int n)
{
  static const int map[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_UESP, REG_EBP, REG_ESI, REG_EDI};
  return &g[map[n & 7]];
}

// Every emulated instruction must move EIP past its own length, or returning from the handler
// would run it again and fault forever.
void on_fault(int sig, siginfo_t *, void *uc_)
{
  greg_t *g = ((ucontext_t *)uc_)->uc_mcontext.gregs;
  const uint8_t *ip = (const uint8_t *)g[REG_EIP];
  // The flag is dropped at the first fault, so later ones are decoded normally.
  if (probing) {
    probing = false;
    vmgexit_faults = true;
    g[REG_EIP] += 4;
    return;
  }
  if (ip[0] == 0x0f && ip[1] == 0xa2) {
    Regs r = cpuid_values.count((uint32_t)g[REG_EAX]) ? cpuid_values[(uint32_t)g[REG_EAX]] : Regs{0, 0, 0, 0};
    g[REG_EAX] = r.a;
    g[REG_EBX] = r.b;
    g[REG_ECX] = r.c;
    g[REG_EDX] = r.d;
    g[REG_EIP] += 2;
  } else if (ip[0] == 0x0f && ip[1] == 0x32) {
    uint64_t v = 0;
    if ((uint32_t)g[REG_ECX] == 0xc0010131) {
      status_reads++;
      v = sev_status;
    } else if ((uint32_t)g[REG_ECX] == 0xc0010130) {
      v = ghcb_msr;
    }
    g[REG_EAX] = (uint32_t)v;
    g[REG_EDX] = (uint32_t)(v >> 32);
    g[REG_EIP] += 2;
  } else if (ip[0] == 0x0f && ip[1] == 0x30) {
    if ((uint32_t)g[REG_ECX] == 0xc0010130)
      ghcb_msr = (uint32_t)g[REG_EAX] | (uint64_t)(uint32_t)g[REG_EDX] << 32;
    g[REG_EIP] += 2;
  } else if (ip[0] == 0xf3 && ip[1] == 0x0f && ip[2] == 0x01 && ip[3] == 0xd9) {
    // A request holds the function in bits 63:32, the register number in 31:30 and code 0x004.
    // Asking for EBX of 0x8000001f puts 1 in bits 31:30, and the answer is 0x1f3 << 32 | 1 << 30 |
    // 0x005.
    if ((ghcb_msr & 0xfff) == 0x004) {
      uint32_t fn = ghcb_msr >> 32, reg = (ghcb_msr >> 30) & 3;
      Regs r = cpuid_values[fn];
      uint32_t val[4] = {r.a, r.b, r.c, r.d};
      ghcb_msr = (uint64_t)val[reg] << 32 | (uint64_t)reg << 30 | 0x005;
    }
    if (msr_response_override)
      ghcb_msr = msr_response_override;
    g[REG_EIP] += 4;
  } else if (ip[0] == 0x0f && ip[1] == 0x20) { // mov %cr0, reg
    *gpr(g, ip[2]) = cr0;
    g[REG_EIP] += 3;
  } else if (ip[0] == 0x0f && ip[1] == 0x22) { // mov reg, %cr0
    uint32_t v = (uint32_t)*gpr(g, ip[2]);
    cr0_writes++;
    // Only the change from paging off to on corrupts the word, not the write that restores CR0.
    // Bit 40 lies in the high half, so comparing the low 32 bits alone would miss it.
    if ((v & 0x80000000u) && !(cr0 & 0x80000000u) && corrupt_on_paging)
      cbit_probe_word ^= 1ull << 40; // read through a mapping with the wrong C-bit
    cr0 = v;
    g[REG_EIP] += 3;
  } else if (ip[0] == 0xf4) {
    halted = true;
    // Leaves the handler for good, since the code after HLT must not run. The sigsetjmp saved the
    // signal mask, so the signal is unblocked again and later faults still arrive.
    siglongjmp(halt_jmp, 1);
  } else {
    // Returning runs the same instruction again, this time with the default action, which ends the
    // process.
    signal(sig, SIG_DFL);
  }
}

// Returns the routine's EAX. If the routine halts, siglongjmp skips the rest of this function,
// including the check of lost.
uint32_t call(void *fn, uint32_t eax = 0, uint32_t edx = 0, call32 *out = nullptr)
{
  call32 c = {fn, eax, edx, 0, 0, 0, 0};
  call_guarded(&c);
  CHECK(c.lost == 0);
  if (out)
    *out = c;
  return c.eax_out;
}

void sev_cpu(uint32_t max_ext, uint32_t sev_eax, uint32_t ebx)
{
  cpuid_values.clear();
  cpuid_values[0x80000000] = {max_ext, 0, 0, 0};
  cpuid_values[0x8000001f] = {sev_eax, ebx, 0, 0};
  status_reads = 0;
}

void test_cbit_position()
{
  sev_status = 1;
  // The highest extended leaf is one short of 0x8000001f, so that leaf must not be believed
  // although it reports SEV.
  sev_cpu(0x8000001e, 0xf, 0x1f3);
  CHECK(call((void *)get_sev_cbit_position) == 0);
  CHECK(status_reads == 0); // no MSR read before CPUID says SEV
  // 0xd has bit 1, the SEV bit, clear.
  sev_cpu(0x80000021, 0xd, 0x1f3);
  CHECK(call((void *)get_sev_cbit_position) == 0);
  CHECK(status_reads == 0);
  // CPUID offers SEV, but status 6 has bit 0 clear: the guest is not encrypted, so the position is
  // 0.
  sev_status = 6;
  sev_cpu(0x80000021, 0xf, 0x1f3);
  CHECK(call((void *)get_sev_cbit_position) == 0);
  CHECK(status_reads == 1);
  sev_status = 1;
  // The position is the low six bits of EBX: 0x1f3 & 0x3f = 0x33, bit 51.
  CHECK(call((void *)get_sev_cbit_position) == 0x33);
}

void test_cbit_check()
{
  cached_sev_status = 1ull << 32; // low half 0: nothing to check
  cr0_writes = 0;
  call((void *)check_cbit_32bit);
  CHECK(cr0_writes == 0);

  cached_sev_status = 1;
  cbit_probe_word = 0;
  corrupt_on_paging = false;
  call((void *)check_cbit_32bit);
  // One write turns paging on and the other puts the old value back.
  CHECK(cr0_writes == 2);
  CHECK(cr0 == 0x11); // restored
  CHECK(cbit_probe_word != 0);

  corrupt_on_paging = true;
  cr0 = 0x11;
  halted = false;
  if (!sigsetjmp(halt_jmp, 1))
    call((void *)check_cbit_32bit);
  CHECK(halted);
}

void test_msr_cpuid()
{
  cpuid_values[0x8000001f] = {0x1000f, 0x1f3, 0xaa, 0xbb};
  call32 c;
  msr_response_override = 0;
  CHECK(call((void *)sev_msr_cpuid_request, 1, 0x8000001f, &c) == 0);
  CHECK(c.edx_out == 0x1f3);
  CHECK(c.ecx_out == 0x55555555);
  CHECK(ghcb_msr == (0x1f3ull << 32 | 1u << 30 | 0x005));
  CHECK(call((void *)sev_msr_cpuid_request, 3, 0x8000001f, &c) == 0);
  CHECK(c.edx_out == 0xbb);

  // A wrong code, then the right code with bit 12 set, then with bit 29 set: the bits between the
  // code and the register number must be zero too.
  const uint64_t bad[] = {0x006, 0x1005, 0x20000005ull | 7ull << 32};
  for (uint64_t b : bad) {
    msr_response_override = b;
    CHECK(call((void *)sev_msr_cpuid_request, 0, 1, &c) == 0xffffffffu);
    CHECK(c.ecx_out == 0x55555555);
  }
  msr_response_override = 0;
}

} // namespace

int main()
{
  struct sigaction sa = {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGILL, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);

  probing = true;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "eax", "ecx", "edx", "memory");
  // Cleared here as well: if VMGEXIT did not fault, the next real fault would be mistaken for the
  // probe.
  probing = false;

  // Needs no probe first, because CR0 moves and HLT are privileged and fault in user mode
  // everywhere.
  test_cbit_check();
  if (vmgexit_faults)
    test_msr_cpuid();
  else
    printf("skipped: VMGEXIT does not fault here\n");

  // From here on each CPUID in this process faults and is answered from cpuid_values, so this
  // comes after the other tests.
  bool cpuid_faulting = syscall(SYS_arch_prctl, 0x1012 /* ARCH_SET_CPUID */, 0) == 0;
  if (cpuid_faulting)
    test_cbit_position();
  else
    printf("skipped: no CPUID faulting\n");

  printf("%s (%d failures)\n", failures ? "FAIL" : "PASS", failures);
  if (failures)
    return 1;
  return vmgexit_faults && cpuid_faulting ? 0 : 77;
}
