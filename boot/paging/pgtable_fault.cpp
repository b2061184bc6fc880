// Page faults of the relocated boot stage: an access outside the identity
// map gets its 2 MiB block mapped and is retried; anything a new mapping
// cannot cure is reported and stops the boot.
#include <arch/x86/cr.h>
#include <arch/x86/halt.h>
#include <boot/bootparam.h>
#include <boot/console.h>
#include <arch/x86/regs.h>
#include <boot/ident_map.h>
#include <boot/pgtable_switch.h>

extern "C" {
extern char _head[];

// A fault before boot_stage_main brought the consoles up (or on the UEFI
// path, which never does) still reaches a serial port named on the
// command line; the text screen is left alone, it may not be one.
static void console_for_report(void)
{
	if (serial_port_base || (screen_rows && screen_cols) || !current_boot_params)
		return;
	if (!port_access_ops.in_byte) {
		port_access_ops.in_byte = port_in_byte;
		port_access_ops.out_byte = port_out_byte;
		port_access_ops.out_word = port_out_word;
	}
	early_console_setup();
}

static __noreturn void report_and_stop(u64 error_code, u64 address, u64 ip)
{
	console_write_string("\nError Code: ");
	console_write_hex(error_code);
	console_write_string("\nCR2: 0x");
	console_write_hex(address);
	console_write_string("\nRIP relative to _head: 0x");
	console_write_hex(ip - (u64)(uintptr_t)_head);
	console_write_string("\n");
	boot_fatal_error("Stopping.\n");
}

void report_page_fault_and_stop(const char *message, u64 error_code, u64 address, u64 ip)
{
	console_for_report();
	console_write_string(message);
	report_and_stop(error_code, address, ip);
}

// Mnemonics by vector; a table of arrays, not of pointers (the boot stage
// has no relocations to fix pointers up).
static const char exception_names[BOOT_IDT_ENTRIES][5] = {
	"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "#CSO", "#TS",
	"#NP", "#SS", "#GP", "#PF", "#15", "#MF", "#AC", "#MC", "#XM", "#VE", "#CP",
	"#22", "#23", "#24", "#25", "#26", "#27", "#HV", "#VC", "#SX", "#31"
};
static u8 reporting_exception;

void handle_unexpected_exception(struct pt_regs *regs, u64 vector)
{
	// A fault while reporting one would only repeat: stop quietly instead.
	if (reporting_exception) {
		irq_disable();
		halt_forever();
	}
	reporting_exception = 1;
	console_for_report();
	console_write_string("Unexpected exception ");
	console_write_string(exception_names[vector % BOOT_IDT_ENTRIES]);
	console_write_string(" (vector ");
	console_write_decimal(vector);
	console_write_string(") at RIP 0x");
	console_write_hex(regs->ip);
	console_write_string(":");
	report_and_stop(regs->orig_ax, read_cr2(), regs->ip);
}

// True when the live tables are the boot stage's own and the address is
// still unmapped in them: only then can adding a mapping end the fault.
static bool fault_is_resolvable(u64 address)
{
	int level;
	if (!ident_map_top)
		return false;
	if ((read_cr3() & physical_address_mask & ~0xfffull) != (u64)(uintptr_t)ident_map_top)
		return false;
	return !ident_map_lookup(ident_map_top, address, &level);
}

void handle_boot_page_fault(struct pt_regs *regs, u64 error_code)
{
	u64 address = read_cr2();
	bool ghcb_fault = ident_map_guest.addr_in_ghcb_page && ident_map_guest.addr_in_ghcb_page(address);
	u64 block = address & ~(PMD_SIZE - 1);
	int level;

	if (error_code & PF_ERROR_UNRESOLVABLE)
		report_page_fault_and_stop("Unexpected page-fault:", error_code, address, regs->ip);
	if (ghcb_fault)
		report_page_fault_and_stop("Page-fault on GHCB page:", error_code, address, regs->ip);
	// A fault on an address the live tables already map, or under tables
	// that are not ours, would come back on every retry.
	if (!fault_is_resolvable(address))
		report_page_fault_and_stop("Unexpected page-fault:", error_code, address, regs->ip);

	if (kernel_ident_mapping_init(&ident_map_info, ident_map_top, block, block + PMD_SIZE))
		boot_fatal_error("Error: kernel_ident_mapping_init() failed\n");
	// Existing entries are never replaced: a split block whose 4 KiB entry is
	// absent stays unmapped.
	if (!ident_map_lookup(ident_map_top, address, &level))
		report_page_fault_and_stop("Unexpected page-fault:", error_code, address, regs->ip);
}
}
