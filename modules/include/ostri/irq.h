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

#ifdef OSTRI_MODULE
static inline u8 inb(u16 port) {
  u8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline void outb(u8 v, u16 port) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
static inline u16 inw(u16 port) {
  u16 v;
  asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline void outw(u16 v, u16 port) { asm volatile("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
static inline u32 inl(u16 port) {
  u32 v;
  asm volatile("inl %w1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
static inline void outl(u32 v, u16 port) { asm volatile("outl %0, %w1" : : "a"(v), "Nd"(port)); }
#endif
