// Boot heap: a bump allocator that is reclaimed as a whole once every block
// handed out has been released.
#include <boot/heap.h>

extern "C" {

u8 boot_heap_area[BOOT_HEAP_SIZE] __aligned(64);
u64 heap_start;
u64 heap_end;
u64 heap_next;
s32 heap_live_blocks;

void *boot_heap_alloc(s32 size)
{
	if (size < 0)
		return nullptr;
	// Before the bounds are set there is no heap: handing out addresses from
	// 0 would scribble over low memory.
	if (heap_start == 0)
		return nullptr;
	u64 p = heap_next ? heap_next : heap_start;
	p = (p + 7) & ~7ull;
	heap_next = p + (u64)size;
	// The advanced heap_next stays, so a failed request exhausts the heap
	// until it is reclaimed.
	if (heap_end && heap_next >= heap_end)
		return nullptr;
	heap_live_blocks++;
	return reinterpret_cast<void *>(p);
}

void boot_heap_free(void *)
{
	if (--heap_live_blocks == 0)
		heap_next = heap_start;
}
}
