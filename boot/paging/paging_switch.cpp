// Choose 4- or 5-level paging for the kernel proper and switch to it.  Runs
// in the image's first location, before it copies itself, so its state lives
// in initialised data and it reads nothing of the zero-initialised area
// before writing it.
#include <arch/x86/cr.h>
#include <boot/acpi.h>
#include <boot/bootparam.h>
#include <boot/cmdline.h>
#include <boot/cpu.h>
#include <boot/ident_map.h>
#include <boot/pgtable_switch.h>
#include <boot/string.h>

#include <boot/phys_access.h>

#define PAGE_SIZE 0x1000ull

extern "C" {

__section(".data") u32 paging_5level = 0;
__section(".data") u32 top_level_shift = 39;
__section(".data") u32 p4d_entries = 1;
__section(".data") u64 trampoline_placement = 0;
u8 trampoline_save_area[TRAMPOLINE_AREA_SIZE] __aligned(16);

// A 64-bit loader need not map low memory, but the switch reads the BIOS
// data area and runs from two pages below 1 MiB.  Absent entries for those
// pages are filled for the duration of the switch (tables for the missing
// levels come from here) and cleared again afterwards.
#define LOW_MAP_PAGES 3
#define LOW_MAP_PRESENT 0x1ull
#define LOW_MAP_LARGE 0x80ull
#define LOW_MAP_TABLE_FLAGS 0x63ull // present, writable, accessed, dirty
#define LOW_MAP_LARGE_FLAGS 0xe3ull // the same, 2 MiB page

static u8 low_map_pages[LOW_MAP_PAGES][PAGE_SIZE] __aligned(PAGE_SIZE);

struct low_map {
	u64 *filled[LOW_MAP_PAGES]; // entries set in tables that were there before
	int filled_count;
	int pages_used;
};

// Makes the 4 KiB page at addr (below 2 MiB) reachable from root.
static void low_map_page(struct low_map *m, u64 root, int levels, u64 addr)
{
	u64 mask = PGSWITCH_ADDR_MASK & ~memory_encryption_mask;
	u64 *table = (u64 *)phys_ptr(root & mask);
	bool own = false;

	for (int level = levels; level >= 1; level--) {
		u64 *e = &table[level == 1 ? (addr >> 12) & 511 : 0];
		if (*e & LOW_MAP_PRESENT) {
			if (level == 1 || (level <= 3 && (*e & LOW_MAP_LARGE)))
				return;
			table = (u64 *)phys_ptr(*e & mask);
			continue;
		}
		u64 val;
		u64 *next = nullptr;
		if (level == 1) {
			val = (addr & ~(PAGE_SIZE - 1)) | LOW_MAP_TABLE_FLAGS;
		} else if (level == 2) {
			val = LOW_MAP_LARGE_FLAGS;
		} else {
			next = (u64 *)low_map_pages[m->pages_used++];
			memset(next, 0, PAGE_SIZE);
			val = (u64)(uintptr_t)next | LOW_MAP_TABLE_FLAGS;
		}
		if (!own)
			m->filled[m->filled_count++] = e;
		*e = val | memory_encryption_mask;
		if (!next)
			return;
		own = true;
		table = next;
	}
}

bool paging_want_5level(void)
{
	// Only a found option counts: -1 (no command line) is not "no5lvl".
	if (cmdline_has_option("no5lvl") > 0)
		return false;
	return cpu_has_la57();
}

// The 32-bit entry's tables (page 0 of the copy's page_table_area, which
// ends where top_pgtable_page begins) map only the first 4 GiB, and no
// page-fault handler exists yet: a command line that the scanners would
// read above 4 GiB cannot be read here and carries no option for this
// decision.  Any other tables are the loader's, which map the command line.
static bool cmdline_out_of_reach(const void *top_pgtable_page)
{
	u64 tables32 = (u64)(uintptr_t)top_pgtable_page - PGT_POOL_PAGES * PAGE_SIZE;
	if ((read_cr3() & PGSWITCH_ADDR_MASK) != tables32)
		return false;
	u64 cmdline = get_cmd_line_address();
	if (!cmdline)
		return false;
	// The scanners stop at the NUL and read at most 64 KiB.
	for (u64 a = cmdline; a < cmdline + 0x10000; a++) {
		if (a >= 0x100000000ull)
			return true;
		if (!*(const volatile u8 *)(uintptr_t)a)
			return false;
	}
	return false;
}

// Two pages of conventional memory below 1 MiB that no firmware structure
// uses: the top of base memory, kept under the EBDA.
u64 find_trampoline_placement(const struct boot_params *bp)
{
	u64 limit;

	if (efi_loader_type(bp) != EFI_LOADER_NONE) {
		limit = TRAMPOLINE_BIOS_MAX;
	} else {
		u64 bios = (u64)phys_read16(BIOS_BASE_MEM_KB) << 10;
		if (bios < TRAMPOLINE_BIOS_MIN || bios > TRAMPOLINE_BIOS_MAX)
			bios = TRAMPOLINE_BIOS_MAX;
		u64 ebda = (u64)phys_read16(BIOS_EBDA_SEGMENT) << 4;
		if (ebda > TRAMPOLINE_BIOS_MIN && ebda < bios)
			limit = BOOT_ALIGN_DOWN(ebda, PAGE_SIZE);
		else
			limit = BOOT_ALIGN_DOWN(bios, PAGE_SIZE);
	}

	// The table holds 128 entries; a larger count must not read past it.
	int n = bp->e820_entries;
	if (n > E820_MAX_ENTRIES_ZEROPAGE)
		n = E820_MAX_ENTRIES_ZEROPAGE;

	for (int i = n - 1; i >= 0; i--) {
		struct boot_e820_entry e;
		__builtin_memcpy(&e, &bp->e820_table[i], sizeof(e));
		if (e.addr >= limit || e.type != E820_TYPE_RAM)
			continue;
		u64 end = e.addr + e.size;
		if (end > limit)
			end = limit;
		u64 candidate = BOOT_ALIGN_DOWN(end, PAGE_SIZE) - TRAMPOLINE_AREA_SIZE;
		if (candidate > limit - TRAMPOLINE_AREA_SIZE)
			candidate = limit - TRAMPOLINE_AREA_SIZE; // end below 8 KiB wrapped
		if (candidate < e.addr)
			continue;
		return candidate;
	}
	return limit - TRAMPOLINE_AREA_SIZE;
}

void configure_paging_levels(struct boot_params *bp, void *top_pgtable_page)
{
	current_boot_params = bp;

	bool want5 = cmdline_out_of_reach(top_pgtable_page) ? cpu_has_la57() : paging_want_5level();
	if (want5) {
		paging_5level = 1;
		top_level_shift = 48;
		p4d_entries = 512;
	}

	bool have5 = read_cr4() & X86_CR4_LA57;
	if (have5 == want5)
		return;

	u64 cr3 = read_cr3();
	struct low_map lm = {};
	if (efi_loader_type(bp) == EFI_LOADER_NONE)
		low_map_page(&lm, cr3, have5 ? 5 : 4, 0); // BIOS data area

	u64 area = find_trampoline_placement(bp);
	trampoline_placement = area;
	low_map_page(&lm, cr3, have5 ? 5 : 4, area);
	low_map_page(&lm, cr3, have5 ? 5 : 4, area + PAGE_SIZE);
	if (lm.filled_count)
		write_cr3(cr3);

	u8 *low = phys_ptr(area);
	u8 *table = low + TRAMPOLINE_TABLE_OFFSET;
	u8 *code = low + TRAMPOLINE_CODE_OFFSET;

	memcpy(trampoline_save_area, low, TRAMPOLINE_AREA_SIZE);
	memset(low, 0, TRAMPOLINE_AREA_SIZE);

	memcpy(code, la57_toggle_trampoline, LA57_TRAMPOLINE_SIZE);
	u16 fixup;
	__builtin_memcpy(&fixup, la57_toggle_trampoline + LA57_TRAMPOLINE_FIXUP_FIELD,
			 sizeof(fixup));
	u32 target;
	__builtin_memcpy(&target, code + fixup, sizeof(target));
	target += (u32)(area + TRAMPOLINE_CODE_OFFSET);
	__builtin_memcpy(code + fixup, &target, sizeof(target));

	u64 first4 = 0;
	if (want5) {
		// The whole 4-level hierarchy becomes the first 256 TiB.
		u64 entry = cr3 | PGSWITCH_TABLE_FLAGS;
		__builtin_memcpy(table, &entry, sizeof(entry));
	} else {
		// The first 4-level table becomes the root.  Take only the
		// address bits: no-execute and encryption bits are not part of it.
		u64 addr_mask = PGSWITCH_ADDR_MASK & ~memory_encryption_mask;
		first4 = phys_read64(cr3 & addr_mask) & addr_mask;
		memcpy(table, phys_ptr(first4), PAGE_SIZE);
	}

	pgswitch_call_trampoline(area + TRAMPOLINE_CODE_OFFSET, area + TRAMPOLINE_TABLE_OFFSET);

	memcpy(top_pgtable_page, table, PAGE_SIZE);
	write_cr3((u64)(uintptr_t)top_pgtable_page);

	memcpy(low, trampoline_save_area, TRAMPOLINE_AREA_SIZE);

	if (lm.filled_count) {
		for (int i = 0; i < lm.filled_count; i++) {
			u64 *e = lm.filled[i];
			*e = 0;
			// Going to 4 levels, the first 4-level table lives on
			// as the copy in top_pgtable_page.
			u64 off = (u64)(uintptr_t)e - (u64)(uintptr_t)phys_ptr(first4);
			if (!want5 && off < PAGE_SIZE)
				*(u64 *)((u8 *)top_pgtable_page + off) = 0;
		}
		write_cr3((u64)(uintptr_t)top_pgtable_page);
	}
}
}
