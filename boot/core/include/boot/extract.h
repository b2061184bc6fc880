// Kernel extraction (zstd payload -> ELF segments -> relocation) and the
// boot-protocol main routine.
#pragma once

#include <boot/heap.h>
#include <boot/image_contract.h>
#include <boot/types.h>
#include <stddef.h>

#define DECOMPRESS_FAILED (~0ull)

struct boot_params;

#ifdef BOOT_HOST
/* Host tests supply the payload and the build constants themselves. */
#define BOOT_BUILD_CONST
#else
#define BOOT_BUILD_CONST const
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*decompress_error_fn)(const char *message);

/* Build constants set by the image builder (tools/mkimage). */
#ifdef BOOT_HOST
extern const u8 *boot_host_payload;
#define compressed_payload boot_host_payload
#else
extern const u8 compressed_payload[];
#endif
extern BOOT_BUILD_CONST u32 compressed_payload_size;
extern BOOT_BUILD_CONST u32 decompressed_payload_size;
extern BOOT_BUILD_CONST u64 kernel_image_footprint;
extern BOOT_BUILD_CONST u64 kernel_text_span;
extern BOOT_BUILD_CONST u64 kernel_relocation_limit;

/*
 * Decompresses the payload into output (2 MiB aligned), places the loadable
 * segments and relocates them for virt_addr.  Returns the entry offset from
 * output, or DECOMPRESS_FAILED after error() returned.
 */
u64 decompress_and_load_kernel(u64 output, u64 virt_addr, decompress_error_fn error);
/*
 * Size of the buffer the kernel proper is extracted into: room for the
 * decompressed payload and for the running kernel, in whole 2 MiB units.
 */
static inline u64 kernel_output_size(void)
{
	u64 footprint = kernel_image_footprint;
	u64 payload = decompressed_payload_size;
	return BOOT_ALIGN_UP(payload > footprint ? payload : footprint, KERNEL_ALIGNMENT);
}

int handle_zstd_error(size_t result, decompress_error_fn error);
/*
 * Applies the payload's relocation table (ending table_end bytes into output)
 * for a kernel moved by delta from its link address; stops on an entry
 * outside the kernel.
 */
void handle_relocations(u64 output, u64 table_end, u64 delta);

/* Boot-protocol path: returns the absolute address of the kernel entry. */
extern u8 boot_params_scratch[4096];
u64 boot_stage_main(struct boot_params *bp, u64 output);

/* The loader-visible "KmRs" record. */
struct kernel_info_record {
	u32 magic;
	u32 header_size;
	u32 total_size;
	u32 setup_type_max;
};
extern const struct kernel_info_record kernel_info;

#ifdef __cplusplus
}
#endif
