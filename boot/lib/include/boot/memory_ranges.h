// Reading what a loader hands over only where memory is: range queries
// against the e820 table, the guarded setup_data walk and the command-line
// address.  The components that read loader data use these; the checks that
// report a damaged field are the boot stage's own (bootcheck.h).
#pragma once

#include <boot/bootparam.h>

// Longer chains are taken for a loop the repeat check missed.
#define SETUP_DATA_MAX_RECORDS 256u
// No x86 processor addresses more physical memory than this.
#define PHYS_ADDR_LIMIT (1ull << 52)

extern "C" {

// True when [start, start + size) lies in memory the e820 table describes
// (any type, or type 1 only with ram_only; neighbouring entries may share
// the range).  An empty table describes nothing and is not consulted:
// only the physical address limit applies then.
bool phys_range_in_memory(const struct boot_params *bp, u64 start, u64 size, bool ram_only);
// End of the described run of memory holding addr (0: none holds it).
u64 phys_memory_extent(const struct boot_params *bp, u64 addr, bool ram_only);
// Why [addr, addr + size) cannot be read (null when it can): non-canonical,
// wrapping, beyond the physical address space, outside the e820 table.
const char *phys_address_problem(const struct boot_params *bp, u64 addr, u64 size);

// setup_data walk that stops (returns 0) at the first record it cannot
// read safely: for walks that must not report, and after the full check.
u64 setup_data_first(const struct boot_params *bp);
u64 setup_data_following(const struct boot_params *bp, u64 node, u32 index);

struct setup_data_fault {
	u32 index; // 0 = the record hdr.setup_data points at
	u64 address;
	const char *why;
	bool repeats; // the chain loops: why is "repeats"
	u32 earlier;  // repeats only: the record met again
};
// Walks the whole chain; false with the first fault filled in.
bool setup_data_chain_ok(const struct boot_params *bp, struct setup_data_fault *fault);

// The command-line address when it can be read, else 0.
u64 usable_cmd_line_address(const struct boot_params *bp);
}
