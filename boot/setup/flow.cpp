// The small steps of the setup's main sequence: header copy, old command
// line protocol, heap, and the short BIOS queries.
#include "boot.h"

extern "C" {

struct boot_params boot_params __aligned(16);
char *setup_heap_cursor = SETUP_IMAGE_END;
char *setup_heap_limit = SETUP_IMAGE_END;

void bios_register_block_init(struct bios_register_block *reg)
{
	memset(reg, 0, sizeof(*reg));
	reg->eflags |= X86_EFLAGS_CF;
	reg->ds = hw_ds();
	reg->es = hw_ds();
	reg->fs = hw_fs();
	reg->gs = hw_gs();
}

void setup_copy_header(void)
{
	/* The header as it lies in the setup segment, with the loader's fields. */
	set_fs(hw_ds());
	far_copy_in(&boot_params.hdr, 0x1f1, sizeof(boot_params.hdr));
}

void setup_old_cmdline(void)
{
	struct setup_header *hdr = &boot_params.hdr;

	set_fs(hw_ds());
	if (hdr->cmd_line_ptr || rdfs16(0x20) != 0xa33f)
		return;
	u16 off = rdfs16(0x22);
	u32 seg = off < hdr->setup_move_size ? hw_ds() : 0x9000;
	/* Into the copy: every later lookup reads boot_params.hdr. */
	hdr->cmd_line_ptr = (seg << 4) + off;
}

void setup_heap_init(void)
{
	if (boot_params.hdr.loadflags & CAN_USE_HEAP) {
		/* 32-bit signed: heap_end_ptr + 0x200 may be exactly 0x10000. */
		s32 heap_end = (s32)boot_params.hdr.heap_end_ptr + 0x200;
		s32 stack_end = (s32)setup_stack_pointer() - SETUP_STACK_SIZE;
		if (heap_end > stack_end)
			heap_end = stack_end;
		setup_heap_limit = SEG_PTR(heap_end);
	} else {
		puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
	}
}

void setup_announce_long_mode(void)
{
	struct bios_register_block ireg;

	bios_register_block_init(&ireg);
	ireg.ax = 0xec00;
	ireg.bx = 2; /* long mode only */
	bios_intcall(0x15, &ireg, nullptr);
}

void setup_keyboard_init(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ah = 0x02; /* shift state */
	bios_intcall(0x16, &ireg, &oreg);
	boot_params.kbd_status = oreg.al;

	ireg.ax = 0x0305; /* typematic: shortest delay, fastest repeat (BX = 0) */
	bios_intcall(0x16, &ireg, nullptr);
}

void setup_query_ist(void)
{
	struct bios_register_block ireg, oreg;

	if (cpu_identity.level < 6)
		return;
	bios_register_block_init(&ireg);
	ireg.ax = 0xe980;
	ireg.edx = 0x47534943; /* "ISGC" */
	bios_intcall(0x15, &ireg, &oreg);
	/* Stored whatever the carry flag says. */
	boot_params.ist_info.signature = oreg.eax;
	boot_params.ist_info.command = oreg.ebx;
	boot_params.ist_info.event = oreg.ecx;
	boot_params.ist_info.perf_level = oreg.edx;
}

} /* extern "C" */
