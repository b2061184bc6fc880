// Main sequence of the real-mode setup and the switch to protected mode.
// Setup-only: the port instructions, the halt loop and the descriptor
// table loads live here, away from the host-tested logic.
#include <arch/x86/desc.h>
#include <arch/x86/halt.h>
#include <arch/x86/io.h>

#include "boot.h"

extern "C" {

struct setup_port_ops setup_port_ops;

u8 port_in_byte(u16 port) { return inb(port); }
void port_out_byte(u8 v, u16 port) { outb(v, port); }
void port_out_word(u16 v, u16 port) { outw(v, port); }

void port80_delay(void)
{
	out_byte(0, 0x80);
}

void setup_port_ops_init(void)
{
	setup_port_ops.in_byte = port_in_byte;
	setup_port_ops.out_byte = port_out_byte;
	setup_port_ops.out_word = port_out_word;
}

u32 setup_stack_pointer(void)
{
	return read_esp() & 0xffff;
}

void setup_die(void)
{
	halt_forever();
}

/* null, null, flat code 0x10, flat data 0x18, TSS 0x20 (base 0x1000) */
static const u64 setup_gdt[5] __aligned(16) = {
	0,
	0,
	0x00cf9b000000ffffull,
	0x00cf93000000ffffull,
	0x0000890010000067ull,
};
static const struct desc_ptr setup_null_idt = { 0, 0 };

void setup_go_protected(void)
{
	static struct desc_ptr gdt;

	if (boot_params.hdr.realmode_swtch) {
		/* The loader's hook masks interrupts and NMI itself. */
		setup_call_realmode_hook(boot_params.hdr.realmode_swtch);
	} else {
		irq_disable();
		out_byte(0x80, 0x70); /* NMI off */
		port80_delay();
	}

	if (enable_a20_line()) {
		puts("A20 gate not responding, unable to boot...\n");
		setup_die();
	}

	/* Reset the coprocessor. */
	out_byte(0, 0xf0);
	port80_delay();
	out_byte(0, 0xf1);
	port80_delay();

	/* Mask both interrupt controllers, all but the cascade line. */
	out_byte(0xff, 0xa1);
	port80_delay();
	out_byte(0xfb, 0x21);
	port80_delay();

	lidt(&setup_null_idt);
	gdt.size = sizeof(setup_gdt) - 1;
	gdt.address = (u32)(size_t)&setup_gdt + ((u32)hw_ds() << 4);
	lgdt(&gdt);

	setup_enter_protected_mode(boot_params.hdr.code32_start,
				   (u32)(size_t)&boot_params + ((u32)hw_ds() << 4));
}

void setup_main(void)
{
	setup_port_ops_init();
	setup_copy_header();
	setup_old_cmdline();
	setup_console_init();

	if (cmdline_has_option("debug"))
		puts("early console in setup code\n");

	setup_heap_init();

	if (setup_validate_cpu()) {
		puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
		setup_die();
	}

	setup_announce_long_mode();
	setup_detect_memory();
	setup_keyboard_init();
	setup_query_ist();
	setup_query_edd();
	setup_set_video();
	setup_go_protected();
}

} /* extern "C" */
