// Switch between 4- and 5-level paging through a small trampoline copied
// below 1 MiB (boot-protocol path) or 4 GiB (UEFI stub).
#pragma once

#include <arch/x86/trampoline.h>
#include <boot/types.h>

struct boot_params;

#define CODE32_SELECTOR 0x08
#define CODE64_SELECTOR 0x10

// la57_toggle_trampoline: 0x66 bytes of code followed by a u16 giving the
// offset of the 32-bit far-jump target to which a copy adds its address.
#define LA57_TRAMPOLINE_SIZE 0x68
#define LA57_TRAMPOLINE_CODE_SIZE 0x66
#define LA57_TRAMPOLINE_FIXUP_FIELD 0x66

#define TRAMPOLINE_AREA_SIZE 0x2000
#define TRAMPOLINE_TABLE_OFFSET 0
#define TRAMPOLINE_CODE_OFFSET 0x1000

// Lowest and highest usable conventional-memory tops for the trampoline.
#define TRAMPOLINE_BIOS_MIN 0x20000
#define TRAMPOLINE_BIOS_MAX 0x9f000
#define BIOS_BASE_MEM_KB 0x413
#define BIOS_EBDA_SEGMENT 0x40e

// Present, writable, user, accessed, dirty.
#define PGSWITCH_TABLE_FLAGS 0x67ull
#define PGSWITCH_ADDR_MASK 0x000ffffffffff000ull
#define X86_CR4_LA57 (1ull << 12)

extern "C" {

// Initialised data: written before the image moves itself.
extern u32 paging_5level;
extern u32 top_level_shift;
extern u32 p4d_entries;
extern u64 trampoline_placement;
extern u8 trampoline_save_area[TRAMPOLINE_AREA_SIZE];

// Called with the new CR3 value; preserves rbx, rbp, r12-r15.
extern const u8 la57_toggle_trampoline[LA57_TRAMPOLINE_SIZE];

void configure_paging_levels(struct boot_params *bp, void *top_pgtable_page);

// Internal steps, exported for host tests.
bool paging_want_5level(void);
u64 find_trampoline_placement(const struct boot_params *bp);
}

// The jump into the 32-bit trampoline at code, with the new top table.
static inline void pgswitch_call_trampoline(u64 code, u64 new_cr3) { call_trampoline(code, new_cr3); }
