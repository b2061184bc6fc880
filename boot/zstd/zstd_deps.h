/* Replacement for zstd's dependency header when its decompressor is built
 * into the boot stage: no C library, no allocator, no stdio.  The memory
 * helpers are the boot stage's own (on host builds the renamed copies). */
#ifndef ZSTD_DEPS_COMMON
#define ZSTD_DEPS_COMMON

#include <limits.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
/* On host builds these names are renamed to the boot_ copies by the
 * force-included host_rename.h. */
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
#ifdef __cplusplus
}
#endif
#ifdef BOOT_HOST
/* Fixed-size copies stay inline as in the boot build. */
#define ZSTD_memcpy(d, s, l) \
	(__builtin_constant_p(l) ? __builtin_memcpy((d), (s), (l)) : memcpy((d), (s), (l)))
#define ZSTD_memmove(d, s, l) memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) \
	(__builtin_constant_p(l) ? __builtin_memset((p), (v), (l)) : memset((p), (v), (l)))
#else
/* The builtins let small fixed-size copies become plain moves; the rest end
 * up as calls to the boot stage's memcpy/memmove/memset. */
#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))
#endif

#endif /* ZSTD_DEPS_COMMON */

/* Only the static decompression context is used, so the allocator paths are
 * never taken; they fail instead of needing a heap. */
#ifdef ZSTD_DEPS_NEED_MALLOC
#ifndef ZSTD_DEPS_MALLOC
#define ZSTD_DEPS_MALLOC
#define ZSTD_malloc(s) ((void)(s), (void *)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void *)0)
#define ZSTD_free(p) ((void)(p))
#endif
#endif

#ifdef ZSTD_DEPS_NEED_MATH64
#ifndef ZSTD_DEPS_MATH64
#define ZSTD_DEPS_MATH64
#define ZSTD_div64(dividend, divisor) ((dividend) / (divisor))
#endif
#endif

#ifdef ZSTD_DEPS_NEED_ASSERT
#ifndef ZSTD_DEPS_ASSERT
#define ZSTD_DEPS_ASSERT
#define assert(x) ((void)0)
#endif
#endif

#ifdef ZSTD_DEPS_NEED_IO
#ifndef ZSTD_DEPS_IO
#define ZSTD_DEPS_IO
#define ZSTD_DEBUG_PRINT(...) ((void)0)
#endif
#endif

#ifdef ZSTD_DEPS_NEED_STDINT
#ifndef ZSTD_DEPS_STDINT
#define ZSTD_DEPS_STDINT
#include <stdint.h>
#endif
#endif
