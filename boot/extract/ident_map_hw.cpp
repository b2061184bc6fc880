// Privileged instructions behind the identity-map code.
#include <boot/ident_map.h>

extern "C" {
u64 ident_read_cr3(void)
{
  u64 v;
  asm volatile("movq %%cr3, %0" : "=r"(v));
  return v;
}

void ident_write_cr3(u64 value)
{
  asm volatile("movq %0, %%cr3" : : "r"(value) : "memory");
}

void ident_flush_page_cache(u64 page)
{
  // The fence orders earlier stores before the flushes. Stepping by 64 touches one address per
  // cache line, so a 4 KiB page takes 64 flushes.
  asm volatile("mfence" : : : "memory");
  for (u64 a = page; a < page + PAGE_SIZE_4K; a += 64)
    asm volatile("clflush (%0)" : : "r"(a) : "memory");
}

u64 ident_probe_read(u64 address)
{
  return *(volatile u64 *)(uintptr_t)address;
}
}
