// 5-level paging support read from CPUID itself: the paging switch runs
// before the image has copied itself and the UEFI stub before the CPU record
// is filled, so neither may use cpu_has_feature().
#include <arch/x86/cpuid.h>
#include <boot/cpu.h>

#define CPUID_7_0_ECX_LA57 (1u << 16)

extern "C" bool cpu_has_la57(void)
{
	u32 eax, ebx, ecx, edx;

	cpuid_count(0, 0, &eax, &ebx, &ecx, &edx);
	if (eax < 7)
		return false;
	cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
	return ecx & CPUID_7_0_ECX_LA57;
}
