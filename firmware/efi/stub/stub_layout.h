// What the stub needs from the extractor and from the image's build
// constants (set when the kernel proper is packed).
#pragma once
#include <boot/types.h>

extern "C" {
extern const u32 decompressed_payload_size;
extern const u64 kernel_image_footprint;
extern const u64 kernel_text_span;

u64 decompress_and_load_kernel(u64 output, u64 virt_addr, void (*error)(const char *message));
}

static inline u64 stub_decompressed_payload_size(void) { return decompressed_payload_size; }
static inline u64 stub_kernel_image_footprint(void) { return kernel_image_footprint; }
static inline u64 stub_kernel_text_span(void) { return kernel_text_span; }
