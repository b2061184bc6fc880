// The setup's one real-mode segment: every pointer is an offset in it
// (DS = ES = SS = CS) unless a segment is named; its image end, stack and
// heap, and the boot_params page it fills in.
#pragma once

#include <boot/bootparam.h>
#include <boot/types.h>

#define SETUP_STACK_SIZE 0x400
#define SETUP_SIGNATURE 0x5a5aaa55u

extern "C" {

/*
 * Offsets in the setup segment.  In the setup a pointer is the offset; the
 * host tests map the segment onto a buffer at host_segment_base.
 */
#ifdef BOOT_HOST
/* Offsets inside the scripted segment are real; other objects get handles
   that the scripted BIOS resolves. */
extern char *host_image_end;
u32 host_seg_off(const void *p);
char *host_seg_ptr(u32 off);
#define SEG_OFF(p) host_seg_off(p)
#define SEG_PTR(o) host_seg_ptr(o)
#define SETUP_IMAGE_END host_image_end
#else
extern char _end[]; /* end of the setup image: the heap starts here */
#define SEG_OFF(p) ((u32)(size_t)(p))
#define SEG_PTR(o) ((char *)(size_t)(o))
#define SETUP_IMAGE_END _end
#endif
extern struct boot_params boot_params;
extern char *setup_heap_cursor;
extern char *setup_heap_limit;

static inline char *setup_heap_alloc(size_t size, size_t align)
{
	setup_heap_cursor = (char *)(((size_t)setup_heap_cursor + (align - 1)) & ~(align - 1));
	char *p = setup_heap_cursor;
	setup_heap_cursor += size;
	return p;
}
#define SETUP_GET_HEAP(type, n) ((type *)setup_heap_alloc(sizeof(type) * (n), __alignof__(type)))
/* Signed and 32-bit: a heap that ends at 0x10000 is not free space 0. */
static inline s32 setup_heap_free(void)
{
	return (s32)(size_t)setup_heap_limit - (s32)(size_t)setup_heap_cursor;
}

} /* extern "C" */
