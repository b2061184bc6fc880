// Video mode selection: the requested number, the menu, the mode search
// over the card drivers, and the text screen saved across the switch.
#include "video.h"

extern "C" {

// Turns the requested video mode number into a mode switch through a table of three drivers,
// searched in order. setup_set_video saves the text screen, probes the drivers, then tries the
// number and goes to the menu after each failure. The VESA and BIOS drivers build their mode lists
// on the setup heap, and switches report back through video_is_graphic, video_restore_needed and
// the forced sizes. The screen has to be saved before any switch, since the restore lays the old
// text out in the new size.
struct video_card_driver video_drivers[VIDEO_DRIVER_COUNT] = {
	/* name and list are the adapter class's, set by the probe */
	{ "VGA", vga_switch_mode, vga_probe_adapter, nullptr, 0, 0, 0, 0 },
	{ "VESA", vesa_switch_mode, vesa_probe_modes, nullptr, 0, 0, VIDEO_FIRST_VESA, 0x200 },
	{ "BIOS", bios_driver_switch, bios_probe_text_modes, nullptr, 0, 1, VIDEO_FIRST_BIOS, 0x80 },
};

struct screen_backup screen_backup;
u16 text_screen_segment;
int video_is_graphic;
int video_restore_needed;
int forced_cols, forced_rows;
int video_adapter_kind;
u8 drivers_probed[2];

#define for_each_driver(d) for (struct video_card_driver *d = video_drivers; d < video_drivers + VIDEO_DRIVER_COUNT; d++)

/* ---- keyboard and clock ---- */

bool kbd_key_waiting(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ah = 0x01;
	bios_intcall(0x16, &ireg, &oreg);
	return !(oreg.eflags & X86_EFLAGS_ZF);
}

u8 kbd_read_key(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	bios_intcall(0x16, &ireg, &oreg); /* AH = 0 */
	return oreg.al;
}

void kbd_drain(void)
{
	while (kbd_key_waiting())
		kbd_read_key();
}

u8 rtc_read_seconds(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ah = 0x02;
	bios_intcall(0x1a, &ireg, &oreg);
	return oreg.dh; /* BCD */
}

u8 kbd_read_key_timeout(void)
{
	u8 t = rtc_read_seconds();
	int countdown = 30;

	// Counts changes of the seconds value, so the BCD needs no conversion. The first change may
	// come at once, which makes the full wait 29 to 30 seconds.
	for (;;) {
		if (kbd_key_waiting())
			return kbd_read_key();
		u8 now = rtc_read_seconds();
		if (now != t) {
			if (--countdown == 0)
				return 0;
			t = now;
		}
	}
}

/* ---- screen parameters ---- */

void video_store_cursor(void)
{
	struct bios_register_block ireg, oreg;

	bios_register_block_init(&ireg);
	ireg.ah = 0x03; /* page 0 */
	bios_intcall(0x10, &ireg, &oreg);
	boot_params.screen_info.orig_x = oreg.dl;
	boot_params.screen_info.orig_y = oreg.dh;
	if ((oreg.ch & 0x20) || (oreg.ch & 0x1f) > (oreg.cl & 0x1f))
		boot_params.screen_info.flags |= 1; /* no cursor */
}

void video_store_mode_params(void)
{
	struct bios_register_block ireg, oreg;
	struct screen_info *si = &boot_params.screen_info;
	u16 cols;
	u8 rows;

	video_store_cursor();

	bios_register_block_init(&ireg);
	ireg.ah = 0x0f;
	bios_intcall(0x10, &ireg, &oreg);
	si->orig_video_mode = oreg.al & 0x7f;
	si->orig_video_page = oreg.bh;

	text_screen_segment = si->orig_video_mode == 7 ? 0xb000 : 0xb800;

	set_fs(0);
	si->orig_video_points = rdfs16(0x485);
	cols = rdfs16(0x44a);
	// The byte at 0x484 holds the row count minus one, 24 for 25 rows, and is read only once the
	// probe has found an EGA or VGA.
	rows = video_adapter_kind ? rdfs8(0x484) + 1 : 25;
	if (forced_cols)
		cols = forced_cols;
	if (forced_rows)
		rows = forced_rows;
	si->orig_video_cols = cols;
	si->orig_video_lines = rows;
}

void video_save_screen(void)
{
	struct screen_info *si = &boot_params.screen_info;

	if (!video_is_graphic)
		video_store_mode_params();

	screen_backup.cols = si->orig_video_cols;
	screen_backup.rows = si->orig_video_lines;
	screen_backup.cursor_x = si->orig_x;
	screen_backup.cursor_y = si->orig_y;

	s32 cells = screen_backup.cols * screen_backup.rows;
	// An 80x25 screen is 2000 cells, so 4000 bytes plus 512 spare ones must be free. On a return
	// here cells stays null, which makes video_restore_screen do nothing.
	if (setup_heap_free() < cells * 2 + 512)
		return; /* not enough room: the text is not kept */

	screen_backup.cells = SETUP_GET_HEAP(u16, cells);
	set_fs(text_screen_segment);
	far_copy_in(screen_backup.cells, 0, cells * 2);
}

static u32 pad_cells(u32 dst, int n)
{
	static const u16 blank = 0x0720;

	while (n-- > 0) {
		far_copy_out(dst, &blank, 2);
		dst += 2;
	}
	return dst;
}

void video_restore_screen(void)
{
	struct screen_info *si = &boot_params.screen_info;
	const u16 *src = screen_backup.cells;
	int xs = si->orig_video_cols, ys = si->orig_video_lines;
	u32 dst = 0;

	if (video_is_graphic || !src)
		return;

	set_fs(text_screen_segment);
	for (int y = 0; y < ys; y++) {
		if (y < screen_backup.rows) {
			int n = screen_backup.cols < xs ? screen_backup.cols : xs;
			far_copy_out(dst, src, n * 2);
			src += screen_backup.cols;
			dst += n * 2;
			// Going from 80 to 132 columns copies 80 cells and blanks 52. Going narrower makes the
			// count negative and pads nothing, while src has still moved on by the whole saved
			// row.
			dst = pad_cells(dst, xs - screen_backup.cols);
		} else {
			dst = pad_cells(dst, xs);
		}
	}

	int x = screen_backup.cursor_x, cy = screen_backup.cursor_y;
	if (x >= xs)
		x = xs - 1;
	if (cy >= ys)
		cy = ys - 1;

	struct bios_register_block ireg;
	bios_register_block_init(&ireg);
	ireg.ah = 0x02; /* BH = 0 */
	ireg.dh = cy;
	ireg.dl = x;
	bios_intcall(0x10, &ireg, nullptr);

	video_store_cursor();
}

/* ---- drivers and the mode search ---- */

void video_probe_drivers(int scan_only)
{
	if (drivers_probed[scan_only])
		return;
	// Never reset, so a repeated scan request neither probes again nor takes more heap.
	drivers_probed[scan_only] = 1;

	for_each_driver(d) if (d->scan_only == scan_only)
		d->mode_count = d->probe_modes ? d->probe_modes() : 0;
}

bool video_mode_known(u16 id)
{
	for_each_driver(d) for (int i = 0; i < d->mode_count; i++) if (d->modes[i].id == id) return true;
	return false;
}

void video_recalc_vertical(void)
{
	u16 crtc = vga_crtc_base();
	u8 font, ov;
	int rows;
	u16 lines;

	set_fs(0);
	font = rdfs8(0x485);
	rows = forced_rows ? forced_rows : rdfs8(0x484) + 1;
	lines = rows * font - 1;

	// Bit 7 of register 0x11 write-protects CRTC registers 0 to 7, so it is cleared before the
	// overflow register 7 is changed.
	write_indexed_register(read_indexed_register(crtc, 0x11) & 0x7f, crtc, 0x11);
	write_indexed_register(lines, crtc, 0x12);
	// Bits 8 and 9 of the display end live in bits 1 and 6 of the overflow register. For 25 rows
	// of 16 lines the value is 399 (0x18f): 0x8f goes to register 0x12 and overflow bit 1 is set.
	ov = read_indexed_register(crtc, 0x07) & 0xbd;
	ov |= (lines >> 7) & 0x02;
	ov |= (lines >> 3) & 0x40;
	write_indexed_register(ov, crtc, 0x07);
}

static int video_search_and_switch(u16 n)
{
	int position = 0;

	for_each_driver(d)
	{
		for (int i = 0; i < d->mode_count; i++) {
			struct video_mode_entry *e = &d->modes[i];
			bool visible = e->width || e->height;

			// A number can be a menu position, a mode id or a packed size, where 80x25 is 0x1950.
			// The first match decides, even when its switch fails.
			if ((visible && position == n) || e->id == n ||
			    (e->height << 8) + e->width == n) {
				int err = d->switch_mode(e);
				if (!err)
					boot_params.hdr.vid_mode = e->id;
				return err;
			}
			if (visible)
				position++;
		}
	}

	for_each_driver(d)
	{
		if (n >= d->extra_first && n < d->extra_first + d->extra_count) {
			// A number in a driver's extra range works without a listed entry. The zero sizes mean
			// that a VESA text mode chosen this way forces no columns or rows.
			struct video_mode_entry tmp = { n, 0, 0, 0 };
			int err = d->switch_mode(&tmp);
			if (!err)
				boot_params.hdr.vid_mode = n;
			return err;
		}
	}
	return -1;
}

int video_apply_mode(u16 number)
{
	int err;

	if (number == VIDEO_MODE_KEEP)
		return 0;
	// Both aliases have bit 15 set, so they are replaced before the recalculation bit is tested:
	// 0xffff becomes 0x0f00 and asks for no recalculation.
	if (number == VIDEO_MODE_NORMAL)
		number = VIDEO_80x25;
	else if (number == VIDEO_MODE_EXTENDED)
		number = VIDEO_8POINT;

	err = video_search_and_switch(number & ~VIDEO_MODE_RECALC);
	if (err)
		return err;
	if (number & VIDEO_MODE_RECALC)
		video_recalc_vertical();
	return 0;
}

/* ---- the menu ---- */

void video_list_modes(void)
{
	int total = 0, per_line, column = 0;
	char label = '0';
	char res[16];

	for_each_driver(d)
		total += d->mode_count;
	per_line = total > 19 ? 3 : 1;

	for (int i = 0; i < per_line; i++)
		puts("Mode: Resolution:  Type: ");
	putchar('\n');

	for_each_driver(d)
	{
		for (int i = 0; i < d->mode_count; i++) {
			struct video_mode_entry *e = &d->modes[i];

			if (!e->width || !e->height)
				continue;
			u16 id = e->id ? e->id : (u16)((e->height << 8) + e->width);
			if (e->depth)
				sprintf(res, "%dx%d", e->height, e->depth);
			else
				sprintf(res, "%d", e->height);
			printf("%c %03X %4dx%-7s %-6s", label, id, e->width, res, d->name);
			if (++column == per_line) {
				putchar('\n');
				column = 0;
			}
			// Labels follow the way video_read_selection decodes one character: position 10 is a,
			// position 35 is z. Later modes get a blank and are picked by their hex number.
			if (label == '9')
				label = 'a';
			else if (label == 'z' || label == ' ')
				label = ' ';
			else
				label++;
		}
	}
	if (column)
		putchar('\n');
}

u32 video_read_selection(void)
{
	char entry[4];
	int len = 0;
	u32 value = 0;

	for (;;) {
		u8 key = kbd_read_key();
		if (key == '\r')
			break;
		if (key == '\b') {
			if (len) {
				puts("\b \b");
				len--;
			}
		} else if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
			   (key >= 'a' && key <= 'z')) {
			if (len < 4) {
				entry[len++] = key;
				putchar(key);
			}
		}
	}
	putchar('\n');

	if (!len)
		return VIDEO_MODE_KEEP;

	for (int i = 0; i < len; i++) {
		char c = entry[i];
		value <<= 4;
		// Letters past f keep counting and carry into the digits above. The word scan gives 28,
		// 12, 10 and 23, which fold to 0x1ccb7; that needs more than 16 bits, hence the u32
		// result.
		value += setup_isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
	}
	return value;
}

