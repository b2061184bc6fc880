// The image's real privileged primitives (boot/cc/sev_hw.cpp) run on the
// host: each instruction faults in user mode (SIGILL or SIGSEGV, depending
// on the processor and hypervisor) and a signal handler plays the
// processor's part from the saved registers.  This checks what the inline
// assembly hands over and takes back: the five SVSM registers, the
// call_pending exchange, PVALIDATE's return code and carry flag, RMPADJUST's
// operands, and the MSR halves.
#include <boot/sev.h>
#include <boot/sev_hw.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <ucontext.h>

// The C-bit probe's word (the rest of the layer is not linked here).
extern "C" u64 cbit_probe_word;
u64 cbit_probe_word;

namespace {

struct Cpu {
  uint64_t in[5];       // RAX, RCX, RDX, R8, R9 seen by the exit
  uint64_t out[5];      // what the "SVSM" leaves in them
  bool take_call = true;
  uint8_t pending_seen = 0;
  svsm_ca *caa = nullptr;
  int rc = 0;
  bool cf = false;
  uint64_t msr_value = 0;
  uint32_t msr_index = 0;
  int faults = 0;
} cpu;

sigjmp_buf probe_jmp;
bool probing;

void on_fault(int sig, siginfo_t *, void *uc_)
{
  auto *uc = (ucontext_t *)uc_;
  greg_t *g = uc->uc_mcontext.gregs;
  const uint8_t *ip = (const uint8_t *)g[REG_RIP];
  cpu.faults++;
  if (probing) {
    probing = false;
    g[REG_RIP] += 4;
    return;
  }
  if (ip[0] == 0xf3 && ip[1] == 0x0f && ip[2] == 0x01 && ip[3] == 0xd9) {
    const int regs[5] = {REG_RAX, REG_RCX, REG_RDX, REG_R8, REG_R9};
    for (int i = 0; i < 5; i++) {
      cpu.in[i] = g[regs[i]];
      g[regs[i]] = cpu.out[i];
    }
    cpu.pending_seen = cpu.caa->call_pending;
    if (cpu.take_call)
      cpu.caa->call_pending = 0;
    g[REG_RIP] += 4;
  } else if (ip[0] == 0xf2 && ip[1] == 0x0f && ip[2] == 0x01 && ip[3] == 0xff) {
    cpu.in[0] = g[REG_RAX];
    cpu.in[1] = g[REG_RCX];
    cpu.in[2] = g[REG_RDX];
    g[REG_RAX] = cpu.rc;
    g[REG_EFL] = (g[REG_EFL] & ~1ll) | (cpu.cf ? 1 : 0);
    g[REG_RIP] += 4;
  } else if (ip[0] == 0xf3 && ip[1] == 0x0f && ip[2] == 0x01 && ip[3] == 0xfe) {
    cpu.in[0] = g[REG_RAX];
    cpu.in[1] = g[REG_RCX];
    cpu.in[2] = g[REG_RDX];
    g[REG_RAX] = cpu.rc;
    g[REG_RIP] += 4;
  } else if (ip[0] == 0x0f && ip[1] == 0x32) { // RDMSR: #GP in user mode
    cpu.msr_index = (uint32_t)g[REG_RCX];
    g[REG_RAX] = (uint32_t)cpu.msr_value;
    g[REG_RDX] = (uint32_t)(cpu.msr_value >> 32);
    g[REG_RIP] += 2;
  } else if (ip[0] == 0x0f && ip[1] == 0x30) { // WRMSR
    cpu.msr_index = (uint32_t)g[REG_RCX];
    cpu.msr_value = (uint32_t)g[REG_RAX] | (uint64_t)(uint32_t)g[REG_RDX] << 32;
    g[REG_RIP] += 2;
  } else {
    signal(sig, SIG_DFL); // anything else: let it crash
  }
}

class SevHw : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    struct sigaction sa = {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGILL, &sa, nullptr);
    sigaction(SIGSEGV, &sa, nullptr);
    // Under some hypervisors VMGEXIT does not fault in user mode.
    cpu = Cpu();
    probing = true;
    asm volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "rax", "rcx", "rdx", "memory");
    vmgexit_faults = cpu.faults == 1;
    probing = false;
  }
  void SetUp() override { cpu = Cpu(); }
  static bool vmgexit_faults;
};
bool SevHw::vmgexit_faults;

TEST_F(SevHw, SvsmCallMarshalsRegistersAndTakesPendingBack)
{
  if (!vmgexit_faults)
    GTEST_SKIP() << "VMGEXIT does not fault here";
  alignas(4096) static svsm_ca caa;
  cpu.caa = &caa;
  for (int take = 1; take >= 0; take--) {
    cpu.take_call = take;
    caa.call_pending = 0;
    svsm_call call = {};
    call.caa = &caa;
    call.rax = 0x1111;
    call.rcx = 0x2222;
    call.rdx = 0x3333;
    call.r8 = 0x4444;
    call.r9 = 0x5555;
    uint64_t outs[5] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
    memcpy(cpu.out, outs, sizeof outs);
    uint8_t old = sev_svsm_vmgexit(&call);
    EXPECT_EQ(cpu.pending_seen, 1); // set before the exit
    EXPECT_EQ(old, take ? 0 : 1);
    EXPECT_EQ(caa.call_pending, 0); // always cleared by the exchange
    EXPECT_EQ((std::vector<uint64_t>(cpu.in, cpu.in + 5)),
              (std::vector<uint64_t>{0x1111, 0x2222, 0x3333, 0x4444, 0x5555}));
    EXPECT_EQ((std::vector<uint64_t>{call.rax_out, call.rcx_out, call.rdx_out, call.r8_out, call.r9_out}),
              (std::vector<uint64_t>(outs, outs + 5)));
  }
}

TEST_F(SevHw, PvalidateAndRmpadjustOperands)
{
  struct {
    int rc;
    bool cf;
  } cases[] = {{0, false}, {0, true}, {6, false}};
  for (auto c : cases) {
    cpu.rc = c.rc;
    cpu.cf = c.cf;
    bool unchanged = !c.cf;
    EXPECT_EQ(sev_pvalidate(0x12345000, 0, 1, &unchanged), c.rc);
    EXPECT_EQ(unchanged, c.cf);
    EXPECT_EQ((std::vector<uint64_t>(cpu.in, cpu.in + 3)), (std::vector<uint64_t>{0x12345000, 0, 1}));
  }
  cpu.rc = 2;
  EXPECT_EQ(sev_rmpadjust(0x6000, 0, 1), 2);
  EXPECT_EQ((std::vector<uint64_t>(cpu.in, cpu.in + 3)), (std::vector<uint64_t>{0x6000, 0, 1}));
}

TEST_F(SevHw, MsrHalves)
{
  sev_wrmsr(MSR_SEV_GHCB, 0x123456789abcdef0ull);
  EXPECT_EQ(cpu.msr_index, MSR_SEV_GHCB);
  EXPECT_EQ(cpu.msr_value, 0x123456789abcdef0ull);
  cpu.msr_value = 0xfedcba9876543210ull;
  EXPECT_EQ(sev_rdmsr(MSR_SEV_STATUS), 0xfedcba9876543210ull);
  EXPECT_EQ(cpu.msr_index, MSR_SEV_STATUS);
}

} // namespace
