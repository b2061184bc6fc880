// Shared by the test EFI loaders: basic types, the embedded image and the
// first firmware structures.  Built with clang++ (freestanding) for the
// PE32/PE32+ targets; IMAGE_FILE names the image to embed.
#pragma once

#include <boot/types.h>

typedef __UINTPTR_TYPE__ uintn;
typedef uintn efi_status;

#ifdef __i386__
#define SYM(x) "_" #x
#else
#define SYM(x) #x
#endif

__asm__(".section .rdata,\"dr\"\n"
	".p2align 12\n"
	".globl " SYM(embedded_image) "\n" SYM(embedded_image) ":\n"
							       ".incbin \"" IMAGE_FILE "\"\n"
							       ".globl " SYM(embedded_image_end) "\n" SYM(embedded_image_end) ":\n"
															      ".text\n");
extern "C" const u8 embedded_image[], embedded_image_end[];

struct guid {
	u32 a;
	u16 b, c;
	u8 d[8];
};

struct conout {
	void *reset;
	efi_status (*output_string)(struct conout *, const u16 *);
};
