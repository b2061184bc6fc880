// Memory from the host's allocator.
#pragma once
#include <ostri/types.h>

#define __GFP_ZERO 0x100u
#define NR_KMALLOC_TYPES 4
#define KMALLOC_SHIFT_HIGH 13

struct kmem_cache;

extern "C" {
extern kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
void *__kmalloc_cache_noprof(kmem_cache *s, gfp_t gfpflags, size_t_k size);
void kfree(const void *objp);
}

// Index of the cache serving `size` bytes (8 .. 8192).
static inline unsigned kmalloc_index(size_t_k size)
{
	unsigned i = 3;
	while (((size_t_k)1 << i) < size) i++;
	return i;
}

static inline void *kzalloc(size_t_k size, gfp_t flags)
{
	return __kmalloc_cache_noprof(kmalloc_caches[0][kmalloc_index(size)], flags | __GFP_ZERO, size);
}
