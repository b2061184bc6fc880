// Unaccepted memory: the bitmap table that the UEFI stub builds and hands on
// (and that the boot stage finds again on the boot-protocol path), and the
// platform acceptance of a physical range in TDX and SEV-SNP guests.
#pragma once

#include <boot/types.h>

#define UNACCEPTED_TABLE_VERSION 1u
#define UNACCEPTED_UNIT_SIZE 0x200000u

// d5d1de3c-105c-44f9-9ea9-bcef98120031 in EFI byte order.
#define UNACCEPTED_MEMORY_TABLE_GUID_BYTES                             \
	{                                                              \
		0x3c, 0xde, 0xd1, 0xd5, 0x5c, 0x10, 0xf9, 0x44,        \
			0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31 \
	}

// Bit n set: [phys_base + n * unit_size, + unit_size) is not yet accepted.
struct efi_unaccepted_memory {
	u32 version;
	u32 unit_size;
	u64 phys_base;
	u64 size; // bitmap bytes
	u8 bitmap[];
} __packed;
static_assert(sizeof(struct efi_unaccepted_memory) == 24);

// SEV-SNP page-state-change descriptor (GHCB protocol).
#define PSC_ENTRIES_MAX 64
struct psc_hdr {
	u16 cur_entry;
	u16 end_entry;
	u32 reserved;
} __packed;
// Bits 11:0 cur_page, 51:12 gfn, 55:52 operation, 56 pagesize.
#define PSC_ENTRY_GFN_SHIFT 12
#define PSC_ENTRY_GFN_MASK (((1ull << 40) - 1) << 12)
#define PSC_ENTRY_OP_SHIFT 52
#define PSC_ENTRY_PAGESIZE (1ull << 56)
struct snp_psc_desc {
	struct psc_hdr hdr;
	u64 entries[PSC_ENTRIES_MAX];
} __packed;
static_assert(sizeof(struct snp_psc_desc) == 520);

extern "C" {

extern struct efi_unaccepted_memory *unaccepted_memory_table;
extern u8 tdx_present;
extern u8 tdx_present_known;

// Bitmap runs and searches (bit n = bit n % 8 of byte n / 8).
void bitmap_set_bits(u8 *bitmap, u32 first, u32 count);
void bitmap_clear_bits(u8 *bitmap, u32 first, u32 count);
u64 bitmap_find_next_set(const u8 *bitmap, u64 limit, u64 from);
u64 bitmap_find_next_clear(const u8 *bitmap, u64 limit, u64 from);

// Bytes of memory the table's bitmap covers from phys_base.
static inline u64 unaccepted_table_coverage(const struct efi_unaccepted_memory *t)
{
	return t->size * 8 * t->unit_size;
}

void record_unaccepted_range(u64 start, u64 end);
void accept_memory_range(u64 start, u64 end);
bool find_unaccepted_table(void);

// Accepts [start, end) on the platform the guest runs on, or halts.
void platform_accept_memory(u64 start, u64 end);
bool tdx_accept_memory(u64 start, u64 end);
void snp_accept_memory(u64 start, u64 end);
}
