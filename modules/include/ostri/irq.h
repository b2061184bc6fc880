// Interrupt lines, the interrupt flag and port I/O as module code sees
// them.  The paravirtualised interrupt-flag operations in `pv_ops` follow
// the callee-saved convention: they change only %rax.
#pragma once
#include <ostri/types.h>

#define X86_EFLAGS_IF 0x200ul

struct pv_irq_ops {
	unsigned long (*save_fl)(void);
	void (*restore_fl)(unsigned long flags);
	void (*irq_disable)(void);
	void (*irq_enable)(void);
};

struct paravirt_patch_template {
	pv_irq_ops irq;
};

#define PV_IRQ_SAVE_FL 0
#define PV_IRQ_RESTORE_FL 8
#define PV_IRQ_DISABLE 16
#define PV_IRQ_ENABLE 24

extern "C" {
extern paravirt_patch_template pv_ops;
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
void BUG_func(void);
}

// Alternatives: feature numbers (word * 32 + bit) and flags of the
// `alt_instr` records.  The host always has X86_FEATURE_ALWAYS and is not a
// paravirtualised guest.
#define X86_FEATURE_ALWAYS (3 * 32 + 21)
#define X86_FEATURE_PV_GUEST (8 * 32 + 16)
#define ALT_FLAG_NOT 0x1u
#define ALT_FLAG_DIRECT_CALL 0x2u
#define ALT_FT(feature, flags) (((flags) << 16) | (feature))

#ifdef OSTRI_MODULE
// An interrupt-flag change through pv_ops with two alternatives: a direct
// call in place of the indirect one (the replacement text is a call of
// BUG_func that must never run), and the native instruction where the host
// is not a paravirtualised guest.
#define __PV_IRQ_SITE(slot, native)                                                              \
	do {                                                                                     \
		register unsigned long __sp asm("rsp");                                          \
		asm volatile("661:\n\tcall *pv_ops+%c2(%%rip)\n662:\n"                           \
			     "\t.pushsection .altinstructions,\"a\"\n"                           \
			     "\t.long 661b - ., 6641f - .\n\t.long %c3\n"                        \
			     "\t.byte 662b - 661b, 6642f - 6641f\n"                              \
			     "\t.long 661b - ., 6651f - .\n\t.long %c4\n"                        \
			     "\t.byte 662b - 661b, 6652f - 6651f\n"                              \
			     "\t.popsection\n"                                                   \
			     "\t.pushsection .altinstr_replacement,\"ax\"\n"                     \
			     "6641:\n\tcall BUG_func\n6642:\n"                                   \
			     "6651:\n\t" native "\n6652:\n"                                      \
			     "\t.popsection"                                                     \
			     : "+r"(__sp), "=a"(__pv_dummy)                                      \
			     : "i"(slot), "i"(ALT_FT(X86_FEATURE_ALWAYS, ALT_FLAG_DIRECT_CALL)), \
			       "i"(ALT_FT(X86_FEATURE_PV_GUEST, ALT_FLAG_NOT))                   \
			     : "memory", "cc");                                                  \
	} while (0)

static inline void local_irq_disable(void)
{
	unsigned long __pv_dummy;
	__PV_IRQ_SITE(PV_IRQ_DISABLE, "cli");
	(void)__pv_dummy;
}

static inline void local_irq_enable(void)
{
	unsigned long __pv_dummy;
	__PV_IRQ_SITE(PV_IRQ_ENABLE, "sti");
	(void)__pv_dummy;
}

static inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %w1, %b0"
		     : "=a"(v)
		     : "Nd"(port));
	return v;
}
// clang-format off
static inline void outb(u8 v, u16 port) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
// clang-format on
static inline u16 inw(u16 port)
{
	u16 v;
	asm volatile("inw %w1, %w0"
		     : "=a"(v)
		     : "Nd"(port));
	return v;
}
// clang-format off
static inline void outw(u16 v, u16 port) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
// clang-format on
static inline u32 inl(u16 port)
{
	u32 v;
	asm volatile("inl %w1, %0"
		     : "=a"(v)
		     : "Nd"(port));
	return v;
}
// clang-format off
static inline void outl(u32 v, u16 port) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }
// clang-format on
#endif
