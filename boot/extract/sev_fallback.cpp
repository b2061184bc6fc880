// What the boot stage sees of the confidential-guest layer when no SEV is
// active.  Weak: the confidential-guest code replaces each of them.
#include <boot/bootparam.h>
#include <boot/idt.h>
#include <boot/ident_map.h>

extern "C" {
// Initialised data, not the zero-initialised area: the 32-bit entry writes
// them in the unmoved image and the copy must still see them.
__weak __section(".data.memory_encryption_mask") u64 memory_encryption_mask = 0;
__weak __section(".data.cached_sev_status") u64 cached_sev_status = 0;

// Without SEV the only effect is that a loader's blob address is never
// passed on.
__weak void sev_setup(struct boot_params *bp)
{
  if (bp)
    bp->cc_blob_address = 0;
}
__weak u64 sev_map_cc_blob(u64 top) { return top; }
__weak void snp_reject_unsupported_features(void) {}
__weak void snp_make_page_private(u64 paddr) { (void)paddr; }
__weak void snp_make_page_shared(u64 paddr) { (void)paddr; }
__weak bool addr_in_ghcb_page(u64 addr)
{
  (void)addr;
  return false;
}
__weak void ghcb_teardown(void) {}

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
