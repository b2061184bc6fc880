// Weak stand-ins for the confidential-guest services boot_stage_main calls.
// Each does what the boot stage does outside such a guest; the real
// definitions replace them at link time.
#include <boot/types.h>

extern "C" {

// Not a TDX guest: the plain port instructions stay in use.
__weak void tdx_detect_early(void) {}

// No unaccepted-memory table, so nothing to accept.
__weak bool find_unaccepted_table(void) { return false; }
__weak void accept_memory_range(u64, u64) {}

}
