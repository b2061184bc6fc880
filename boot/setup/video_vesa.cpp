// VESA BIOS extension modes and the monitor's EDID block.
#include "video.h"

extern "C" {

// Lists the VESA modes the setup can use, switches to one of them and fetches the monitor's EDID
// block. The steps share one static vbe_buffers: the probe fills the controller half, which the
// switch and the EDID read consult later, while each vbe_get_mode_info call overwrites the mode
// half. So the probe has to run first, and mode data holds only until the next query.
struct vbe_buffers vbe_buffers;

#define VBE_OK 0x004f

static bool vbe_text_mode(u16 attr)
{
	// Bits 0 and 2 set and bit 4 clear: supported, with BIOS text output, and not a graphics mode.
	return (attr & 0x15) == 0x05;
}
static bool vbe_lfb_mode(u16 attr) { return (attr & 0x99) == 0x99; }

/* 4F01 into the zeroed mode block; true when the controller answered. */
static bool vbe_get_mode_info(u16 mode)
{
	struct bios_register_block ireg, oreg;

	memset(&vbe_buffers.mode, 0, sizeof(vbe_buffers.mode));
	bios_register_block_init(&ireg);
	ireg.ax = 0x4f01;
	ireg.cx = mode;
	ireg.di = (u16)SEG_OFF(&vbe_buffers.mode);
	bios_intcall(0x10, &ireg, &oreg);
	return oreg.ax == VBE_OK;
}

int vesa_probe_modes(void)
{
	struct bios_register_block ireg, oreg;
	struct vbe_info_block *vi = &vbe_buffers.info;
	struct vbe_mode_info *mi = &vbe_buffers.mode;
	int count = 0;

	video_drivers[1].modes = (struct video_mode_entry *)setup_heap_alloc(0, 2);

	/* No "VBE2" in the buffer: the controller returns the 256-byte form. */
	bios_register_block_init(&ireg);
	ireg.ax = 0x4f00;
	ireg.di = (u16)SEG_OFF(vi);
	bios_intcall(0x10, &ireg, &oreg);
	if (oreg.ax != VBE_OK || vi->signature != 0x41534556 || vi->version < 0x0102)
		return 0;

	u16 seg = vi->video_mode_ptr >> 16;
	u32 off = vi->video_mode_ptr & 0xffff;
	for (;; off += 2) {
		// Loaded again each round, so the list read does not depend on the BIOS call in between
		// leaving FS alone.
		set_fs(seg);
		u16 mode = rdfs16(off);
		if (mode == 0xffff)
			break;
		if (setup_heap_free() < (s32)sizeof(struct video_mode_entry))
			break;
		// Ids are 0x200 plus the mode and the driver's range holds 0x200 numbers, so mode 0x103
		// becomes 0x303 and 0x1ff is the last that fits.
		if (mode > 0x1ff)
			continue;
		if (!vbe_get_mode_info(mode))
			continue;

		u16 depth;
		if (vbe_text_mode(mi->attributes))
			depth = 0;
		else if (vbe_lfb_mode(mi->attributes) && (mi->memory_model == 4 || mi->memory_model == 6) &&
			 mi->planes == 1)
			depth = mi->bpp;
		else
			continue;

		struct video_mode_entry *e = SETUP_GET_HEAP(struct video_mode_entry, 1);
		e->id = VIDEO_FIRST_VESA + mode;
		e->width = mi->x_res;
		e->height = mi->y_res;
		e->depth = depth;
		count++;
	}
	return count;
}

int vesa_switch_mode(struct video_mode_entry *entry)
{
	struct bios_register_block ireg, oreg;
	struct vbe_mode_info *mi = &vbe_buffers.mode;
	struct screen_info *si = &boot_params.screen_info;
	u16 mode = entry->id - VIDEO_FIRST_VESA;
	int graphic;

	if (!vbe_get_mode_info(mode))
		return -1;
	if (vbe_text_mode(mi->attributes)) {
		graphic = 0;
	} else if (vbe_lfb_mode(mi->attributes)) {
		graphic = 1;
		mode |= 0x4000; /* linear frame buffer */
	} else {
		return -1;
	}

	bios_register_block_init(&ireg);
	ireg.ax = 0x4f02;
	ireg.bx = mode;
	bios_intcall(0x10, &ireg, &oreg);
	if (oreg.ax != VBE_OK)
		return -1;

	// Set only after the BIOS accepted the mode, so a failed switch leaves the shared state as it
	// was for the next try.
	video_is_graphic = graphic;
	if (!graphic) {
		forced_cols = entry->width;
		forced_rows = entry->height;
		video_restore_needed = 1;
		return 0;
	}

	si->orig_video_isVGA = VIDEO_TYPE_VLFB;
	si->vesa_attributes = mi->attributes;
	si->lfb_linelength = mi->bytes_per_line;
	si->lfb_width = mi->x_res;
	si->lfb_height = mi->y_res;
	si->lfb_depth = mi->bpp;
	si->pages = mi->image_pages;
	si->lfb_base = mi->phys_base;
	// Copies the size and position pairs in one go, so the eight fields from red_size on must keep
	// the order of masks.
	memcpy(&si->red_size, mi->masks, 8);
	si->lfb_size = vbe_buffers.info.total_memory;

	if (mi->bpp <= 8) {
		/* Palette modes: the DAC width for every colour. */
		u8 dac = 6;
		// Capability bit 0 means the DAC width can be switched. The width returned in BH is what
		// counts, not the 8 asked for.
		if (vbe_buffers.info.capabilities & 1) {
			bios_register_block_init(&ireg);
			ireg.ax = 0x4f08;
			ireg.bh = 8;
			bios_intcall(0x10, &ireg, &oreg);
			if (oreg.ax == VBE_OK)
				dac = oreg.bh;
		}
		si->red_size = si->green_size = si->blue_size = si->rsvd_size = dac;
		si->red_pos = si->green_pos = si->blue_pos = si->rsvd_pos = 0;
	}

	bios_register_block_init(&ireg);
	ireg.ax = 0x4f0a; /* protected-mode interface, BX = 0 */
	bios_intcall(0x10, &ireg, &oreg);
	if (oreg.ax == VBE_OK) {
		si->vesapm_seg = oreg.es;
		si->vesapm_off = oreg.di;
	}
	return 0;
}

void vesa_read_edid(void)
{
	struct bios_register_block ireg, oreg;

	// Filled before the early returns, so a block that is never read holds this pattern.
	memset(boot_params.edid_info, 0x13, sizeof(boot_params.edid_info));
	if (vbe_buffers.info.version < 0x0200)
		return;

	bios_register_block_init(&ireg);
	ireg.ax = 0x4f15; /* DDC capabilities, BX = 0, ES:DI = 0:0 */
	ireg.es = 0;
	bios_intcall(0x10, &ireg, &oreg);
	if (oreg.ax != VBE_OK)
		return;

	bios_register_block_init(&ireg);
	ireg.ax = 0x4f15;
	ireg.bx = 1; /* read EDID: controller 0, block 0 (CX = DX = 0) */
	ireg.di = (u16)SEG_OFF(boot_params.edid_info);
	bios_intcall(0x10, &ireg, &oreg);
}

} /* extern "C" */
