// Weak stand-ins for what boot_stage_main calls in code owned elsewhere.
// Each does what the boot stage does when that feature is absent; the real
// definitions replace them at link time.
#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/types.h>

extern "C" {

// Not a TDX guest: the plain port instructions stay in use.
__weak void tdx_detect_early(void) {}

// No unaccepted-memory table, so nothing to accept.
__weak bool find_unaccepted_table(void) { return false; }
__weak void accept_memory_range(u64, u64) {}

// No exception handling installed, nothing to tear down.
__weak void teardown_exception_handling(void) {}
__weak int spurious_nmi_count;

// No ACPI root pointer found.
__weak u64 find_acpi_rsdp(void) { return 0; }

// Placement as with "nokaslr": the run-time start address, as linked.
__weak void choose_kernel_location(u64, u64, u64 *, u64, u64 *) {}

}
