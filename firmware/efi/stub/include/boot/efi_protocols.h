// Protocol GUIDs, layouts and helpers of the stub's graphics, TPM, PCI and
// memory-protection steps (UEFI, TCG and platform-initialisation standards).
#pragma once

#include <boot/efi.h>

#define EFI_UGA_DRAW_PROTOCOL_GUID \
	EFI_GUID(0x982c298b, 0xf4fa, 0x41cb, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39)
#define EFI_PCI_IO_PROTOCOL_GUID \
	EFI_GUID(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a)
#define EFI_CONSOLE_OUT_DEVICE_GUID \
	EFI_GUID(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define EFI_TCG2_PROTOCOL_GUID \
	EFI_GUID(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f)
#define EFI_CC_MEASUREMENT_PROTOCOL_GUID \
	EFI_GUID(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b)
#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID \
	EFI_GUID(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25)
#define EFI_CC_FINAL_EVENTS_TABLE_GUID \
	EFI_GUID(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46)
#define TPM_EVENT_LOG_TABLE_GUID \
	EFI_GUID(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa)

#ifndef EFI_TIMEOUT
#define EFI_TIMEOUT EFI_ERR(18)
#endif

/* More boot services method numbers. */
enum {
	EFI_BS_CREATE_EVENT = 7,
	EFI_BS_SET_TIMER = 8,
	EFI_BS_WAIT_FOR_EVENT = 9,
	EFI_BS_CLOSE_EVENT = 11,
	EFI_BS_DISCONNECT_CONTROLLER = 31,
};
/* DXE services method numbers (behind the table header). */
enum {
	EFI_DXE_GET_MEMORY_SPACE_DESCRIPTOR = 4,
	EFI_DXE_SET_MEMORY_SPACE_ATTRIBUTES = 5
};

#define EFI_EVT_TIMER 0x80000000u
#define EFI_TIMER_RELATIVE 2u
#define EFI_MEMORY_WB 0x8ull
#define EFI_GCD_MEMORY_TYPE_SYSTEM 2u

/* Graphics output protocol members and its Mode record. */
enum {
	EFI_GOP_QUERY_MODE = 0,
	EFI_GOP_SET_MODE = 1,
	EFI_GOP_MODE = 3
};
#define EFI_GOP_MODE_MAX_MODE (efi_field{ 0, 0 }) /* UINT32 */
#define EFI_GOP_MODE_MODE (efi_field{ 4, 4 })     /* UINT32 */
#define EFI_GOP_MODE_INFO (efi_field{ 8, 8 })
#define EFI_GOP_MODE_FB_BASE (efi_field{ 24, 16 }) /* UINT64 */

enum {
	PixelRedGreenBlueReserved8BitPerColor = 0,
	PixelBlueGreenRedReserved8BitPerColor = 1,
	PixelBitMask = 2,
	PixelBltOnly = 3,
};

/* EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same in both layouts. */
struct efi_pixel_bitmask {
	u32 red_mask;
	u32 green_mask;
	u32 blue_mask;
	u32 reserved_mask;
};
struct efi_gop_mode_info {
	u32 version;
	u32 horizontal_resolution;
	u32 vertical_resolution;
	u32 pixel_format;
	efi_pixel_bitmask pixel_information;
	u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_gop_mode_info) == 36);

/* Simple text input: ReadKeyStroke and the WaitForKey event. */
enum {
	EFI_CONIN_READ_KEY_STROKE = 1,
	EFI_CONIN_WAIT_FOR_KEY = 2
};
struct efi_input_key {
	u16 scan_code;
	u16 unicode_char;
};

/* UGA draw protocol, PCI I/O protocol members. */
enum {
	EFI_UGA_GET_MODE = 0
};
enum {
	EFI_PCI_IO_PCI_READ = 6,
	EFI_PCI_IO_PCI_WRITE = 7,
	EFI_PCI_IO_GET_LOCATION = 14
};
#define EFI_PCI_IO_ROM_SIZE (efi_field{ 144, 72 }) /* UINT64 */
#define EFI_PCI_IO_ROM_IMAGE (efi_field{ 152, 80 })
#define EFI_PCI_IO_WIDTH_UINT16 1u

/* TCG2 and confidential-computing measurement protocols. */
enum {
	EFI_TCG_GET_EVENT_LOG = 1,
	EFI_TCG_HASH_LOG_EXTEND_EVENT = 2,
	EFI_CC_MAP_PCR_TO_MR_INDEX = 3
};
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 1u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 2u

/* Memory attribute protocol. */
enum {
	EFI_MEMATTR_SET = 1,
	EFI_MEMATTR_CLEAR = 2
};

extern "C" {

/* Graphics. */
struct graphics_cmdline_option_t {
	u32 option; /* 0 none, 1 mode number, 2 resolution, 3 auto, 4 list */
	u32 mode;   /* mode number, or width */
	u32 height;
	s32 format; /* -1 any, 0 rgb, 1 bgr */
	u8 depth;
};
enum {
	EFI_CMDLINE_NONE = 0,
	EFI_CMDLINE_MODE_NUM,
	EFI_CMDLINE_RES,
	EFI_CMDLINE_AUTO,
	EFI_CMDLINE_LIST
};
extern graphics_cmdline_option_t graphics_cmdline_option;

u8 pixel_bits_per_pixel(u32 format, const efi_pixel_bitmask *masks);
void mask_to_bitfield(u32 mask, u8 *pos, u8 *size);
bool prefix_length_match(const char *s, const char *prefix);
efi_status_t wait_for_key_timeout(u64 microseconds, efi_input_key *key);

/* TPM event log. */
struct ostri_efi_tpm_eventlog {
	u32 size;
	u32 final_events_preboot_size;
	u8 version;
	u8 log[];
} __attribute__((packed));
s32 event_log_entry_size(const void *entry, const void *first);

} /* extern "C" */
