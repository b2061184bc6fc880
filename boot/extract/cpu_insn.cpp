// The privileged and flag-probing instructions behind the CPU record.
#include <boot/cpu.h>

extern "C" {
void cpuid_query(u32 leaf, u32 subleaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
  u32 a, b, c, d;
  asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
  *eax = a;
  *ebx = b;
  *ecx = c;
  *edx = d;
}

bool eflag_can_toggle(u32 mask)
{
  u64 saved, first, second;
  asm volatile("pushfq\n\t"
               "popq %0\n\t"
               "movq %0, %1\n\t"
               "xorq %3, %1\n\t"
               "pushq %1\n\t"
               "popfq\n\t"
               "pushfq\n\t"
               "popq %2\n\t"
               "pushq %0\n\t"
               "popfq"
               : "=&r"(saved), "=&r"(first), "=&r"(second)
               : "r"((u64)mask)
               : "cc", "memory");
  // first = saved ^ mask is what was written; compare what was read before
  // the write with what was read after it.
  return ((saved ^ second) & mask) != 0;
}

void cpu_fpu_init_words(u16 *status, u16 *control)
{
  u64 cr0;
  asm volatile("movq %%cr0, %0" : "=r"(cr0));
  if (cr0 & (4 | 8)) {
    cr0 &= ~(u64)(4 | 8);
    asm volatile("movq %0, %%cr0" : : "r"(cr0) : "memory");
  }
  asm volatile("fninit\n\t"
               "fnstsw %0\n\t"
               "fnstcw %1"
               : "+m"(*status), "+m"(*control)
               :
               : "memory");
}
}
