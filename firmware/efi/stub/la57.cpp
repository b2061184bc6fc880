// 4/5-level paging under firmware: the boot stage's toggle trampoline is
// copied below 4 GiB while allocation is still possible, and run after the
// exit from boot services, right before the jump to the kernel proper.
#include <arch/x86/cr.h>
#include <arch/x86/desc.h>
#include <boot/efi.h>
#include <boot/cpu.h>
#include <boot/ident_map.h>
#include <boot/pgtable_switch.h>
#include <boot/string.h>

#define PAGE_SIZE 0x1000ull

extern "C" {

u64 la57_trampoline_copy;

// Accessed bits preset: the CPU never writes to this read-only table.
__attribute__((aligned(16))) static const u64 la57_switch_gdt[3] = {
	0,
	0x00cf9b000000ffffull, // CODE32_SELECTOR
	0x00af9b000000ffffull, // CODE64_SELECTOR
};

efi_status_t efi_setup_5level_paging(void)
{
	if (!firmware_is_64bit || !cpu_has_la57())
		return EFI_SUCCESS;

	u64 area = 0;
	efi_status_t status = allocate_pages_below(TRAMPOLINE_AREA_SIZE, &area, 0xffffffffull);
	if (status != EFI_SUCCESS)
		return status;
	stub_undo_pages(area, TRAMPOLINE_AREA_SIZE);

	u8 *code = (u8 *)(uintptr_t)area;
	u16 fixup;
	__builtin_memcpy(&fixup, la57_toggle_trampoline + LA57_TRAMPOLINE_FIXUP_FIELD, sizeof(fixup));
	u8 len = (u8)LA57_TRAMPOLINE_CODE_SIZE; // the code ends where the field begins
	memcpy(code, la57_toggle_trampoline, len);
	la57_trampoline_copy = area;
	memset(code + len, 0x90, PAGE_SIZE - len);

	u32 target;
	__builtin_memcpy(&target, code + fixup, sizeof(target));
	target += (u32)area;
	__builtin_memcpy(code + fixup, &target, sizeof(target));

	protect_kernel_text_range(area, PAGE_SIZE);
	return EFI_SUCCESS;
}

void switch_paging_levels(void)
{
	bool want5 = !stub_no5lvl;
	bool have5 = read_cr4() & X86_CR4_LA57;
	if (want5 == have5 || !la57_trampoline_copy)
		return;

	u64 *page2 = (u64 *)(uintptr_t)(la57_trampoline_copy + PAGE_SIZE);
	u64 root = (u64)(uintptr_t)page2;
	// CR3 and table entries carry flag, PCID, no-execute and ignored bits
	// around the address; only the address bits name the next table.
	u64 cr3_table = read_cr3() & PGSWITCH_ADDR_MASK;

	if (want5) {
		memset(page2, 0, PAGE_SIZE);
		page2[0] = cr3_table | PGSWITCH_TABLE_FLAGS;
	} else {
		u64 phys_mask = PGSWITCH_ADDR_MASK & ~memory_encryption_mask;
		const u64 *top = (const u64 *)(uintptr_t)(cr3_table & phys_mask);
		u64 first4 = top[0] & PGSWITCH_ADDR_MASK;
		if ((first4 & phys_mask) > 0xffffffffull)
			memcpy(page2, (const void *)(uintptr_t)(first4 & phys_mask), PAGE_SIZE);
		else
			root = first4;
	}

	// The operand is built here at run time: no absolute address in data.
	struct desc_ptr gdt = { sizeof(la57_switch_gdt) - 1, (x86_reg)(uintptr_t)la57_switch_gdt };
	lgdt(&gdt);
	pgswitch_call_trampoline(la57_trampoline_copy, root);
}

} /* extern "C" */
