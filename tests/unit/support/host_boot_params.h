// boot_params pages for host tests of the checks on loader data: the e820
// table describes host buffers (physical address = host address), and a
// Chain links setup_data records inside one such buffer.
#pragma once

#include <boot/bootparam.h>
#include <boot/memory_ranges.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace host_pages {

inline u64 addr(const void *p) { return (u64)(uintptr_t)p; }

struct Params {
	boot_params *bp;
	Params()
	{
		bp = static_cast<boot_params *>(aligned_alloc(4096, 4096));
		memset(bp, 0, 4096);
	}
	~Params() { free(bp); }
	void add(u64 start, u64 size, u32 type = E820_TYPE_RAM)
	{
		boot_e820_entry e = { start, size, (e820_type)type };
		memcpy(&bp->e820_table[bp->e820_entries++], &e, sizeof(e));
	}
};

// setup_data records in one host buffer that the e820 table describes.
struct Chain : Params {
	std::vector<u8> mem = std::vector<u8>(0x10000);
	Chain() { add(addr(mem.data()), mem.size()); }
	u64 at(u32 off) { return addr(mem.data()) + off; }
	setup_data *rec(u32 off) { return reinterpret_cast<setup_data *>(mem.data() + off); }
	void link(std::vector<u32> offs)
	{
		bp->hdr.setup_data = at(offs[0]);
		for (size_t i = 0; i < offs.size(); i++) {
			setup_data *r = rec(offs[i]);
			r->next = i + 1 < offs.size() ? at(offs[i + 1]) : 0;
			r->type = 0x10 + (u32)i;
			r->len = 32;
		}
	}
	u32 walk_count()
	{
		u32 n = 0;
		for (u64 a = setup_data_first(bp); a; a = setup_data_following(bp, a, ++n))
			;
		return n;
	}
};

} // namespace host_pages
