// Boot heap: a bump allocator over boot_heap_area, reclaimed as a whole once
// every block handed out has been released.
#pragma once

#include <boot/image_contract.h>
#include <boot/types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern u8 boot_heap_area[BOOT_HEAP_SIZE];
extern u64 heap_start;
extern u64 heap_end;
extern u64 heap_next;
extern s32 heap_live_blocks;
void *boot_heap_alloc(s32 size);
void boot_heap_free(void *p);

#ifdef __cplusplus
}
#endif
