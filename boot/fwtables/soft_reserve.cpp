// Whether memory the firmware marks specific-purpose (EFI_MEMORY_SP) stays
// out of general use: the UEFI stub clears it for "efi=nosoftreserve"; on
// the boot-protocol path, where the stub never runs, it always holds.  Both
// the stub's allocations and the placement code ask.
#include <boot/efi.h>

extern "C" {

u8 stub_nosoftreserve;

bool soft_reserve_enabled(void)
{
	return !stub_nosoftreserve;
}
}
