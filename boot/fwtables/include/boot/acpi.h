// Firmware tables the boot stage reads on the boot-protocol path: the ACPI
// root pointer, the SRAT's non-hot-pluggable memory and the EFI
// configuration table.  All addresses are physical and used directly.
#pragma once

#include <boot/types.h>

struct boot_params;

// A physical address range; shared with the placement code's avoid list.
struct phys_range {
	u64 start;
	u64 size;
};

#define MAX_IMMOVABLE_REGIONS 2048

// EFI loader kinds returned by efi_loader_type().
#define EFI_LOADER_64 0
#define EFI_LOADER_32 1
#define EFI_LOADER_NONE 2

// Offsets inside the EFI system table and sizes of configuration entries.
#define EFI_SYSTAB64_NR_TABLES 104
#define EFI_SYSTAB64_TABLES 112
#define EFI_SYSTAB32_NR_TABLES 64
#define EFI_SYSTAB32_TABLES 68
#define EFI_CONFIG_ENTRY64_SIZE 24
#define EFI_CONFIG_ENTRY32_SIZE 20

// ACPI layouts (only the fields read here).
#define ACPI_RSDP_SIG "RSD PTR "
#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_XCHECKSUM_LENGTH 36
#define ACPI_RSDP_REVISION 15
#define ACPI_RSDP_RSDT 16
#define ACPI_RSDP_XSDT 24
#define ACPI_HEADER_LENGTH 4
#define ACPI_HEADER_SIZE 36
#define ACPI_SRAT_HEADER_SIZE 48
#define ACPI_SRAT_TYPE_MEMORY_AFFINITY 1
#define ACPI_SRAT_MEM_SIZE 40
#define ACPI_SRAT_MEM_BASE 8
#define ACPI_SRAT_MEM_LENGTH 16
#define ACPI_SRAT_MEM_FLAGS 28
#define ACPI_SRAT_MEM_HOT_PLUGGABLE (1u << 1)

extern "C" {

// 16-byte GUIDs in their in-memory (mixed-endian) byte order.
extern const u8 efi_acpi_20_table_guid[16];
extern const u8 efi_acpi_10_table_guid[16];

// Non-hot-pluggable memory named by the SRAT (zero-initialised area).
extern struct phys_range immovable_regions[MAX_IMMOVABLE_REGIONS];
extern int immovable_region_count;

u64 find_acpi_rsdp(void);
int collect_immovable_regions(void);

int efi_loader_type(const struct boot_params *bp);
u64 efi_system_table_address(const struct boot_params *bp);
int efi_config_table_location(const struct boot_params *bp, u64 *table_address,
			      u32 *entry_count);
// guid points to 16 bytes in EFI byte order.
u64 efi_lookup_vendor_table(const struct boot_params *bp, u64 table_address,
			    u32 entry_count, const void *guid);
}
