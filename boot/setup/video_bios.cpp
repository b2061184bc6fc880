// Further text modes found by trying BIOS mode numbers (on a scan request).
#include "video.h"

extern "C" {

int bios_switch_mode(u8 mode)
{
	struct bios_register_block ireg, oreg;
	u8 orig = boot_params.screen_info.orig_video_mode;

	bios_register_block_init(&ireg);
	ireg.al = mode; /* AH = 0: set mode */
	bios_intcall(0x10, &ireg, nullptr);
	ireg.ah = 0x0f;
	bios_intcall(0x10, &ireg, &oreg);
	video_restore_needed = 1;

	u8 now = oreg.al & 0x7f;
	if (now == mode)
		return 0;
	/* Never left in a mode nobody asked for. */
	if (now != orig) {
		ireg.ax = orig;
		bios_intcall(0x10, &ireg, nullptr);
	}
	return -1;
}

int bios_driver_switch(struct video_mode_entry *entry)
{
	return bios_switch_mode(entry->id & 0xff);
}

int bios_probe_text_modes(void)
{
	u8 kept = boot_params.screen_info.orig_video_mode;
	int count = 0;

	if (video_adapter_kind != 1 && video_adapter_kind != 2)
		return 0;

	u16 crtc = vga_crtc_base();
	video_drivers[2].modes = (struct video_mode_entry *)setup_heap_alloc(0, 2);

	for (int n = 0x14; n < 0x80; n++) {
		if (setup_heap_free() < (s32)sizeof(struct video_mode_entry))
			break;
		if (video_mode_known(VIDEO_FIRST_BIOS + n))
			continue;
		if (bios_switch_mode(n))
			continue;

		/* Graphics modes and modes with a displaced cursor are not text. */
		out_byte(0x10, 0x3c0);
		if (in_byte(0x3c1) & 1)
			continue;
		if (read_indexed_register(0x3ce, 0x06) & 1)
			continue;
		if (read_indexed_register(crtc, 0x0f))
			continue;

		struct video_mode_entry *e = SETUP_GET_HEAP(struct video_mode_entry, 1);
		set_fs(0);
		e->id = VIDEO_FIRST_BIOS + n;
		e->width = rdfs16(0x44a);
		e->height = rdfs8(0x484) + 1;
		e->depth = 0;
		count++;
	}

	bios_switch_mode(kept);
	return count;
}

} /* extern "C" */
