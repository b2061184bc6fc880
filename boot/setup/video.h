// Video mode selection of the setup and its three card drivers.
#pragma once

#include "boot.h"

#define VIDEO_MODE_NORMAL 0xffff
#define VIDEO_MODE_EXTENDED 0xfffe
#define VIDEO_MODE_ASK 0xfffd
#define VIDEO_MODE_KEEP 0x0f04
#define VIDEO_MODE_RECALC 0x8000
#define VIDEO_MODE_SCAN 0x1ccb7 /* "scan" folded by the menu's input rule */

/* The VGA driver's special text modes. */
#define VIDEO_80x25 0x0f00
#define VIDEO_8POINT 0x0f01
#define VIDEO_80x43 0x0f02
#define VIDEO_80x28 0x0f03
#define VIDEO_80x30 0x0f05
#define VIDEO_80x34 0x0f06
#define VIDEO_80x60 0x0f07

#define VIDEO_FIRST_BIOS 0x0100
#define VIDEO_FIRST_VESA 0x0200

extern "C" {

struct video_mode_entry {
	u16 id;    /* 0 when the entry has none */
	u16 width; /* cells for text modes, pixels for graphics modes */
	u16 height;
	u16 depth; /* bits per pixel, 0 for text */
};

struct video_card_driver {
	const char *name;
	int (*switch_mode)(struct video_mode_entry *entry);
	int (*probe_modes)(void);
	struct video_mode_entry *modes;
	s32 mode_count;
	s32 scan_only;
	u16 extra_first;
	u16 extra_count;
};

#define VIDEO_DRIVER_COUNT 3
extern struct video_card_driver video_drivers[VIDEO_DRIVER_COUNT];

struct screen_backup {
	s32 cols, rows;
	s32 cursor_x, cursor_y;
	u16 *cells;
};
extern struct screen_backup screen_backup;
extern u16 text_screen_segment;
extern int video_is_graphic;
extern int video_restore_needed;
extern int forced_cols, forced_rows;
extern int video_adapter_kind; /* 0 CGA/MDA/HGC, 1 EGA, 2 VGA */
extern u8 drivers_probed[2];

/* Selection (video.cpp) */
void video_probe_drivers(int scan_only);
int video_apply_mode(u16 number);
bool video_mode_known(u16 id);
void video_store_mode_params(void);
void video_store_cursor(void);
void video_save_screen(void);
void video_restore_screen(void);
void video_recalc_vertical(void);
u32 video_mode_menu(void);
void video_list_modes(void);
u32 video_read_selection(void);

/* Keyboard and clock */
bool kbd_key_waiting(void);
u8 kbd_read_key(void);
void kbd_drain(void);
u8 rtc_read_seconds(void);
u8 kbd_read_key_timeout(void);

/* Drivers */
int vga_probe_adapter(void);
int vga_switch_mode(struct video_mode_entry *entry);
int vesa_probe_modes(void);
int vesa_switch_mode(struct video_mode_entry *entry);
void vesa_read_edid(void);
int bios_probe_text_modes(void);
int bios_switch_mode(u8 mode);
int bios_driver_switch(struct video_mode_entry *entry);
u16 vga_crtc_base(void);
u8 read_indexed_register(u16 port, u8 index);
void write_indexed_register(u8 value, u16 port, u8 index);

struct vbe_info_block {
	u32 signature; /* "VESA" */
	u16 version;
	u32 oem_string;
	u32 capabilities;
	u32 video_mode_ptr; /* offset low, segment high */
	u16 total_memory;   /* 64 KiB units */
	u8 _rest[256 - 0x14];
} __packed;

struct vbe_mode_info {
	u16 attributes;
	u8 win_a, win_b;
	u16 granularity, win_size, seg_a, seg_b;
	u32 win_func;
	u16 bytes_per_line;
	u16 x_res, y_res;
	u8 x_char, y_char, planes, bpp, banks, memory_model, bank_size, image_pages, _res0;
	u8 masks[8]; /* red, green, blue, reserved: size then position */
	u8 direct_color_info;
	u32 phys_base;
	u8 _rest[256 - 0x2c];
} __packed;

/* The mode block directly behind the controller block: a BIOS that writes
   512 bytes of controller data clobbers only mode data that is fetched
   again before use. */
struct vbe_buffers {
	struct vbe_info_block info;
	struct vbe_mode_info mode;
};
static_assert(sizeof(struct vbe_info_block) == 256 && sizeof(struct vbe_mode_info) == 256, "VBE blocks");
extern struct vbe_buffers vbe_buffers;

} /* extern "C" */
