// Force-included when boot-stage sources are compiled for host tests: the
// boot stage defines functions with C-library names whose results differ from
// ISO C, so on the host they get a prefix and never replace the C library's.
#pragma once
#define memcpy boot_memcpy
#define memmove boot_memmove
#define memset boot_memset
#define memcmp boot_memcmp
#define strlen boot_strlen
#define strnlen boot_strnlen
#define strcmp boot_strcmp
#define strncmp boot_strncmp
#define strchr boot_strchr
#define strstr boot_strstr
#define vsnprintf boot_vsnprintf
#define snprintf boot_snprintf
#define sprintf boot_sprintf
