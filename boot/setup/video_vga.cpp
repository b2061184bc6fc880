// Standard text modes of CGA, EGA and VGA adapters.
#include "video.h"

extern "C" {

static const struct video_mode_entry cga_mode_list[] = {
	{ VIDEO_80x25, 80, 25, 0 },
};

static const struct video_mode_entry ega_mode_list[] = {
	{ VIDEO_80x25, 80, 25, 0 },
	{ VIDEO_8POINT, 80, 43, 0 },
};

static const struct video_mode_entry vga_mode_list[] = {
	{ VIDEO_80x25, 80, 25, 0 },
	{ VIDEO_8POINT, 80, 50, 0 },
	{ VIDEO_80x43, 80, 43, 0 },
	{ VIDEO_80x28, 80, 28, 0 },
	{ VIDEO_80x30, 80, 30, 0 },
	{ VIDEO_80x34, 80, 34, 0 },
	{ VIDEO_80x60, 80, 60, 0 },
};

struct adapter_class {
	const char *name;
	const struct video_mode_entry *modes;
	int count;
};

static const struct adapter_class adapter_classes[3] = {
	{ "CGA/MDA/HGC", cga_mode_list, 1 },
	{ "EGA", ega_mode_list, 2 },
	{ "VGA", vga_mode_list, 7 },
};

u8 read_indexed_register(u16 port, u8 index)
{
	out_byte(index, port);
	return in_byte(port + 1);
}

void write_indexed_register(u8 value, u16 port, u8 index)
{
	out_word(((u16)value << 8) | index, port);
}

u16 vga_crtc_base(void)
{
	return (in_byte(0x3cc) & 1) ? 0x3d4 : 0x3b4;
}

/* One INT 10h call with AX, BX and CX; the results are not needed. */
static void vga_bios(u16 ax, u16 bx, u16 cx)
{
	struct bios_register_block ireg;

	bios_register_block_init(&ireg);
	ireg.ax = ax;
	ireg.bx = bx;
	ireg.cx = cx;
	bios_intcall(0x10, &ireg, nullptr);
}

int vga_probe_adapter(void)
{
	struct bios_register_block ireg, oreg;
	int kind = 0;

	bios_register_block_init(&ireg);
	ireg.ax = 0x1200;
	ireg.bl = 0x10; /* EGA information */
	bios_intcall(0x10, &ireg, &oreg);
	boot_params.screen_info.orig_video_ega_bx = oreg.bx;

	if (oreg.bl != 0x10) {
		ireg.ax = 0x1a00; /* display combination */
		bios_intcall(0x10, &ireg, &oreg);
		if (oreg.al == 0x1a) {
			kind = 2;
			boot_params.screen_info.orig_video_isVGA = VIDEO_KIND_VGA_TEXT;
		} else {
			kind = 1;
		}
	}

	video_adapter_kind = kind;
	const struct adapter_class *c = &adapter_classes[kind];
	video_drivers[0].name = c->name;
	video_drivers[0].modes = (struct video_mode_entry *)c->modes;
	return c->count;
}

static void vga_load_8x8_font(void)
{
	vga_bios(0x1112, 0, 0);      /* 8x8 ROM font */
	vga_bios(0x1200, 0x20, 0);   /* alternate print-screen routine */
	vga_bios(0x1201, 0x34, 0);   /* cursor emulation off */
	vga_bios(0x0100, 0, 0x0607); /* cursor lines 6-7 */
}

static void vga_load_8x14_font(void)
{
	vga_bios(0x1111, 0, 0); /* 8x14 ROM font */
	vga_bios(0x1201, 0x34, 0);
	vga_bios(0x0100, 0, 0x0b0c); /* cursor lines 11-12 */
}

static void vga_set_480_lines(void)
{
	static const u8 crtc_480[][2] = {
		{ 0x11, 0x0c }, /* vertical sync end, write protection off */
		{ 0x06, 0x0b }, /* vertical total */
		{ 0x07, 0x3e }, /* overflow */
		{ 0x10, 0xea }, /* vertical sync start */
		{ 0x12, 0xdf }, /* vertical display end */
		{ 0x15, 0xe7 }, /* vertical blank start */
		{ 0x16, 0x04 }, /* vertical blank end */
	};
	u16 crtc = vga_crtc_base();

	for (const auto &r : crtc_480)
		write_indexed_register(r[1], crtc, r[0]);
	out_byte((in_byte(0x3cc) & 0x0d) | 0xe2, 0x3c2);
}

static void vga_program_display_end(int lines)
{
	u16 crtc = vga_crtc_base();

	/* The overflow bits are the same for 476 and 480 lines. */
	write_indexed_register(0x3e, crtc, 0x07);
	write_indexed_register((lines - 1) & 0xff, crtc, 0x12);
}

int vga_switch_mode(struct video_mode_entry *entry)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ah = 0x0f;
	bios_intcall(0x10, &ireg, &oreg);
	vga_bios(oreg.al == 7 ? 0x0007 : 0x0003, 0, 0);

	video_restore_needed = 1;
	forced_cols = entry->width;
	forced_rows = entry->height;

	switch (entry->id) {
	case VIDEO_8POINT:
		vga_load_8x8_font();
		break;
	case VIDEO_80x43:
		vga_bios(0x1201, 0x30, 0); /* 350 scan lines */
		vga_bios(0x0003, 0, 0);
		vga_load_8x8_font();
		break;
	case VIDEO_80x28:
		vga_load_8x14_font();
		break;
	case VIDEO_80x30:
		vga_set_480_lines();
		vga_program_display_end(480);
		break;
	case VIDEO_80x34:
		vga_set_480_lines();
		vga_load_8x14_font();
		vga_program_display_end(476);
		break;
	case VIDEO_80x60:
		vga_set_480_lines();
		vga_load_8x8_font();
		vga_program_display_end(480);
		break;
	}
	return 0;
}

} /* extern "C" */
