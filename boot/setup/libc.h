// The C-library subset the setup carries: memory functions (copy.S) and
// string functions (boot/lib/string_routines.cpp).
#pragma once

#include <boot/types.h>

#ifdef BOOT_HOST
/* Host tests: keep the setup's C-library names apart from the host's. */
#define memcpy setup_memcpy
#define memset setup_memset
#define strcmp setup_strcmp
#define strncmp setup_strncmp
#define strnlen setup_strnlen
#define strlen setup_strlen
#endif

extern "C" {

void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void far_copy_in(void *dst, u32 src_off, size_t n);        /* from FS:src_off */
void far_copy_out(u32 dst_off, const void *src, size_t n); /* to FS:dst_off */
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
size_t strnlen(const char *s, size_t maxlen);
size_t strlen(const char *s);
u64 simple_strtoull(const char *s, char **end, unsigned int base);

static inline int setup_isdigit(int c) { return c >= '0' && c <= '9'; }

} /* extern "C" */
