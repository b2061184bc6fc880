// The boot_params offsets the assembler entries use, as plain numbers for
// the assembler; bootparam.h ties each to its structure field, so a change
// of the layout stops the build.
#pragma once

#define BP_E820_ENTRIES 0x1e8
// The 4-byte scratch field ends here; the 32-bit entry's first stack.
#define BP_SCRATCH_END 0x1e8
#define BP_KERNEL_ALIGNMENT 0x230
#define BP_INIT_SIZE 0x260
#define BP_E820_TABLE 0x2d0
#define BP_E820_ENTRY_SIZE 20
#define BP_E820_ENTRY_TYPE 16
#define BP_E820_TYPE_RAM 1
#define E820_MAX_ENTRIES_ZEROPAGE 128
