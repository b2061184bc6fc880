// Random placement of the kernel proper: a 2 MiB-aligned physical address in
// usable RAM that avoids everything still needed, and a 2 MiB-aligned virtual
// offset inside the kernel's 1 GiB window.  Also the boot stage's entropy
// source, shared with the UEFI stub.
#include <arch/x86/cpuid.h>
#include <arch/x86/rand.h>
#include <boot/memory_ranges.h>
#include <boot/acpi.h>
#include <boot/bootparam.h>
#include <boot/cmdline.h>
#include <boot/console.h>
#include <boot/cpu.h>
#include <boot/efi.h>
#include <boot/heap.h>
#include <boot/image_contract.h>
#include <boot/kaslr.h>
#include <boot/pgtable_switch.h>
#include <boot/string.h>

#include <boot/phys_access.h>

// Turns the memory map into a table of slots, each a possible 2 MiB-aligned load address, and
// draws one at random. File-scope state carries each step's result to the next: first the
// placement limit, then the avoid list and the command line options, then slot areas collected
// region by region, and last the draw. A physical pick of 0 means that no address was found, and
// the caller's address then stays. The virtual address is drawn separately, without the memory
// map. Nothing here resets the tables, so a second run would add to the first.
#define SZ_1G 0x40000000ull
#define CMDLINE_SCAN_MAX 2047

#define EFI_CONVENTIONAL_MEMORY 7
#define EFI_MEMDESC_MIN_SIZE 40

#define I8254_PORT_CONTROL 0x43
#define I8254_PORT_COUNTER0 0x40
#define I8254_CMD_READBACK 0xc2
#define I8254_STATUS_NULL_COUNT 0x40
// A counter that never loads would otherwise stall the boot forever.
#define I8254_READBACK_LIMIT 1000

#define RDRAND_RETRY_LIMIT 10

