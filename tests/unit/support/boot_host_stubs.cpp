// Weak host definitions of boot-stage globals and services that the code
// under test uses but that other areas own; a test that links the real one
// gets the real one.
#include "boot_identity_maps.h"

#include <boot/bootparam.h>
#include <boot/ident_map.h>

std::vector<std::pair<uint64_t, uint64_t>> boot_test_identity_maps;

extern "C" {

__attribute__((weak)) struct boot_params *current_boot_params;
__attribute__((weak)) u64 memory_encryption_mask;
__attribute__((weak)) struct ident_map_guest_hooks ident_map_guest;
// No faked low memory: physical addresses are host pointers.
__attribute__((weak)) u8 *host_low_memory;

__attribute__((weak)) void identity_map_range(u64 start, u64 end)
{
	boot_test_identity_maps.emplace_back(start, end);
}

} // extern "C"
