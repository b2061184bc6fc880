// The image's only formatter: integers, pointers, characters, 8-bit and
// UTF-16 strings (%ls, %lc, converted to UTF-8).  A conversion character it
// does not know ends the output at its '%'.
#pragma once

#include <stdarg.h>
#include <boot/types.h>
#ifdef BOOT_HOST
#include <boot/host_rename.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

#ifdef __cplusplus
}
#endif
