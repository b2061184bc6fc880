// Identity-mapped page tables of the boot stage after it has moved: the
// generic builder, the page pool, the initial maps and single-page
// attribute changes.
#pragma once

#include <boot/types.h>

struct boot_params;

#define PTE_PRESENT (1ull << 0)
#define PTE_WRITABLE (1ull << 1)
#define PTE_PAGE_SIZE (1ull << 7)
#define PTE_GLOBAL (1ull << 8)
#define IDENT_LEAF_FLAGS 0x1e3ull  // 2 MiB leaf
#define IDENT_TABLE_FLAGS 0x63ull  // entry pointing at a lower table
#define IDENT_SPLIT_FLAGS 0x163ull // 4 KiB entry made by a split
#define PMD_SKIP_MASK 0x181ull     // present, page size, global
#define PAGE_SIZE_4K 0x1000ull
#define PMD_SIZE 0x200000ull
#define PUD_SIZE 0x40000000ull
#define P4D_SIZE (1ull << 39)
#define PGT_POOL_PAGES 32
#define PGT_32BIT_TABLE_PAGES 6

extern "C" {

struct x86_mapping_info {
	void *(*alloc_pgt_page)(void *context);
	void (*free_pgt_page)(void *page, void *context);
	void *context;
	u64 page_flag;
	u64 offset;
	bool direct_gbpages;
	u64 kernpg_flag;
};

struct pgt_pool {
	u64 base;
	u64 size;
	u64 used;
};

extern struct x86_mapping_info ident_map_info;
extern u64 *ident_map_top;
extern struct pgt_pool pgt_pool;
extern u64 physical_address_mask;

// The C-bit of the page tables, 0 outside an encrypted guest.  Written by
// the confidential-guest code (initialised data: the 32-bit entry writes it
// before the image copies itself).
extern u64 memory_encryption_mask;

// What an encrypted guest adds to the identity map, installed by the
// confidential-guest code once the image runs at its final address; a null
// member is a step with nothing to do.
struct ident_map_guest_hooks {
	// After the initial maps: map the confidential-computing blob (returns
	// the top table) and stop on guest features the stage cannot serve.
	u64 (*map_cc_blob)(u64 top);
	void (*reject_unsupported_features)(void);
	// Around a C-bit change of one page: its state in the host's view.
	void (*make_page_shared)(u64 paddr);
	void (*make_page_private)(u64 paddr);
	// A fault on this address cannot be served by mapping it.
	bool (*addr_in_ghcb_page)(u64 addr);
};
extern struct ident_map_guest_hooks ident_map_guest;

int kernel_ident_mapping_init(struct x86_mapping_info *info, u64 *top, u64 pstart, u64 pend);
int ident_p4d_init(struct x86_mapping_info *info, u64 *table, u64 addr, u64 end);
int ident_pud_init(struct x86_mapping_info *info, u64 *table, u64 addr, u64 end);
void ident_pmd_init(struct x86_mapping_info *info, u64 *table, u64 addr, u64 end);
void *pgt_pool_alloc_page(void *context);

void init_identity_maps(struct boot_params *bp);
void identity_map_range(u64 start, u64 end);
int change_page_flags(u64 address, u64 set, u64 clr);
int mark_page_decrypted(u64 address);
int mark_page_encrypted(u64 address);
int mark_page_not_present(u64 address);

// Frame of a table entry (level 3 or 2 leaf frames with their own masks).
u64 pgt_entry_frame(u64 entry, int level);
// Walks the boot tables for address: the entry that maps it (leaf at level
// 3, 2 or 1) if every level down to it is present, else null.
u64 *ident_map_lookup(u64 *top, u64 address, int *level);

// The handlers the IDT's page-fault and unexpected-vector gates reach.
struct pt_regs;
void handle_boot_page_fault(struct pt_regs *regs, u64 error_code);
__noreturn void report_page_fault_and_stop(const char *message, u64 error_code, u64 address, u64 ip);
__noreturn void handle_unexpected_exception(struct pt_regs *regs, u64 vector);
}
