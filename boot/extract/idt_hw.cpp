// Privileged instructions behind the exception set-up.
#include <boot/idt.h>

extern "C" {
u64 idt_read_cr2(void)
{
  u64 v;
  asm volatile("movq %%cr2, %0" : "=r"(v));
  return v;
}

void idt_load(const struct desc_ptr *desc)
{
  asm volatile("lidt %0" : : "m"(*desc) : "memory");
}
}
