// The boot stage's IDT: stage 1 (only #VC) right after the 64-bit entry,
// stage 2 (#PF, NMI, #VC in SEV-ES guests) in the relocated copy, and an
// empty table before the kernel proper starts.
#include <arch/x86/processor.h>
#include <boot/console.h>
#include <boot/idt.h>
#include <boot/ident_map.h>
#include <boot/serial_options.h>
#include <boot/sev.h>
#include <boot/string.h>

extern "C" {
// Initialised data: the self-copy carries what stage 1 wrote.
__section(".data.boot_stage_idt") __aligned(16) struct gate_struct boot_stage_idt[BOOT_IDT_ENTRIES];
__section(".data.boot_stage_idt_desc") struct desc_ptr boot_stage_idt_desc = {
	BOOT_IDT_ENTRIES * sizeof(struct gate_struct) - 1, 0
};
u32 spurious_nmi_count;

static void write_gate(int vector, u64 handler, u16 selector)
{
	struct gate_struct g;
	memset(&g, 0, sizeof(g));
	g.offset_low = (u16)handler;
	g.segment = selector;
	g.bits = BOOT_GATE_BITS;
	g.offset_middle = (u16)(handler >> 16);
	g.offset_high = (u32)(handler >> 32);
	g.reserved = 0;
	memcpy(&boot_stage_idt[vector], &g, sizeof(g));
}

// boot_fatal_error's form, on the first legacy port whatever the options.
void precopy_exception_report(void)
{
	serial_write_unconfigured(EARLYPRINTK_DEFAULT_PORT,
				  "\n\nException before the boot stage was set up\n\n -- System halted");
}

void write_boot_idt_gate(int vector, u64 handler)
{
	write_gate(vector, handler, BOOT_GATE_SELECTOR);
}

// Vectors the boot stage does not expect still get a gate: without one the
// processor escalates to a triple fault and resets without a word.
static void gate_all_vectors(u64 stub, u64 stride)
{
	for (int v = 0; v < BOOT_IDT_ENTRIES; v++)
		write_boot_idt_gate(v, stub + (u64)v * stride);
}

void install_early_vc_idt(void)
{
	boot_stage_idt_desc.address = (u64)(uintptr_t)boot_stage_idt;
	gate_all_vectors((u64)(uintptr_t)precopy_exception_stop, 0);
	write_boot_idt_gate(X86_TRAP_NMI, (u64)(uintptr_t)precopy_nmi_return);
	write_boot_idt_gate(X86_TRAP_VC, (u64)(uintptr_t)vc_stage1_entry_stub);
	lidt(&boot_stage_idt_desc);
}

void install_boot_idt(void)
{
	boot_stage_idt_desc.address = (u64)(uintptr_t)boot_stage_idt;
	gate_all_vectors((u64)(uintptr_t)unexpected_exception_stubs, UNEXPECTED_STUB_SIZE);
	write_boot_idt_gate(X86_TRAP_PF, (u64)(uintptr_t)page_fault_entry_stub);
	write_boot_idt_gate(X86_TRAP_NMI, (u64)(uintptr_t)nmi_entry_stub);
	if (cached_sev_status & 2)
		write_boot_idt_gate(X86_TRAP_VC, (u64)(uintptr_t)vc_stage2_entry_stub);
	else
		memset(&boot_stage_idt[X86_TRAP_VC], 0, sizeof(boot_stage_idt[X86_TRAP_VC]));
	lidt(&boot_stage_idt_desc);
}

// Under the UEFI stub, between the exit from boot services and the jump to
// the kernel proper, faults are reported the boot stage's way.  #VE and #VC
// are services in confidential guests, not faults: the firmware keeps
// them.  Its code selector stays in use, and its table comes back for the
// jump, so the kernel proper starts as it did before.
static struct desc_ptr firmware_idt_desc;

void stub_catch_exceptions(void)
{
	u16 cs = read_cs();
	store_idt(&firmware_idt_desc);
	u64 stubs = (u64)(uintptr_t)unexpected_exception_stubs;
	for (int v = 0; v < BOOT_IDT_ENTRIES; v++)
		write_gate(v, stubs + (u64)v * UNEXPECTED_STUB_SIZE, cs);
	write_gate(X86_TRAP_NMI, (u64)(uintptr_t)nmi_entry_stub, cs);
	const struct gate_struct *fw = (const struct gate_struct *)(uintptr_t)firmware_idt_desc.address;
	static const u8 kept[] = { X86_TRAP_VE, X86_TRAP_VC };
	for (u8 v : kept)
		if ((u32)(v + 1) * sizeof(struct gate_struct) - 1 <= firmware_idt_desc.size)
			memcpy(&boot_stage_idt[v], &fw[v], sizeof(struct gate_struct));
	boot_stage_idt_desc.size = BOOT_IDT_ENTRIES * sizeof(struct gate_struct) - 1;
	boot_stage_idt_desc.address = (u64)(uintptr_t)boot_stage_idt;
	lidt(&boot_stage_idt_desc);
}

void stub_release_exceptions(void)
{
	lidt(&firmware_idt_desc);
}

void teardown_exception_handling(void)
{
	ghcb_teardown();
	boot_stage_idt_desc.size = 0;
	boot_stage_idt_desc.address = 0;
	lidt(&boot_stage_idt_desc);
}

void count_spurious_nmi(struct pt_regs *regs, u64 error_code)
{
	(void)regs;
	(void)error_code;
	spurious_nmi_count++;
}
}
