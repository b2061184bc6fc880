// Memory detection through the BIOS: E820, then E801, then 88h.
#include "boot.h"

#define SMAP 0x534d4150 /* "SMAP" */

extern "C" {

struct boot_e820_entry e820_scratch_entry;

static void detect_memory_e820(void)
{
	int count = 0;
	struct bios_register_block ireg, oreg;
	struct boot_e820_entry *desc = boot_params.e820_table;

	bios_register_block_init(&ireg);
	ireg.ax = 0xe820;
	ireg.cx = sizeof(e820_scratch_entry);
	ireg.edx = SMAP;
	ireg.di = (u16)SEG_OFF(&e820_scratch_entry);

	do {
		bios_intcall(0x15, &ireg, &oreg);
		ireg.ebx = oreg.ebx; /* continuation, copied before the carry test */

		if (oreg.eflags & X86_EFLAGS_CF)
			break;

		/* A BIOS that loses the signature in mid-list is not trusted. */
		if (oreg.eax != SMAP) {
			count = 0;
			break;
		}

		memcpy(desc++, &e820_scratch_entry, sizeof(e820_scratch_entry));
		count++;
	} while (ireg.ebx && count < E820_MAX_ENTRIES_ZEROPAGE);

	boot_params.e820_entries = count;
}

static void detect_memory_e801(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ax = 0xe801;
	bios_intcall(0x15, &ireg, &oreg);

	if (oreg.eflags & X86_EFLAGS_CF)
		return;

	if (oreg.cx || oreg.dx) {
		oreg.ax = oreg.cx;
		oreg.bx = oreg.dx;
	}

	if (oreg.ax > 15 * 1024) {
		return; /* bogus */
	} else if (oreg.ax == 15 * 1024) {
		boot_params.alt_mem_k = ((u32)oreg.bx << 6) + oreg.ax;
	} else {
		/* A memory hole below 16 MiB hides whatever lies above it. */
		boot_params.alt_mem_k = oreg.ax;
	}
}

static void detect_memory_88(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ah = 0x88;
	bios_intcall(0x15, &ireg, &oreg);

	boot_params.screen_info.ext_mem_k = oreg.ax;
}

void setup_detect_memory(void)
{
	detect_memory_e820();
	detect_memory_e801();
	detect_memory_88();
}

} /* extern "C" */
