// What the boot stage sees of the #VC handlers when no SEV-ES is active.
// Weak: the confidential-guest code replaces each of them.
#include <boot/idt.h>

extern "C" {
// #VC exists only in SEV-ES guests; without them it cannot arrive.
__weak void do_vc_no_ghcb(struct pt_regs *regs, u64 exit_code)
{
  (void)regs;
  (void)exit_code;
  for (;;)
    asm volatile("hlt");
}
__weak void vc_handler_with_ghcb(struct pt_regs *regs, u64 exit_code)
{
  do_vc_no_ghcb(regs, exit_code);
}
}
