// Early exception handling of the 64-bit boot stage: page faults, NMIs and
// the #VC exception of SEV-ES guests.
#pragma once

#include <arch/x86/desc.h>
#include <arch/x86/regs.h>
#include <boot/types.h>

#define BOOT_GATE_BITS 0x8f00 // present, DPL 0, 64-bit trap gate, no IST
#define BOOT_GATE_SELECTOR 0x10

extern "C" {

struct gate_struct {
	u16 offset_low;
	u16 segment;
	u16 bits;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __packed;

static_assert(sizeof(struct gate_struct) == 16);
static_assert(sizeof(struct desc_ptr) == 10);

extern struct gate_struct boot_stage_idt[BOOT_IDT_ENTRIES];
extern struct desc_ptr boot_stage_idt_desc;
extern u32 spurious_nmi_count;

void write_boot_idt_gate(int vector, u64 handler);
void install_early_vc_idt(void);
void install_boot_idt(void);
void teardown_exception_handling(void);
void stub_catch_exceptions(void);
void stub_release_exceptions(void);

void count_spurious_nmi(struct pt_regs *regs, u64 error_code);

// Entry stubs (idt_handlers.S): addresses for the gates only.
void page_fault_entry_stub(void);
void nmi_entry_stub(void);
void vc_stage1_entry_stub(void);
void vc_stage2_entry_stub(void);
// 32 stubs of UNEXPECTED_STUB_SIZE bytes, one per vector, into
// handle_unexpected_exception; and the two stage-1 stand-ins.
#define UNEXPECTED_STUB_SIZE 16
void unexpected_exception_stubs(void);
void precopy_exception_stop(void);
// Its message, written to the first serial port without the consoles.
void precopy_exception_report(void);
void precopy_nmi_return(void);
}