extern "C" {

// Entries left all zero match nothing in overlaps(), since no s is below 0, so absent items need
// no flag.
struct phys_range avoid_ranges[KASLR_AVOID_SLOTS];
int memmap_region_count;
struct slot_area slot_areas[KASLR_MAX_SLOT_AREAS];
u32 slot_area_count;
// Sum of num over the stored slot_areas. The draw is taken modulo this sum, so both must change
// together.
u64 slot_total;
u64 placement_limit;
u8 memmap_overflow;
u8 gb_page_size_requested;
u64 gb_pages_to_reserve;

const char boot_build_banner[] =
	"Ostri 0.1.0 boot stage (builder@buildhost) (g++ " __VERSION__ ", GNU ld) #1";

/* ---- entropy ---- */

static u64 rotate_xor(u64 hash, const void *area, u64 size)
{
	// Only whole 8-byte words are mixed in: 20 bytes give two rounds and the last 4 are dropped.
	// The rotation makes the result depend on word order.
	const u8 *p = (const u8 *)area;
	for (u64 i = 0; i < size / sizeof(u64); i++) {
		u64 w;
		__builtin_memcpy(&w, p + i * sizeof(u64), sizeof(w));
		hash = (hash >> 7 | hash << 57) ^ w;
	}
	return hash;
}

// The read-back command latches status and count together, so the three reads must stay in this
// order: status, low byte, high byte. While the null-count bit is set the counter has not taken
// its new value yet, and the read is repeated; at the limit the last count is used as it is.
static u64 i8254_read(void)
{
	u16 count = 0;
	for (int i = 0; i < I8254_READBACK_LIMIT; i++) {
		port_access_ops.out_byte(I8254_CMD_READBACK, I8254_PORT_CONTROL);
		u8 status = port_access_ops.in_byte(I8254_PORT_COUNTER0);
		u8 lo = port_access_ops.in_byte(I8254_PORT_COUNTER0);
		u8 hi = port_access_ops.in_byte(I8254_PORT_COUNTER0);
		count = (u16)(hi << 8 | lo);
		if (!(status & I8254_STATUS_NULL_COUNT))
			break;
	}
	return count;
}

// Banner and boot parameters give a start value that repeats from call to call; RDRAND and the
// time stamp counter make calls differ. The timer is read only when neither of them contributed.
// current_boot_params must be set before the call.
u64 kaslr_get_random_long(const char *purpose)
{
	(void)purpose;
	u64 r = 0;
	bool mixed = false;

	r = rotate_xor(r, boot_build_banner, sizeof(boot_build_banner));
	r = rotate_xor(r, current_boot_params, sizeof(struct boot_params));

	if (cpu_has_feature(X86_FEATURE_RDRAND)) {
		for (int i = 0; i < RDRAND_RETRY_LIMIT; i++) {
			u64 v;
			if (rdrand_u64(&v)) {
				r ^= v;
				mixed = true;
				break;
			}
		}
	}

	if (cpu_has_feature(X86_FEATURE_TSC))
		r ^= rdtsc();
	else if (!mixed && port_access_ops.in_byte && port_access_ops.out_byte)
		r ^= i8254_read(); // the UEFI path never fills the port table

	// Callers reduce the result with a modulo, which for a power of two keeps just the low bits.
	// Adding the upper half of the product brings high input bits down into them.
	unsigned __int128 product = (unsigned __int128)r * 0x5d6008cbf3848dd3ull;
	return (u64)product + (u64)(product >> 64);
}

/* ---- avoid list and options ---- */

void kaslr_init_avoid_ranges(u64 input, u64 output)
{
	struct boot_params *bp = current_boot_params;

	avoid_ranges[AVOID_IMAGE].start = input;
	// One range from the input to the end of the output buffer. With input 0x3000000, output
	// 0x1000000 and init_size 0x4000000 the size is 0x2000000, ending at 0x5000000.
	avoid_ranges[AVOID_IMAGE].size = output + bp->hdr.init_size - input;

	avoid_ranges[AVOID_INITRD].start = boot_params_ramdisk_addr(bp);
	avoid_ranges[AVOID_INITRD].size = boot_params_ramdisk_size(bp);

	u64 cmdline = get_cmd_line_address();
	if (cmdline) {
		avoid_ranges[AVOID_CMDLINE].start = cmdline;
		avoid_ranges[AVOID_CMDLINE].size =
			strnlen((const char *)phys_ptr(cmdline), CMDLINE_SCAN_MAX) + 1;
	}

	avoid_ranges[AVOID_BOOT_PARAMS].start = (u64)(uintptr_t)bp;
	avoid_ranges[AVOID_BOOT_PARAMS].size = sizeof(*bp);
}

// Splits the comma-separated list in place, so value must be writable. For "64K$0x10000" memparse
// yields the size and stops at '$', and the start is parsed behind it. An entry without a leading
// number ends the whole list.
void kaslr_parse_memmap_option(char *value)
{
	char *entry = value;

	while (entry && memmap_region_count < KASLR_MAX_MEMMAP) {
		char *next = strchr(entry, ',');
		if (next)
			*next++ = 0;

		if (!strncmp(entry, "exactmap", 8))
			return;

		char *p;
		u64 size = memparse(entry, &p);
		if (p == entry)
			return;

		switch (*p) {
		case '#':
		case '$':
		case '!': {
			// A reserved range, wherever it starts (0 included), is
			// never a memory limit.
			u64 start = memparse(p + 1, &p);
			struct phys_range *r = &avoid_ranges[AVOID_MEMMAP + memmap_region_count];
			r->start = start;
			r->size = size;
			memmap_region_count++;
			break;
		}
		case '@':
			break; // usable memory: nothing to avoid
		default:
			// A bare size acts like mem=: it can only lower the limit, and 0 is ignored.
			if (size && size < placement_limit)
				placement_limit = size;
			break;
		}
		entry = next;
	}

	// Entries remain but the slots are used up. The flag makes the physical pick give up, as the
	// remaining entries would not be avoided.
	if (memmap_region_count == KASLR_MAX_MEMMAP && entry && *entry)
		memmap_overflow = 1;
}

void kaslr_parse_placement_options(void)
{
	const char *cmdline = (const char *)phys_ptr(get_cmd_line_address());
	int n = (int)strnlen(cmdline, CMDLINE_SCAN_MAX);
	// Parsing writes terminators into the text, so it works on a copy and leaves the real command
	// line intact.
	char *copy = (char *)boot_heap_alloc(n + 1);

	if (!copy)
		boot_fatal_error("Failed to allocate space for tmp_cmdline");
	memcpy(copy, cmdline, n);
	copy[n] = 0;

	char *args = skip_spaces(copy);
	while (*args) {
		char *param, *val;
		args = next_arg(args, &param, &val);

		if (!val) {
			if (!strcmp(param, "--"))
				break;
			continue;
		}

		if (!strcmp(param, "memmap")) {
			if (memmap_region_count < KASLR_MAX_MEMMAP)
				kaslr_parse_memmap_option(val);
		} else if (!strcmp(param, "hugepagesz")) {
			u64 v = memparse(val, NULL);
			if (v == SZ_1G) {
				if (gb_page_size_requested)
					boot_warn("Repeatedly set hugeTLB page size of 1G!\n");
				gb_page_size_requested = 1;
			} else {
				gb_page_size_requested = 0;
			}
		} else if (!strcmp(param, "hugepages")) {
			// The count belongs to the page size named before it: "hugepagesz=1G hugepages=4"
			// reserves 4 pages, the reverse order none.
			if (gb_page_size_requested)
				gb_pages_to_reserve = simple_strtoull(val, NULL, 0);
		} else if (!strcmp(param, "mem")) {
			if (!strcmp(val, "nopentium"))
				continue;
			u64 v = memparse(val, NULL);
			// A size of 0 ends the parsing, so options behind it are not looked at; the copy is
			// still freed.
			if (!v)
				break;
			if (v < placement_limit)
				placement_limit = v;
		}
	}

	boot_heap_free(copy);
}

/* ---- slot table ---- */

static bool overlaps(u64 start, u64 size, u64 s, u64 end)
{
	return start < end && s < start + size;
}

static void consider(u64 start, u64 size, u64 s, u64 end, bool *found,
		     struct phys_range *best)
{
	if (!overlaps(start, size, s, end))
		return;
	if (*found && start >= best->start)
		return; // on equal starts the earlier candidate stays
	best->start = start;
	best->size = size;
	*found = true;
}

// The lowest start matters because the gap between s and that start is then free of all other
// candidates. out is written only when something overlaps.
bool kaslr_find_lowest_overlap(u64 s, u64 end, struct phys_range *out)
{
	bool found = false;

	for (int i = 0; i < KASLR_AVOID_SLOTS; i++)
		consider(avoid_ranges[i].start, avoid_ranges[i].size, s, end, &found, out);

	const struct boot_params *bp = current_boot_params;
	u32 i = 0;
	for (u64 pa = setup_data_first(bp); pa; pa = setup_data_following(bp, pa, ++i)) {
		u32 type = phys_read32(pa + 8);
		u32 len = phys_read32(pa + 12);
		consider(pa, sizeof(struct setup_data) + (u64)len, s, end, &found, out);

		// An indirect node only describes its data, which lies elsewhere, so the node and the
		// memory it points to are both candidates.
		if (type == SETUP_TYPE_INDIRECT) {
			u64 ind = pa + sizeof(struct setup_data);
			if (phys_read32(ind) != SETUP_TYPE_INDIRECT)
				consider(phys_read64(ind + 16), phys_read64(ind + 8), s, end,
					 &found, out);
		}
	}
	return found;
}

static void store_slot_area(struct phys_range region, u64 image_size)
{
	if (slot_area_count >= KASLR_MAX_SLOT_AREAS)
		return;
	// Needs region.size >= image_size, or the subtraction wraps; callers check this. A 10 MiB
	// region and a 4 MiB image give 6 / 2 + 1 = 4 slots, at 0, 2, 4 and 6 MiB.
	u64 num = (region.size - image_size) / KERNEL_ALIGNMENT + 1;
	slot_areas[slot_area_count].addr = region.start;
	slot_areas[slot_area_count].num = num;
	slot_area_count++;
	slot_total += num;
}

void store_slots_with_gb_pages(struct phys_range region, u64 image_size)
{
	if (!gb_pages_to_reserve) {
		store_slot_area(region, image_size);
		return;
	}

	u64 region_end = region.start + region.size;
	u64 g_start = BOOT_ALIGN_UP(region.start, SZ_1G);
	u64 g_end = BOOT_ALIGN_DOWN(region_end, SZ_1G);
	if (g_start >= g_end) {
		store_slot_area(region, image_size);
		return;
	}

	if (g_start >= region.start + image_size)
		store_slot_area({ region.start, g_start - region.start }, image_size);

	u64 n = (g_end - g_start) / SZ_1G;
	if (gb_pages_to_reserve >= n) {
		gb_pages_to_reserve -= n;
	} else {
		g_end = g_start + gb_pages_to_reserve * SZ_1G;
		gb_pages_to_reserve = 0;
	}

	if (region_end >= g_end + image_size)
		store_slot_area({ g_end, region_end - g_end }, image_size);
}

// Walks the region upwards, storing each gap between avoided ranges that can hold the image. s is
// realigned after each range, so stored areas start on a slot boundary.
void scan_region_for_slots(u64 start, u64 size, u64 minimum, u64 image_size)
{
	u64 s = start > minimum ? start : minimum;
	u64 end = start + size;
	if (end > placement_limit)
		end = placement_limit;

	while (slot_area_count < KASLR_MAX_SLOT_AREAS) {
		s = BOOT_ALIGN_UP(s, KERNEL_ALIGNMENT);
		if (end < s || end - s < image_size)
			return;

		struct phys_range o;
		if (!kaslr_find_lowest_overlap(s, end, &o)) {
			store_slots_with_gb_pages({ s, end - s }, image_size);
			return;
		}
		if (o.start >= s + image_size)
			store_slots_with_gb_pages({ s, o.start - s }, image_size);

		u64 behind = o.start + o.size;
		// A range that wraps the address space covers the rest; one that
		// reaches the end leaves nothing, and rounding behind it up
		// could wrap to 0.
		if (behind < o.start || behind >= end)
			return;
		s = behind;
	}
}

// Clips the region to each immovable range when there are any, so slots come only from memory that
// stays in place. True means the slot table is full and the caller can stop walking.
bool scan_region_in_immovable(struct phys_range region, u64 minimum, u64 image_size)
{
	if (!immovable_region_count) {
		scan_region_for_slots(region.start, region.size, minimum, image_size);
		return slot_area_count == KASLR_MAX_SLOT_AREAS;
	}

	u64 region_end = region.start + region.size;
	for (int i = 0; i < immovable_region_count; i++) {
		u64 im_start = immovable_regions[i].start;
		u64 im_end = im_start + immovable_regions[i].size;
		if (!(im_start < region_end && region.start < im_end))
			continue;
		u64 s = im_start > region.start ? im_start : region.start;
		u64 e = im_end < region_end ? im_end : region_end;
		scan_region_for_slots(s, e - s, minimum, image_size);
		if (slot_area_count == KASLR_MAX_SLOT_AREAS)
			return true;
	}
	return false;
}

/* ---- region walks ---- */

// Returns false when there is no usable EFI memory map to walk.
static bool process_efi_entries(u64 minimum, u64 image_size)
{
	struct boot_params *bp = current_boot_params;

	if (efi_loader_type(bp) == EFI_LOADER_NONE)
		return false;
	u32 desc_size = bp->efi_info.efi_memdesc_size;
	// Descriptors that cannot hold the fields read here (or a size of 0,
	// which would divide by zero) make the map unusable.
	if (desc_size < EFI_MEMDESC_MIN_SIZE)
		return false;

	u64 map = boot_params_efi_memmap(bp);
	u32 nr = bp->efi_info.efi_memmap_size / desc_size;

	// A first pass looks for mirrored memory anywhere in the map, because a single such descriptor
	// rules out all unmirrored ones in the second pass.
	bool mirror = false;
	for (u32 i = 0; i < nr; i++) {
		if (phys_read64(map + (u64)i * desc_size + 32) & EFI_MEMORY_MORE_RELIABLE) {
			mirror = true;
			break;
		}
	}

	for (u32 i = 0; i < nr; i++) {
		u64 md = map + (u64)i * desc_size;
		u32 type = phys_read32(md);
		u64 attr = phys_read64(md + 32);

		if ((type & ~8u) != EFI_CONVENTIONAL_MEMORY)
			continue; // conventional (7) or unaccepted (15)
		if (soft_reserve_enabled() && (attr & EFI_MEMORY_SP))
			continue;
		if (mirror && !(attr & EFI_MEMORY_MORE_RELIABLE))
			continue;

		struct phys_range region = { phys_read64(md + 8), phys_read64(md + 24) * 4096 };
		if (scan_region_in_immovable(region, minimum, image_size))
			break;
	}
	// Also true when no descriptor gave a slot: the e820 table is used only if the EFI map itself
	// is unusable.
	return true;
}

static void process_e820_entries(u64 minimum, u64 image_size)
{
	struct boot_params *bp = current_boot_params;
	// The table holds 128 entries; a larger count must not read past it.
	u32 n = bp->e820_entries;
	if (n > E820_MAX_ENTRIES_ZEROPAGE)
		n = E820_MAX_ENTRIES_ZEROPAGE;

	for (u32 i = 0; i < n; i++) {
		struct boot_e820_entry e;
		__builtin_memcpy(&e, &bp->e820_table[i], sizeof(e));
		if (e.type != E820_TYPE_RAM)
			continue;
		if (scan_region_in_immovable({ e.addr, e.size }, minimum, image_size))
			break;
	}
}

// Treats all areas as one numbered row of slots. With areas of 4 and 3 slots, r = 5 skips the
// first area and becomes 1, giving the second area's start plus 2 MiB. An empty table returns 0
// and avoids a modulo by zero.
static u64 fetch_random_slot(void)
{
	if (!slot_total)
		return 0;
	u64 r = kaslr_get_random_long("Physical") % slot_total;
	for (u32 i = 0; i < slot_area_count; i++) {
		if (r < slot_areas[i].num)
			return slot_areas[i].addr + r * KERNEL_ALIGNMENT;
		r -= slot_areas[i].num;
	}
	return 0;
}

u64 kaslr_pick_random_physical_address(u64 minimum, u64 image_size)
{
	if (minimum + image_size > placement_limit)
		return 0;
	if (memmap_overflow)
		return 0;

	if (!process_efi_entries(minimum, image_size))
		process_e820_entries(minimum, image_size);

	u64 addr = fetch_random_slot();
	// An empty table's 0 is below any nonzero minimum, so it ends here too.
	if (addr < minimum || addr + image_size > placement_limit) {
		boot_warn("Invalid physical address chosen!\n");
		return 0;
	}
	return addr;
}

// Returns a full virtual address, link address included. A 64 MiB image in the 1 GiB window has
// 960 / 2 + 1 = 481 slots, and the last one ends exactly at the window's end. image_size must not
// exceed the window.
u64 kaslr_pick_random_virtual_offset(u64 image_size)
{
	u64 slots = (KERNEL_VIRT_WINDOW - image_size) / KERNEL_ALIGNMENT + 1;
	u64 r = kaslr_get_random_long("Virtual") % slots;
	return r * KERNEL_ALIGNMENT + KERNEL_LINK_ADDRESS;
}

// Memory beyond the processor's physical address width is no place for the
// kernel, whatever a (damaged) memory map says: its page-table entries would
// have reserved bits set.  Without the leaf the width is 36 bits.
static u64 physical_address_limit(void)
{
	u32 eax, ebx, ecx, edx;
	cpuid(0x80000000, &eax, &ebx, &ecx, &edx);
	if (eax < 0x80000008)
		return 1ull << 36;
	cpuid(0x80000008, &eax, &ebx, &ecx, &edx);
	// The low byte is the width in bits: 39 gives a limit of 512 GiB. Values outside 32 to 52
	// count as implausible and fall back to 36.
	u32 bits = eax & 0xff;
	if (bits < 32 || bits > 52)
		return 1ull << 36;
	return 1ull << bits;
}

void choose_kernel_location(u64 input, u64 input_size, u64 *output, u64 output_size,
			    u64 *virt_addr)
{
	(void)input_size;
	struct boot_params *bp = current_boot_params;

	if (cmdline_has_option("nokaslr") > 0) {
		boot_warn("KASLR disabled: 'nokaslr' on cmdline.");
		return;
	}

	// Must be set before the options are parsed, since mem= and memmap= only ever lower it.
	placement_limit = paging_5level ? KASLR_LIMIT_5LEVEL : KASLR_LIMIT_4LEVEL;
	u64 addressable = physical_address_limit();
	if (addressable < placement_limit)
		placement_limit = addressable;
	bp->hdr.loadflags |= KASLR_FLAG;

	kaslr_init_avoid_ranges(input, *output);
	if (get_cmd_line_address())
		kaslr_parse_placement_options();
	immovable_region_count = collect_immovable_regions();

	// Lowest address allowed: an output at 16 MiB keeps 16 MiB as minimum, one at 1 GiB is capped
	// to 512 MiB, so slots below the current output can be chosen too.
	u64 minimum = *output < KASLR_MINIMUM_CAP ? *output : KASLR_MINIMUM_CAP;
	minimum = BOOT_ALIGN_UP(minimum, KERNEL_ALIGNMENT);

	// When this fails *output stays as it was, but the virtual address is still randomised.
	u64 addr = kaslr_pick_random_physical_address(minimum, output_size);
	if (!addr)
		boot_warn("Physical KASLR disabled: no suitable memory region!");
	else
		*output = addr;

	*virt_addr = kaslr_pick_random_virtual_offset(output_size);
}
}