u32 video_mode_menu(void)
{
	puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
	// Keys typed before the prompt must not answer it.
	kbd_drain();

	for (;;) {
		u8 key = kbd_read_key_timeout();
		if (key == ' ' || key == 0)
			return VIDEO_MODE_KEEP;
		if (key == '\r')
			break;
		putchar('\a');
	}

	for (;;) {
		video_list_modes();
		puts("Enter a video mode or \"scan\" to scan for additional modes: ");
		u32 sel = video_read_selection();
		if (sel != VIDEO_MODE_SCAN)
			return sel;
		video_probe_drivers(1);
	}
}

void setup_set_video(void)
{
	u16 number = boot_params.hdr.vid_mode;

	setup_heap_cursor = SETUP_IMAGE_END;

	video_save_screen();
	video_probe_drivers(0);

	for (;;) {
		if (number == VIDEO_MODE_ASK)
			number = video_mode_menu();
		if (!video_apply_mode(number))
			break;
		printf("Undefined video mode number: %x\n", number);
		number = VIDEO_MODE_ASK;
	}
	boot_params.hdr.vid_mode = number;

	vesa_read_edid();
	// The new size must be stored before the restore, which clips and pads the saved text to it.
	if (!video_is_graphic)
		video_store_mode_params();
	if (video_restore_needed)
		video_restore_screen();
}

} /* extern "C" */
