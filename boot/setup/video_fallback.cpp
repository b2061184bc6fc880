// Video without mode selection: keep the current mode and record what the
// kernel proper needs of it.  Weak, so a full mode selection replaces it.
#include "boot.h"

extern "C" {

static u8 fallback_adapter_kind; /* 0 CGA/MDA/HGC, 1 EGA, 2 VGA */

static void fallback_probe_adapter(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ax = 0x1200;
	ireg.bl = 0x10;
	bios_intcall(0x10, &ireg, &oreg);
	boot_params.screen_info.orig_video_ega_bx = oreg.bx;
	if (oreg.bl == 0x10)
		return; /* no EGA/VGA answer */

	ireg.ax = 0x1a00;
	bios_intcall(0x10, &ireg, &oreg);
	if (oreg.al == 0x1a) {
		fallback_adapter_kind = 2;
		boot_params.screen_info.orig_video_isVGA = VIDEO_KIND_VGA_TEXT;
	} else {
		fallback_adapter_kind = 1;
	}
}

static void fallback_store_cursor(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ah = 0x03;
	bios_intcall(0x10, &ireg, &oreg);
	boot_params.screen_info.orig_x = oreg.dl;
	boot_params.screen_info.orig_y = oreg.dh;
	if ((oreg.ch & 0x20) || ((oreg.ch & 0x1f) > (oreg.cl & 0x1f)))
		boot_params.screen_info.flags |= 1; /* no cursor */
}

static void fallback_store_mode_params(void)
{
	struct bios_register_block ireg, oreg;
	u16 cols;
	u8 rows;

	fallback_store_cursor();

	bios_register_block_init(&ireg);
	ireg.ah = 0x0f;
	bios_intcall(0x10, &ireg, &oreg);
	boot_params.screen_info.orig_video_mode = oreg.al & 0x7f;
	boot_params.screen_info.orig_video_page = oreg.bh;

	set_fs(0);
	boot_params.screen_info.orig_video_points = rdfs16(0x485);
	cols = rdfs16(0x44a);
	rows = fallback_adapter_kind ? rdfs8(0x484) + 1 : 25;
	boot_params.screen_info.orig_video_cols = cols;
	boot_params.screen_info.orig_video_lines = rows;
}

__weak void setup_set_video(void)
{
	fallback_probe_adapter();
	fallback_store_mode_params();
}

} /* extern "C" */
