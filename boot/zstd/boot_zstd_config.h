/* Size of the workspace the extractor gives zstd for its static context, and
 * the glue that adapts a context to the processor (cpu_dispatch.c). */
#pragma once
#define BOOT_ZSTD_WORKSPACE_SIZE 0x176c8

#ifdef __cplusplus
extern "C" {
#endif
struct ZSTD_DCtx_s;
/* Call after ZSTD_initStaticDCtx, before decompressing. */
void boot_zstd_match_cpu(struct ZSTD_DCtx_s *dctx);
int boot_zstd_dctx_uses_bmi2(const struct ZSTD_DCtx_s *dctx);
#ifdef __cplusplus
}
#endif
