/* zstd decides on its BMI2 code paths from the BMI1 and BMI2 bits alone but
 * compiles them for LZCNT as well.  Without LZCNT its encoding runs as BSR
 * and counts from the other end, so the frame decodes wrong; a processor (or
 * a hypervisor's model) with BMI2 but without LZCNT keeps to the generic
 * paths. */
#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include "zstd_decompress_internal.h"
#include "boot_zstd_config.h"

#include <cpuid.h>

static int cpu_has_lzcnt(void)
{
	unsigned a, b, c, d;
	if (!__get_cpuid(0x80000001, &a, &b, &c, &d))
		return 0;
	return (c >> 5) & 1;
}

void boot_zstd_match_cpu(ZSTD_DCtx *dctx)
{
#if DYNAMIC_BMI2
	if (dctx->bmi2 && !cpu_has_lzcnt())
		dctx->bmi2 = 0;
#else
	(void)dctx;
	(void)cpu_has_lzcnt;
#endif
}

int boot_zstd_dctx_uses_bmi2(const ZSTD_DCtx *dctx)
{
	return ZSTD_DCtx_get_bmi2(dctx);
}
