// Enhanced disk drive information and master boot record signatures.
#include "boot.h"

#define EDD_FIRST_DRIVE 0x80
#define EDD_LAST_DRIVE 0x8f
#define EDD_EXT_PARAMS_LEN 0x4a
#define EDD_MBR_SIG_OFFSET 0x1b8
#define EDD_BOOT_SIG_OFFSET 0x1fe

extern "C" {

/* The sector buffer lies on the (unreserved) heap, linearly aligned to the
   sector size, and must end at or below hdr.heap_end_ptr. */
static char *edd_sector_buffer(u32 sector_size)
{
	if (!(boot_params.hdr.loadflags & CAN_USE_HEAP))
		return nullptr;

	u32 seg_base = (u32)hw_ds() << 4;
	u32 start = SEG_OFF(SETUP_IMAGE_END);
	u32 linear = seg_base + start;
	u32 aligned = (linear + sector_size - 1) / sector_size * sector_size;
	s32 buf = (s32)(aligned - seg_base);

	if (buf + (s32)sector_size > (s32)boot_params.hdr.heap_end_ptr)
		return nullptr;
	return SEG_PTR(buf);
}

static void read_mbr_sig(u8 devno, const struct edd_info *ei)
{
	struct bios_register_block ireg, oreg;
	u32 sector_size = ei->params.bytes_per_sector;

	if (!sector_size)
		sector_size = 512;

	char *buf = edd_sector_buffer(sector_size);
	if (!buf)
		return;

	memset(buf, 0, sector_size);

	bios_register_block_init(&ireg);
	ireg.ax = 0x0201; /* read one sector */
	ireg.cx = 0x0001; /* cylinder 0, sector 1 */
	ireg.dh = 0;      /* head 0 */
	ireg.dl = devno;
	ireg.bx = (u16)SEG_OFF(buf);
	bios_intcall(0x13, &ireg, &oreg);

	if (oreg.eflags & X86_EFLAGS_CF)
		return;

	u32 sig;
	u16 boot_sig;
	memcpy(&sig, buf + EDD_MBR_SIG_OFFSET, 4);
	memcpy(&boot_sig, buf + EDD_BOOT_SIG_OFFSET, 2);
	/* The slot is always the drive's own, D - 0x80. */
	boot_params.edd_mbr_sig_buffer[devno - EDD_FIRST_DRIVE] = sig;
	if (boot_sig == 0xaa55)
		boot_params.edd_mbr_sig_buf_entries = devno - EDD_FIRST_DRIVE + 1;
}

static int get_edd_info(u8 devno, struct edd_info *ei)
{
	struct bios_register_block ireg, oreg;

	memset(ei, 0, sizeof(*ei));

	bios_register_block_init(&ireg);
	ireg.ah = 0x41;
	ireg.bx = 0x55aa;
	ireg.dl = devno;
	bios_intcall(0x13, &ireg, &oreg);

	if ((oreg.eflags & X86_EFLAGS_CF) || oreg.bx != 0xaa55)
		return -1; /* no extended BIOS */

	ei->device = devno;
	ei->version = oreg.ah;
	ei->interface_support = oreg.cx;

	/* Extended drive parameters, kept as the BIOS leaves them. */
	ei->params.length = EDD_EXT_PARAMS_LEN;
	ireg.ah = 0x48;
	ireg.si = (u16)SEG_OFF(&ei->params);
	bios_intcall(0x13, &ireg, &oreg);

	/* Legacy geometry. */
	ireg.ah = 0x08;
	ireg.es = 0;
	ireg.di = 0;
	bios_intcall(0x13, &ireg, &oreg);

	if (!(oreg.eflags & X86_EFLAGS_CF)) {
		ei->legacy_max_cylinder = oreg.ch + ((oreg.cl & 0xc0) << 2);
		ei->legacy_max_head = oreg.dh;
		ei->legacy_sectors_per_track = oreg.cl & 0x3f;
	}
	return 0;
}

void setup_query_edd(void)
{
	char eddarg[8];
	bool do_mbr = true;
	bool be_quiet;
	struct edd_info ei;

	if (boot_params.hdr.cmd_line_ptr >= 0x100000)
		return;

	if (cmdline_get_option("edd", eddarg, sizeof(eddarg)) > 0) {
		if (!strcmp(eddarg, "skipmbr") || !strcmp(eddarg, "skip"))
			do_mbr = false;
		else if (strcmp(eddarg, "on"))
			return; /* "off" or anything else */
	} else {
		return; /* probing only on request */
	}

	be_quiet = cmdline_has_option("quiet");

	if (!be_quiet)
		printf("Probing EDD (edd=off to disable)... ");

	for (int devno = EDD_FIRST_DRIVE; devno <= EDD_LAST_DRIVE; devno++) {
		/* Built in a local first: its params also give the sector size. */
		if (!get_edd_info(devno, &ei) && boot_params.eddbuf_entries < EDD_MAX_ENTRIES)
			memcpy(&boot_params.eddbuf[boot_params.eddbuf_entries++], &ei, sizeof(ei));

		if (do_mbr)
			read_mbr_sig(devno, &ei);
	}

	if (!be_quiet)
		printf("ok\n");
}

} /* extern "C" */
