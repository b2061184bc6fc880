// Random placement of the kernel proper and the boot stage's entropy source.
#pragma once

#include <boot/acpi.h>
#include <boot/types.h>

#define KASLR_MAX_SLOT_AREAS 100
#define KASLR_AVOID_SLOTS 8
#define KASLR_MEMMAP_FIRST 4
#define KASLR_MAX_MEMMAP 4
#define KASLR_LIMIT_4LEVEL (1ull << 46)
#define KASLR_LIMIT_5LEVEL (1ull << 52)
#define KASLR_MINIMUM_CAP 0x20000000ull /* 512 MiB */

// Avoid-list slots.
enum {
	AVOID_IMAGE = 0,
	AVOID_INITRD = 1,
	AVOID_CMDLINE = 2,
	AVOID_BOOT_PARAMS = 3,
	AVOID_MEMMAP = 4,
};

struct slot_area {
	u64 addr;
	u64 num;
};

extern "C" {

// Placement state (zero-initialised area); visible for host tests.
extern struct phys_range avoid_ranges[KASLR_AVOID_SLOTS];
extern int memmap_region_count;
extern struct slot_area slot_areas[KASLR_MAX_SLOT_AREAS];
extern u32 slot_area_count;
extern u64 slot_total;
extern u64 placement_limit;
extern u8 memmap_overflow;
extern u8 gb_page_size_requested;
extern u64 gb_pages_to_reserve;

// NUL-terminated build banner hashed into every random value.
extern const char boot_build_banner[];

// output and virt_addr are in/out; unchanged when placement is not random.
void choose_kernel_location(u64 input, u64 input_size, u64 *output, u64 output_size,
			    u64 *virt_addr);

// purpose names the caller ("Physical", "Virtual", "EFI"); it does not enter
// the result.
u64 kaslr_get_random_long(const char *purpose);

bool scan_region_in_immovable(struct phys_range region, u64 minimum, u64 image_size);
void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size);
void store_slots_with_gb_pages(struct phys_range region, u64 image_size);

// Internal steps, exported for host tests.
void kaslr_init_avoid_ranges(u64 input, u64 output);
void kaslr_parse_placement_options(void);
void kaslr_parse_memmap_option(char *value);
u64 kaslr_pick_random_physical_address(u64 minimum, u64 image_size);
u64 kaslr_pick_random_virtual_offset(u64 image_size);
// Lowest-starting candidate overlapping [s, end); false when none does.
bool kaslr_find_lowest_overlap(u64 s, u64 end, struct phys_range *out);
}
