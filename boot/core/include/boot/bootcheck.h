// Checks of what a loader hands to the boot stage (setup_data chain,
// command line, initrd, header values) before anything reads through it.
#pragma once

#include <boot/bootparam.h>
#include <boot/memory_ranges.h>

extern "C" {

// Set by the entries when the header's kernel_alignment or init_size could
// not be used and the image runs where it was loaded instead.
extern u8 boot_header_fault;

// After the consoles are up: stops with a named message at the first
// damaged field (header values, command line, initrd, setup_data chain).
void check_boot_data(const struct boot_params *bp, u64 output);
}
