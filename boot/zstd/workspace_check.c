/* The extractor hands zstd a fixed workspace from the boot heap; the
 * decompression context built with the boot configuration must fit in it. */
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include "zstd_decompress_internal.h"
#include "boot_zstd_config.h"

_Static_assert(sizeof(ZSTD_DCtx) <= BOOT_ZSTD_WORKSPACE_SIZE,
	       "zstd decompression context does not fit the boot workspace");
_Static_assert(ZSTD_DECODER_INTERNAL_BUFFER == 65512,
	       "decoder internal buffer must stay at 65512 bytes");

/* Exported so a host test can compare the sizes at run time as well. */
const unsigned long boot_zstd_dctx_size = sizeof(ZSTD_DCtx);
