// The processor features the system tests and requires, as one table for
// the 16-bit setup, the 64-bit boot stage and the 32-bit verify_cpu (plain
// definitions, so that the assembler takes the same values).
#pragma once

#define CPU_FLAG_WORDS 22

// Feature numbers: word * 32 + bit of cpu_identity.flag_words.
#define X86_FEATURE_FPU 0
#define X86_FEATURE_TSC 4
#define X86_FEATURE_MSR 5
#define X86_FEATURE_PAE 6
#define X86_FEATURE_CX8 8
#define X86_FEATURE_CMOV 15
#define X86_FEATURE_FXSR 24
#define X86_FEATURE_SSE 25
#define X86_FEATURE_SSE2 26
#define X86_FEATURE_LM 61
#define X86_FEATURE_NOPL 116
#define X86_FEATURE_RDRAND 158

// Flag words that the load fills, by the CPUID register they hold.
#define CPU_WORD_1_EDX 0
#define CPU_WORD_80000001_EDX 1
#define CPU_WORD_1_ECX 4
#define CPU_WORD_80000001_ECX 6
#define CPU_WORD_7_0_ECX 16

#ifdef __ASSEMBLER__
#define CPU_FEATURE_BIT(nr) (1 << ((nr) % 32))
#else
#define CPU_FEATURE_BIT(nr) (1u << ((nr) % 32))
#endif

// What the kernel proper needs: these bits of leaf 1 EDX and long mode.
#define CPU_REQUIRED_1_EDX                                                       \
	(CPU_FEATURE_BIT(X86_FEATURE_FPU) | CPU_FEATURE_BIT(X86_FEATURE_MSR) |   \
	 CPU_FEATURE_BIT(X86_FEATURE_PAE) | CPU_FEATURE_BIT(X86_FEATURE_CX8) |   \
	 CPU_FEATURE_BIT(X86_FEATURE_CMOV) | CPU_FEATURE_BIT(X86_FEATURE_FXSR) | \
	 CPU_FEATURE_BIT(X86_FEATURE_SSE) | CPU_FEATURE_BIT(X86_FEATURE_SSE2))
#define CPU_REQUIRED_80000001_EDX CPU_FEATURE_BIT(X86_FEATURE_LM)
// Firmware may have switched these off on AMD processors (HWCR bit 15).
#define CPU_SSE_BITS (CPU_FEATURE_BIT(X86_FEATURE_SSE) | CPU_FEATURE_BIT(X86_FEATURE_SSE2))

#define X86_EFLAGS_AC 0x40000  // alignment check: a 486 or later
#define X86_EFLAGS_ID 0x200000 // CPUID present

#define MSR_IA32_MISC_ENABLE 0x1a0
#define MSR_AMD_HWCR 0xc0010015

// The names the setup prints for missing features, ascending by number;
// every required bit has one.
#define CPU_FEATURE_NAMES(X)        \
	X(X86_FEATURE_FPU, "fpu")   \
	X(X86_FEATURE_MSR, "msr")   \
	X(X86_FEATURE_PAE, "pae")   \
	X(X86_FEATURE_CX8, "cx8")   \
	X(X86_FEATURE_CMOV, "cmov") \
	X(X86_FEATURE_FXSR, "fxsr") \
	X(X86_FEATURE_SSE, "sse")   \
	X(X86_FEATURE_SSE2, "sse2") \
	X(X86_FEATURE_LM, "lm")     \
	X(X86_FEATURE_NOPL, "nopl")
