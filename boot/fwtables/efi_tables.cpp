// EFI system table and configuration-table lookup for the boot stage, which
// has no firmware services: only the tables a UEFI loader left in memory.
#include <boot/acpi.h>
#include <boot/memory_ranges.h>
#include <boot/bootparam.h>
#include <boot/string.h>

#include <boot/phys_access.h>

extern "C" {

const u8 efi_acpi_20_table_guid[16] = { 0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
					0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 };
const u8 efi_acpi_10_table_guid[16] = { 0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
					0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d };

// Neither signature gives EFI_LOADER_NONE, for which the two lookups below fail without reading
// any table.
int efi_loader_type(const struct boot_params *bp)
{
	u32 sig = bp->efi_info.efi_loader_signature;

	if (sig == EFI64_LOADER_SIGNATURE)
		return EFI_LOADER_64;
	if (sig == EFI32_LOADER_SIGNATURE)
		return EFI_LOADER_32;
	return EFI_LOADER_NONE;
}

u64 efi_system_table_address(const struct boot_params *bp)
{
	return boot_params_efi_systab(bp);
}

// A loader may hand over its own configuration table (setup_data type 4);
// only the first such record counts.
static u64 efi_override_tables(const struct boot_params *bp)
{
	u32 i = 0;
	// The index passed along is that of the record being moved to, so the first step passes 1.
	for (u64 pa = setup_data_first(bp); pa; pa = setup_data_following(bp, pa, ++i)) {
		if (phys_read32(pa + 8) != SETUP_TYPE_EFI_TABLES)
			continue;
		// A stored 0 is returned as it is and reads as "no override" in the caller; later records
		// are not tried.
		return phys_read64(pa + sizeof(struct setup_data) +
				   __builtin_offsetof(struct efi_setup_data, tables));
	}
	return 0;
}

// Returns 0 or -22, and on -22 leaves both outputs unwritten. Success does not promise a nonzero
// table address, so efi_find_rsdp tests that itself.
int efi_config_table_location(const struct boot_params *bp, u64 *table_address,
			      u32 *entry_count)
{
	if (!table_address || !entry_count)
		return -22;
	u64 systab = efi_system_table_address(bp);
	if (!systab)
		return -22;

	switch (efi_loader_type(bp)) {
	case EFI_LOADER_64: {
		// An override replaces the address only; the entry count comes from the system table
		// either way.
		u64 tables = efi_override_tables(bp);
		if (!tables)
			tables = phys_read64(systab + EFI_SYSTAB64_TABLES);
		*table_address = tables;
		*entry_count = phys_read32(systab + EFI_SYSTAB64_NR_TABLES);
		return 0;
	}
	case EFI_LOADER_32:
		*table_address = phys_read32(systab + EFI_SYSTAB32_TABLES);
		*entry_count = phys_read32(systab + EFI_SYSTAB32_NR_TABLES);
		return 0;
	default:
		return -22;
	}
}

// Returns 0 for no match, which lets efi_find_rsdp try a second GUID.
u64 efi_lookup_vendor_table(const struct boot_params *bp, u64 table_address,
			    u32 entry_count, const void *guid)
{
	u64 stride;
	bool wide;

	switch (efi_loader_type(bp)) {
	case EFI_LOADER_64:
		stride = EFI_CONFIG_ENTRY64_SIZE;
		wide = true;
		break;
	case EFI_LOADER_32:
		stride = EFI_CONFIG_ENTRY32_SIZE;
		wide = false;
		break;
	default:
		return 0;
	}

	for (u32 i = 0; i < entry_count; i++) {
		// The GUID fills 16 bytes and the pointer 8 or 4, so entry 2 starts at byte 48 or 40.
		u64 entry = table_address + i * stride;
		if (memcmp(phys_ptr(entry), guid, 16))
			continue;
		return wide ? phys_read64(entry + 16) : phys_read32(entry + 16);
	}
	return 0;
}
}
