// The descriptor-table load of the paging switch, kept apart so the switch
// logic is host-testable.
#include <boot/efi.h>

extern "C" void efi_load_gdt(u64 base, u16 limit)
{
	// The operand is built here at run time: no absolute address in data.
	struct __attribute__((packed)) {
		u16 limit;
		u64 base;
	} desc = { limit, base };
	asm volatile("lgdt %0" : : "m"(desc) : "memory");
}
