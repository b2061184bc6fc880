// Basic types shared by module code and the module host.
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef unsigned long size_t_k;
typedef unsigned int gfp_t;

#define __percpu
#define __rcu

#define GFP_KERNEL 0xcc0u
#define GFP_ATOMIC 0x820u

// Error numbers the modules return.
#define EIO 5
#define ENOMEM 12
#define EBUSY 16
#define EINVAL 22
#define EADDRNOTAVAIL 99

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) ((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)
static inline void *ERR_PTR(long error)
{
	return (void *)error;
}
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }

#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_INFO KERN_SOH "6"
