// Fixed-width types and attributes shared by the boot stage, the UEFI stub
// and their host tests.  Freestanding: only compiler-provided headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives the boot code short integer names, attribute shorthands that mostly yield to definitions
// made earlier by another header, and power-of-two rounding helpers.
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifndef __packed
#define __packed __attribute__((packed))
#endif
#ifndef __aligned
#define __aligned(x) __attribute__((aligned(x)))
#endif
#ifndef __noreturn
#define __noreturn __attribute__((noreturn))
#endif
#ifndef __used
#define __used __attribute__((used))
#endif
#ifndef __section
#define __section(s) __attribute__((section(s)))
#endif
#ifndef __printf
#define __printf(f, a) __attribute__((format(printf, f, a)))
#endif
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif

#ifndef likely
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#endif

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

// Needs a power of two for a. The cast gives the mask the type of x, so high address bits survive:
// 0x1234 with 0x1000 gives 0x2000, and 0x2000 stays unchanged.
#define BOOT_ALIGN_UP(x, a) (((x) + ((a)-1)) & ~((__typeof__(x))(a)-1))
#define BOOT_ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a)-1))
