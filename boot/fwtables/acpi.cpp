// ACPI root pointer discovery and the SRAT's non-hot-pluggable memory, read
// straight from the tables firmware left in memory.
#include <boot/acpi.h>
#include <boot/memory_ranges.h>
#include <boot/bootparam.h>
#include <boot/cmdline.h>
#include <boot/console.h>
#include <boot/string.h>

#include <boot/phys_access.h>

#define BIOS_EBDA_SEGMENT_PTR 0x40e
#define BIOS_EBDA_SCAN_SIZE 0x400
#define BIOS_ROM_SCAN_START 0xe0000
#define BIOS_ROM_SCAN_END 0x100000

extern "C" {

struct phys_range immovable_regions[MAX_IMMOVABLE_REGIONS];
int immovable_region_count;

static u8 acpi_checksum(const u8 *p, u32 len)
{
	u8 sum = 0;
	for (u32 i = 0; i < len; i++)
		sum += p[i];
	return sum;
}

// First valid RSDP on a 16-byte boundary of [start, start + length).
static u64 scan_for_rsdp(u64 start, u64 length)
{
	for (u64 pa = start; pa < start + length; pa += 16) {
		const u8 *p = phys_ptr(pa);
		if (strncmp((const char *)p, ACPI_RSDP_SIG, 8))
			continue;
		if (acpi_checksum(p, ACPI_RSDP_CHECKSUM_LENGTH))
			continue;
		if (p[ACPI_RSDP_REVISION] > 1 && acpi_checksum(p, ACPI_RSDP_XCHECKSUM_LENGTH))
			continue;
		return pa;
	}
	return 0;
}

static u64 efi_find_rsdp(const struct boot_params *bp)
{
	u64 tables;
	u32 count;

	if (!efi_system_table_address(bp))
		boot_fatal_error("EFI support advertised, but unable to locate system table.");
	if (efi_config_table_location(bp, &tables, &count) || !tables)
		boot_fatal_error("EFI config table not found.");

	u64 rsdp = efi_lookup_vendor_table(bp, tables, count, efi_acpi_20_table_guid);
	if (!rsdp)
		rsdp = efi_lookup_vendor_table(bp, tables, count, efi_acpi_10_table_guid);
	return rsdp;
}

u64 find_acpi_rsdp(void)
{
	const struct boot_params *bp = current_boot_params;

	if (bp->acpi_rsdp_addr)
		return bp->acpi_rsdp_addr;

	if (efi_loader_type(bp) != EFI_LOADER_NONE) {
		u64 rsdp = efi_find_rsdp(bp);
		if (rsdp)
			return rsdp;
	}

	u16 ebda = phys_read16(BIOS_EBDA_SEGMENT_PTR);
	if (ebda > 0x40) {
		u64 rsdp = scan_for_rsdp((u64)ebda << 4, BIOS_EBDA_SCAN_SIZE);
		if (rsdp)
			return rsdp;
	}
	return scan_for_rsdp(BIOS_ROM_SCAN_START, BIOS_ROM_SCAN_END - BIOS_ROM_SCAN_START);
}

// RSDP from "acpi_rsdp=<hex>" when it parses to something nonzero, else the
// one stored in boot_params.  Not validated: the user or loader vouches.
static u64 srat_rsdp(void)
{
	char val[19];
	u64 addr;

	if (cmdline_get_option("acpi_rsdp", val, sizeof(val)) >= 0 &&
	    !kstrtoull(val, 16, &addr) && addr)
		return addr;
	return current_boot_params->acpi_rsdp_addr;
}

static bool acpi_table_readable(u64 addr, u64 len)
{
#ifdef BOOT_HOST
	// Host tests hand in host pointers that no e820 table of theirs names:
	// only the address-space checks apply.
	static const struct boot_params no_table = {};
	const struct boot_params *bp = &no_table;
#else
	const struct boot_params *bp = current_boot_params;
#endif
	return !phys_address_problem(bp, addr, len ? len : 1);
}

static u64 find_srat(bool force_rsdt)
{
	u64 rsdp = srat_rsdp();
	if (!rsdp)
		return 0;

	u64 xsdt = phys_read64(rsdp + ACPI_RSDP_XSDT);
	u8 revision = phys_read8(rsdp + ACPI_RSDP_REVISION);
	u64 root;
	u32 entry_size;

	if (force_rsdt || !xsdt || revision <= 1) {
		root = phys_read32(rsdp + ACPI_RSDP_RSDT);
		entry_size = 4;
	} else {
		root = xsdt;
		entry_size = 8;
	}
	// Tables behind a pointer that is not memory are taken as absent.
	if (!root || !acpi_table_readable(root, ACPI_HEADER_SIZE))
		return 0;

	u32 len = phys_read32(root + ACPI_HEADER_LENGTH);
	if (len < ACPI_HEADER_SIZE + entry_size || !acpi_table_readable(root, len))
		return 0;

	u32 count = (len - ACPI_HEADER_SIZE) / entry_size;
	for (u32 i = 0; i < count; i++) {
		u64 entry = root + ACPI_HEADER_SIZE + (u64)i * entry_size;
		u64 table = entry_size == 8 ? phys_read64(entry) : phys_read32(entry);
		if (table && acpi_table_readable(table, ACPI_HEADER_SIZE) &&
		    !memcmp(phys_ptr(table), "SRAT", 4))
			return table;
	}
	return 0;
}

int collect_immovable_regions(void)
{
	char arg[10];
	int n = cmdline_get_option("acpi", arg, sizeof(arg));

	if (n == 3 && !memcmp(arg, "off", 3))
		return 0;
	bool force_rsdt = n == 4 && !memcmp(arg, "rsdt", 4);

	u64 srat = find_srat(force_rsdt);
	if (!srat)
		return 0;

	u32 srat_len = phys_read32(srat + ACPI_HEADER_LENGTH);
	if (!acpi_table_readable(srat, srat_len))
		return 0;
	u64 end = srat + srat_len;
	u64 sub = srat + ACPI_SRAT_HEADER_SIZE;
	int count = 0;

	while (sub + 2 < end) {
		u8 type = phys_read8(sub);
		u8 len = phys_read8(sub + 1);

		if (!len)
			return 0; // a zero length would loop forever: ignore the SRAT
		if (type == ACPI_SRAT_TYPE_MEMORY_AFFINITY) {
			// Entries too short for their fields, or reaching past the
			// table, are not read.
			if (len >= ACPI_SRAT_MEM_SIZE && sub + len <= end) {
				u32 flags = phys_read32(sub + ACPI_SRAT_MEM_FLAGS);
				u64 base = phys_read64(sub + ACPI_SRAT_MEM_BASE);
				u64 size = phys_read64(sub + ACPI_SRAT_MEM_LENGTH);
				if (!(flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) && size) {
					immovable_regions[count].start = base;
					immovable_regions[count].size = size;
					count++;
				}
			}
			if (count == MAX_IMMOVABLE_REGIONS)
				return 0; // too many to honour: no restriction
		}
		sub += len;
	}
	return count;
}
}
