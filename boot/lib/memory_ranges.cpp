// Reading what a loader hands over only where memory is: the e820 table
// decides, and setup_data walks stop at the first record outside it.
#include <boot/memory_ranges.h>

#include <boot/phys_access.h>

extern "C" {
// Canonical under 5-level paging; anything above the physical address
// limit is refused separately, so 4-level needs no rule of its own.
static bool canonical(u64 addr)
{
	return (u64)((s64)(addr << 7) >> 7) == addr;
}

// End of the run of described memory that contains addr, 0 when none does.
u64 phys_memory_extent(const struct boot_params *bp, u64 addr, bool ram_only)
{
	u32 n = bp->e820_entries;
	if (n > E820_MAX_ENTRIES_ZEROPAGE)
		n = E820_MAX_ENTRIES_ZEROPAGE;
	if (!n)
		return addr < PHYS_ADDR_LIMIT ? PHYS_ADDR_LIMIT : 0;

	u64 pos = addr;
	bool inside = false;
	// Each round moves past one entry: at most n rounds.
	for (u32 round = 0; round < n && pos < PHYS_ADDR_LIMIT; round++) {
		bool grew = false;
		for (u32 i = 0; i < n; i++) {
			struct boot_e820_entry e;
			__builtin_memcpy(&e, &bp->e820_table[i], sizeof(e));
			if (!e.size || (ram_only && e.type != E820_TYPE_RAM))
				continue;
			u64 end = e.addr + e.size < e.addr ? ~0ull : e.addr + e.size;
			if (e.addr <= pos && pos < end) {
				pos = end;
				grew = inside = true;
				break;
			}
		}
		if (!grew)
			break;
	}
	if (!inside)
		return 0;
	return pos < PHYS_ADDR_LIMIT ? pos : PHYS_ADDR_LIMIT;
}

bool phys_range_in_memory(const struct boot_params *bp, u64 start, u64 size, bool ram_only)
{
	if (start + size < start || start + size > PHYS_ADDR_LIMIT)
		return false;
	u64 extent = phys_memory_extent(bp, start, ram_only);
	return extent && extent >= start + size;
}

const char *phys_address_problem(const struct boot_params *bp, u64 addr, u64 size)
{
	if (!canonical(addr))
		return "non-canonical address";
	if (addr + size < addr)
		return "wraps past the end of the address space";
	if (addr + size > PHYS_ADDR_LIMIT)
		return "beyond the physical address space";
	if (!phys_range_in_memory(bp, addr, size, false))
		return "outside the memory the e820 table describes";
	return nullptr;
}

// The header is checked before its length is read, the whole record after.
static const char *record_problem(const struct boot_params *bp, u64 node)
{
	const char *why = phys_address_problem(bp, node, sizeof(struct setup_data));
	if (why)
		return why;
	return phys_address_problem(bp, node, sizeof(struct setup_data) + (u64)phys_read32(node + 12));
}

u64 setup_data_first(const struct boot_params *bp)
{
	u64 node = bp->hdr.setup_data;
	return node && !record_problem(bp, node) ? node : 0;
}

u64 setup_data_following(const struct boot_params *bp, u64 node, u32 index)
{
	if (index >= SETUP_DATA_MAX_RECORDS)
		return 0;
	u64 next = phys_read64(node);
	return next && !record_problem(bp, next) ? next : 0;
}

bool setup_data_chain_ok(const struct boot_params *bp, struct setup_data_fault *fault)
{
	u64 node = bp->hdr.setup_data;
	for (u32 i = 0; node; i++) {
		*fault = { i, node, nullptr, false, 0 };
		if (i >= SETUP_DATA_MAX_RECORDS) {
			fault->why = "chain longer than 256 records";
			return false;
		}
		fault->why = record_problem(bp, node);
		if (fault->why)
			return false;
		u64 p = bp->hdr.setup_data;
		for (u32 j = 0; j < i; j++, p = phys_read64(p)) {
			if (p == node) {
				fault->why = "repeats";
				fault->repeats = true;
				fault->earlier = j;
				return false;
			}
		}
		node = phys_read64(node);
	}
	return true;
}

u64 usable_cmd_line_address(const struct boot_params *bp)
{
	u64 addr = boot_params_cmd_line_addr(bp);
	if (!addr || phys_address_problem(bp, addr, 1))
		return 0;
	return addr;
}
}
