// Freestanding memory and string functions of the boot stage and UEFI stub.
// Results differ from ISO C where noted; callers rely on exactly these:
//   memcmp  -> 0 equal, 1 different (never an ordering)
//   strncmp -> -1, 0 or 1
//   strcmp  -> difference of the first differing bytes
//   memcpy  -> warns and falls back to memmove on a forward-unsafe overlap
#pragma once

#include <boot/types.h>
#ifdef BOOT_HOST
#include <boot/host_rename.h>
#endif

#define BOOT_ERANGE 34
#define BOOT_EINVAL 22

#ifdef __cplusplus
extern "C" {
#endif

void *memset(void *dest, int c, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memcpy(void *dest, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
char *strstr(const char *haystack, const char *needle);
char *strchr(const char *s, int c);

/* No sign, no overflow check (wraps); *end = first unused byte. */
u64 simple_strtoull(const char *s, char **end, unsigned int base);
/* Strict: 0 ok, -BOOT_ERANGE overflow, -BOOT_EINVAL bad text; *result only on success. */
int _kstrtoull(const char *s, unsigned int base, u64 *result);
int kstrtoull(const char *s, unsigned int base, u64 *result);

/* Where memcpy reports a forward-unsafe overlap: the console installs its
 * warning when it is set up; null reports nothing. */
extern void (*memcpy_overlap_warning)(const char *text);

#ifdef __cplusplus
}
#endif
