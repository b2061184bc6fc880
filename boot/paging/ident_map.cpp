// Identity maps of the relocated boot stage: everything is mapped with
// 2 MiB pages out of a 32-page pool inside the image; only pages whose
// attributes change are split into 4 KiB entries.
#include <arch/x86/cache.h>
#include <arch/x86/cr.h>
#include <boot/memory_ranges.h>
#include <boot/bootparam.h>
#include <boot/cmdline.h>
#include <boot/console.h>
#include <boot/ident_map.h>
#include <boot/pgtable_switch.h>
#include <boot/string.h>

extern "C" {
extern char _head[], image_end[], page_table_area[];

// Initialised data: see ident_map.h.
__section(".data.memory_encryption_mask") u64 memory_encryption_mask = 0;
struct ident_map_guest_hooks ident_map_guest;
struct x86_mapping_info ident_map_info;
u64 *ident_map_top;
struct pgt_pool pgt_pool;
// Initialised data: only init_identity_maps changes it, after the copy.
__section(".data.physical_address_mask") u64 physical_address_mask = 0x000fffffffffffffull;

u64 pgt_entry_frame(u64 entry, int level)
{
	u64 mask = ~0xfffull;
	if (entry & PTE_PAGE_SIZE) {
		if (level == 3)
			mask = ~(PUD_SIZE - 1);
		else if (level == 2)
			mask = ~(PMD_SIZE - 1);
	}
	return entry & physical_address_mask & mask;
}

static u64 *table_of(u64 entry, int level)
{
	return (u64 *)(uintptr_t)pgt_entry_frame(entry, level);
}

void *pgt_pool_alloc_page(void *context)
{
	struct pgt_pool *pool = (struct pgt_pool *)context;
	if (pool->used >= pool->size)
		return nullptr;
	void *page = (void *)(uintptr_t)(pool->base + pool->used);
	pool->used += PAGE_SIZE_4K;
	return page;
}

static u64 step_end(u64 addr, u64 size, u64 end)
{
	u64 next = (addr & ~(size - 1)) + size;
	// A step that wraps past the top of the address space ends the range.
	return (next > end || next == 0) ? end : next;
}

void ident_pmd_init(struct x86_mapping_info *info, u64 *table, u64 addr, u64 end)
{
	for (u64 a = addr & ~(PMD_SIZE - 1); a < end; a += PMD_SIZE) {
		u64 *e = &table[(a >> 21) & 511];
		if (*e & PMD_SKIP_MASK)
			continue;
		*e = (a - info->offset) | info->page_flag;
		if (a + PMD_SIZE < a)
			break;
	}
}

int ident_pud_init(struct x86_mapping_info *info, u64 *table, u64 addr, u64 end)
{
	while (addr < end) {
		u64 next = step_end(addr, PUD_SIZE, end);
		u64 *e = &table[(addr >> 30) & 511];
		if (*e & PTE_PRESENT) {
			// A 1 GiB leaf already maps the whole step.
			if (!(*e & PTE_PAGE_SIZE))
				ident_pmd_init(info, table_of(*e, 3), addr, next);
		} else {
			u64 *pmd = (u64 *)info->alloc_pgt_page(info->context);
			if (!pmd)
				return -12;
			ident_pmd_init(info, pmd, addr, next);
			*e = (u64)(uintptr_t)pmd | info->kernpg_flag;
		}
		addr = next;
	}
	return 0;
}

int ident_p4d_init(struct x86_mapping_info *info, u64 *table, u64 addr, u64 end)
{
	while (addr < end) {
		u64 next = step_end(addr, P4D_SIZE, end);
		u64 *e = &table[(addr >> 39) & (p4d_entries - 1)];
		int r;
		if (*e & PTE_PRESENT) {
			r = ident_pud_init(info, table_of(*e, 4), addr, next);
		} else {
			u64 *pud = (u64 *)info->alloc_pgt_page(info->context);
			if (!pud)
				return -12;
			r = ident_pud_init(info, pud, addr, next);
			*e = (u64)(uintptr_t)pud | info->kernpg_flag;
		}
		if (r)
			return r;
		addr = next;
	}
	return 0;
}

int kernel_ident_mapping_init(struct x86_mapping_info *info, u64 *top, u64 pstart, u64 pend)
{
	u64 addr = pstart + info->offset;
	u64 end = pend + info->offset;
	u64 top_size = 1ull << top_level_shift;

	if (!info->kernpg_flag)
		info->kernpg_flag = memory_encryption_mask | IDENT_TABLE_FLAGS;

	while (addr < end) {
		u64 next = step_end(addr, top_size, end);
		u64 *e = &top[(addr >> top_level_shift) & 511];
		int r;
		if (!paging_5level) {
			r = ident_p4d_init(info, e, addr, next);
		} else if (*e & PTE_PRESENT) {
			r = ident_p4d_init(info, table_of(*e, 5), addr, next);
		} else {
			u64 *p4d = (u64 *)info->alloc_pgt_page(info->context);
			if (!p4d)
				return -12;
			r = ident_p4d_init(info, p4d, addr, next);
			*e = (u64)(uintptr_t)p4d | info->kernpg_flag;
		}
		if (r)
			return r;
		addr = next;
	}
	return 0;
}

static void map_or_stop(u64 start, u64 end)
{
	start &= ~(PMD_SIZE - 1);
	end = ((end - 1) | (PMD_SIZE - 1)) + 1;
	if (start >= end)
		return;
	if (kernel_ident_mapping_init(&ident_map_info, ident_map_top, start, end))
		boot_fatal_error("Error: kernel_ident_mapping_init() failed\n");
}

void identity_map_range(u64 start, u64 end)
{
	map_or_stop(start, end);
}

void init_identity_maps(struct boot_params *bp)
{
	console_map_range = identity_map_range;
	ident_map_info.alloc_pgt_page = pgt_pool_alloc_page;
	ident_map_info.free_pgt_page = nullptr;
	ident_map_info.context = &pgt_pool;
	ident_map_info.page_flag = memory_encryption_mask | IDENT_LEAF_FLAGS;
	ident_map_info.kernpg_flag = memory_encryption_mask | IDENT_TABLE_FLAGS;
	ident_map_info.offset = 0;
	ident_map_info.direct_gbpages = false;
	pgt_pool.used = 0;

	physical_address_mask &= ~memory_encryption_mask;

	ident_map_top = (u64 *)(uintptr_t)(read_cr3() & physical_address_mask & ~0xfffull);
	u64 *root4 = paging_5level ? table_of(ident_map_top[0], 5) : ident_map_top;
	u64 area = (u64)(uintptr_t)page_table_area;
	if ((u64)(uintptr_t)root4 == area) {
		// The 32-bit entry's tables are live: extend them, keep their 6 pages.
		pgt_pool.base = area + PGT_32BIT_TABLE_PAGES * PAGE_SIZE_4K;
		pgt_pool.size = (PGT_POOL_PAGES - PGT_32BIT_TABLE_PAGES) * PAGE_SIZE_4K;
		memset((void *)(uintptr_t)pgt_pool.base, 0, pgt_pool.size);
	} else {
		pgt_pool.base = area;
		pgt_pool.size = PGT_POOL_PAGES * PAGE_SIZE_4K;
		memset((void *)(uintptr_t)pgt_pool.base, 0, pgt_pool.size);
		ident_map_top = (u64 *)pgt_pool_alloc_page(&pgt_pool);
	}

	map_or_stop((u64)(uintptr_t)_head, (u64)(uintptr_t)image_end);
	current_boot_params = bp;
	map_or_stop((u64)(uintptr_t)bp, (u64)(uintptr_t)bp + sizeof(*bp));
	u64 cmdline = get_cmd_line_address();
	map_or_stop(cmdline, cmdline + 2048);
	// A loader need not map its setup_data records, and only faults under
	// our own tables can be mapped: walk the list on them (they already hold
	// the image, its stack and the boot_params page).
	if ((read_cr3() & physical_address_mask & ~0xfffull) != (u64)(uintptr_t)ident_map_top)
		write_cr3((u64)(uintptr_t)ident_map_top);
	// Only records that can be read safely; boot_stage_main reports the
	// rest once the consoles are up.
	u32 i = 0;
	for (u64 node = setup_data_first(bp); node; node = setup_data_following(bp, node, ++i)) {
		const struct setup_data *sd = (const struct setup_data *)(uintptr_t)node;
		map_or_stop(node, node + sizeof(*sd) + sd->len);
	}

	if (ident_map_guest.map_cc_blob)
		ident_map_guest.map_cc_blob((u64)(uintptr_t)ident_map_top);
	write_cr3((u64)(uintptr_t)ident_map_top);
	if (ident_map_guest.reject_unsupported_features)
		ident_map_guest.reject_unsupported_features();
}

u64 *ident_map_lookup(u64 *top, u64 address, int *level)
{
	u64 *e = &top[(address >> top_level_shift) & 511];
	u64 *table;
	if (paging_5level) {
		if (!(*e & PTE_PRESENT))
			return nullptr;
		table = table_of(*e, 5);
		e = &table[(address >> 39) & (p4d_entries - 1)];
	}
	if (!(*e & PTE_PRESENT))
		return nullptr;
	table = table_of(*e, 4);
	e = &table[(address >> 30) & 511];
	if (!(*e & PTE_PRESENT))
		return nullptr;
	if (*e & PTE_PAGE_SIZE) {
		*level = 3;
		return e;
	}
	table = table_of(*e, 3);
	e = &table[(address >> 21) & 511];
	if (!(*e & PTE_PRESENT))
		return nullptr;
	if (*e & PTE_PAGE_SIZE) {
		*level = 2;
		return e;
	}
	table = table_of(*e, 2);
	e = &table[(address >> 12) & 511];
	if (!(*e & PTE_PRESENT))
		return nullptr;
	*level = 1;
	return e;
}

int change_page_flags(u64 address, u64 set, u64 clr)
{
	// The read faults the 2 MiB block in when it is not mapped yet, so every
	// upper level exists for the walk.
	probe_read(address);

	u64 *e = &ident_map_top[(address >> top_level_shift) & 511];
	if (paging_5level)
		e = &table_of(*e, 5)[(address >> 39) & (p4d_entries - 1)];
	u64 *pud = &table_of(*e, 4)[(address >> 30) & 511];
	u64 *pmd = &table_of(*pud, 3)[(address >> 21) & 511];

	if (*pmd & PTE_PAGE_SIZE) {
		u64 *pte = (u64 *)ident_map_info.alloc_pgt_page(ident_map_info.context);
		if (!pte)
			return -12;
		u64 a = address & ~(PMD_SIZE - 1);
		for (u64 i = 0; i < 512; i++)
			pte[i] = (a + i * PAGE_SIZE_4K) | (ident_map_info.page_flag & ~PTE_PAGE_SIZE);
		*pmd = (u64)(uintptr_t)pte | ident_map_info.kernpg_flag;
		write_cr3(read_cr3());
	}

	u64 *pte = &table_of(*pmd, 2)[(address >> 12) & 511];
	u64 page = address & ~(PAGE_SIZE_4K - 1);
	bool cbit = (set | clr) & memory_encryption_mask;
	if (cbit)
		flush_page_cache(page);
	if (cbit && (clr & memory_encryption_mask) && ident_map_guest.make_page_shared)
		ident_map_guest.make_page_shared(page);
	*pte = (*pte | set) & ~clr;
	if ((set & memory_encryption_mask) && ident_map_guest.make_page_private)
		ident_map_guest.make_page_private(page);
	write_cr3(read_cr3());
	return 0;
}

int mark_page_decrypted(u64 address)
{
	return change_page_flags(address, 0, memory_encryption_mask);
}

int mark_page_encrypted(u64 address)
{
	return change_page_flags(address, memory_encryption_mask, 0);
}

int mark_page_not_present(u64 address)
{
	return change_page_flags(address, 0, PTE_PRESENT);
}
}
