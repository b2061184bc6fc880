// The boot parameters page, the boot-protocol setup header, the memory-map
// entry and the setup_data records.  All layouts are packed little-endian and
// shared with the kernel proper and outside loaders, so every offset is pinned
// by a static_assert below.  Packed fields cannot bind to references: read and
// write them by value.
#pragma once

#include <boot/bootparam_offsets.h>
#include <boot/types.h>

#define SETUP_HEADER_MAGIC 0x53726448u /* "HdrS" */
#define BOOT_PROTOCOL_VERSION 0x020f
#define BOOT_FLAG_MAGIC 0xaa55

/* hdr.loadflags */
#define LOADED_HIGH (1u << 0)
#define KASLR_FLAG (1u << 1)
#define CAN_USE_HEAP (1u << 7)

/* hdr.xloadflags */
#define XLF_KERNEL_64 (1u << 0)
#define XLF_CAN_BE_LOADED_ABOVE_4G (1u << 1)
#define XLF_EFI_HANDOVER_32 (1u << 2)
#define XLF_EFI_HANDOVER_64 (1u << 3)
#define XLF_EFI_KEXEC (1u << 4)
#define XLF_5LEVEL (1u << 5)
#define XLF_UNACCEPTED_MEMORY (1u << 6)
#define XLF_MEM_ENCRYPTION (1u << 7)
#define XLF_IMAGE_BITS 0x7fu

/* efi_info.efi_loader_signature, as stored (little-endian ASCII) */
#define EFI64_LOADER_SIGNATURE 0x34364c45u /* "EL64" */
#define EFI32_LOADER_SIGNATURE 0x32334c45u /* "EL32" */

/* screen_info.orig_video_isVGA */
#define VIDEO_TYPE_VGAC 0x22
#define VIDEO_TYPE_VLFB 0x23
#define VIDEO_TYPE_EFI 0x70
#define VIDEO_KIND_VGA_TEXT 1
/* screen_info.capabilities */
#define VIDEO_CAPABILITY_64BIT_BASE (1u << 1)

/* setup_data types */
#define SETUP_TYPE_NONE 0u
#define SETUP_TYPE_E820_EXTENSION 1u
#define SETUP_TYPE_PCI_ROM 3u
#define SETUP_TYPE_EFI_TABLES 4u
#define SETUP_TYPE_APPLE_PROPERTIES 5u
#define SETUP_TYPE_CC_BLOB 7u
#define SETUP_TYPE_INDIRECT 0x80000000u
#define SETUP_TYPE_MAX_ACCEPTED 0x80000009u

// Six entries of 82 bytes are 0x1ec, which takes eddbuf from 0xd00 to 0xeec.
#define EDD_MAX_ENTRIES 6
// Sixteen u32 signatures take 0x40 bytes, from 0x290 up to the e820 table at 0x2d0.
#define EDD_MBR_SIG_MAX 16
#define BOOT_PARAMS_PRESERVE_COUNT 20

// The u32 base lets 0xefffffff fit and matches the width of boot_e820_entry.type. That field is a
// plain u32, so it can also hold values not listed here.
enum e820_type : u32 { /* C++ only: needs a fixed underlying type */
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,
	E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

// Sits at offset 0 of the page, so the offsets asserted for it below are page offsets too. Packing
// matters: capabilities at 0x36 and ext_lfb_base at 0x3a are not 4-byte aligned.
struct screen_info {
	u8 orig_x;
	u8 orig_y;
	u16 ext_mem_k;
	u16 orig_video_page;
	u8 orig_video_mode;
	u8 orig_video_cols;
	u8 flags;
	u8 unused2;
	u16 orig_video_ega_bx;
	u16 unused3;
	u8 orig_video_lines;
	u8 orig_video_isVGA;
	u16 orig_video_points;
	u16 lfb_width;
	u16 lfb_height;
	u16 lfb_depth;
	// Low 32 bits of the framebuffer address. ext_lfb_base holds the high 32 bits, which count
	// when VIDEO_CAPABILITY_64BIT_BASE is set in capabilities.
	u32 lfb_base;
	u32 lfb_size;
	u16 cl_magic;
	u16 cl_offset;
	u16 lfb_linelength;
	// Each colour channel is a width in bits and the position of its lowest bit: size 8 at
	// position 16 means the mask 0xff0000.
	u8 red_size;
	u8 red_pos;
	u8 green_size;
	u8 green_pos;
	u8 blue_size;
	u8 blue_pos;
	u8 rsvd_size;
	u8 rsvd_pos;
	u16 vesapm_seg;
	u16 vesapm_off;
	u16 pages;
	u16 vesa_attributes;
	u32 capabilities;
	u32 ext_lfb_base;
	u8 _reserved[2];
} __packed;

// Kept as raw bytes; the size is what matters, since it places _pad2 at 0x54.
struct apm_bios_info {
	u8 data[20];
} __packed;

struct ist_info {
	u32 signature;
	u32 command;
	u32 event;
	u32 perf_level;
} __packed;

struct sys_desc_table {
	u16 length;
	u8 table[14];
} __packed;

struct olpc_ofw_header {
	u32 ofw_magic;
	u32 ofw_version;
	u32 cif_handler;
	u32 irq_desc_table;
} __packed;

// Eight u32 fields, so the two 64-bit addresses are stored in halves, with both high halves at the
// end. Read them through boot_params_efi_systab and boot_params_efi_memmap.
struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	// The stride for walking the EFI memory map. Firmware may use descriptors larger than the
	// struct a program knows, so step by this value and not by a sizeof.
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
} __packed;

/* BIOS extended drive parameters; only the leading fields are named. */
struct edd_device_params {
	u16 length;
	u16 info_flags;
	u32 num_default_cylinders;
	u32 num_default_heads;
	u32 sectors_per_track;
	u64 number_of_sectors;
	u16 bytes_per_sector;
	// The named fields take 26 bytes; these 48 bring the struct to its fixed 74.
	u8 rest[48];
} __packed;

// An 8-byte head and 74 bytes of parameters make 82, so the second eddbuf entry starts at 0xd52
// and its wider fields are unaligned.
struct edd_info {
	u8 device;
	u8 version;
	u16 interface_support;
	u16 legacy_max_cylinder;
	u8 legacy_max_head;
	u8 legacy_sectors_per_track;
	struct edd_device_params params;
} __packed;

// Starts at the odd offset 0x1f1; the single leading byte puts root_flags on an even one. At 123
// bytes it ends at 0x26c. A field added at the end takes its space from _pad7, which shrinks by
// itself, but the size assert must be raised.
struct setup_header {
	u8 setup_sects;
	u16 root_flags;
	u32 syssize;
	u16 ram_size;
	u16 vid_mode;
	u16 root_dev;
	u16 boot_flag;
	// A two-byte x86 short jump at 0x200. Its second byte is the distance from 0x202 and so also
	// tells a loader where the header ends: 0x6a for an end at 0x26c.
	u16 jump;
	u32 header;
	u16 version;
	u32 realmode_swtch;
	u16 start_sys_seg;
	u16 kernel_version;
	u8 type_of_loader;
	u8 loadflags;
	u16 setup_move_size;
	u32 code32_start;
	u32 ramdisk_image;
	u32 ramdisk_size;
	u32 bootsect_kludge;
	u16 heap_end_ptr;
	u8 ext_loader_ver;
	u8 ext_loader_type;
	// Low half only; the high half is ext_cmd_line_ptr, outside this header. The ramdisk address
	// and size are split the same way.
	u32 cmd_line_ptr;
	u32 initrd_addr_max;
	u32 kernel_alignment;
	u8 relocatable_kernel;
	u8 min_alignment;
	u16 xloadflags;
	u32 cmdline_size;
	u32 hardware_subarch;
	u64 hardware_subarch_data;
	u32 payload_offset;
	u32 payload_length;
	// Physical address of the first setup_data record, or 0 for an empty list.
	u64 setup_data;
	u64 pref_address;
	u32 init_size;
	u32 handover_offset;
	u32 kernel_info_offset;
} __packed;

// Without packing, the u64 members would round the size up to 24 and break the 20-byte stride.
// From the second entry, at 0x2e4, addr can be unaligned.
struct boot_e820_entry {
	u64 addr;
	u64 size;
	u32 type;
} __packed;

// Exactly one 4096-byte page. The _pad members hold later fields at their fixed offsets, so a new
// field must be cut out of the padding around it.
struct boot_params {
	// clang-format off
	struct screen_info screen_info;          /* 0x000 */
	struct apm_bios_info apm_bios_info;      /* 0x040 */
	u8 _pad2[4];                             /* 0x054 */
	u64 tboot_addr;                          /* 0x058 */
	struct ist_info ist_info;                /* 0x060 */
	u64 acpi_rsdp_addr;                      /* 0x070 */
	u8 _pad3[8];                             /* 0x078 */
	u8 hd0_info[16];                         /* 0x080 */
	u8 hd1_info[16];                         /* 0x090 */
	struct sys_desc_table sys_desc_table;    /* 0x0a0 */
	struct olpc_ofw_header olpc_ofw_header;  /* 0x0b0 */
	u32 ext_ramdisk_image;                   /* 0x0c0 */
	u32 ext_ramdisk_size;                    /* 0x0c4 */
	u32 ext_cmd_line_ptr;                    /* 0x0c8 */
	u8 _pad4[112];                           /* 0x0cc */
	// Only 32 bits wide, so the blob it points to must start below 4 GiB.
	u32 cc_blob_address;                     /* 0x13c */
	u8 edid_info[128];                       /* 0x140 */
	struct efi_info efi_info;                /* 0x1c0 */
	u32 alt_mem_k;                           /* 0x1e0 */
	u32 scratch;                             /* 0x1e4 */
	// Counts the used entries of e820_table, which has room for 128. Further entries travel in a
	// SETUP_TYPE_E820_EXTENSION record.
	u8 e820_entries;                         /* 0x1e8 */
	u8 eddbuf_entries;                       /* 0x1e9 */
	u8 edd_mbr_sig_buf_entries;              /* 0x1ea */
	u8 kbd_status;                           /* 0x1eb */
	u8 secure_boot;                          /* 0x1ec */
	u8 _pad5[2];                             /* 0x1ed */
	// Lies just below the header, so a loader that clears the page and copies in only the header
	// leaves it zero. A non-zero value makes sanitize_boot_params rebuild the page.
	u8 sentinel;                             /* 0x1ef */
	u8 _pad6[1];                             /* 0x1f0 */
	struct setup_header hdr;                 /* 0x1f1 */
	// 0x290 - 0x1f1 is 159 bytes; less the 123 of the header, 36 remain, from 0x26c to 0x290.
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)]; /* 0x26c */
	u32 edd_mbr_sig_buffer[EDD_MBR_SIG_MAX]; /* 0x290 */
	struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; /* 0x2d0 */
	u8 _pad8[48];                            /* 0xcd0 */
	struct edd_info eddbuf[EDD_MAX_ENTRIES]; /* 0xd00 */
	u8 _pad9[276];                           /* 0xeec */
	// clang-format on
} __packed;

// Head of a list record. next is the physical address of the following record, and 0 ends the
// list.
struct setup_data {
	u64 next;
	u32 type;
	// Counts the bytes after this 16-byte header, not the whole record: a cc_setup_data of 24
	// bytes has 8.
	u32 len;
	u8 data[0]; /* zero-length so records can embed the header */
} __packed;

// Payload of a SETUP_TYPE_INDIRECT record whose real data lies elsewhere, at addr for len bytes.
// Its own type says what that data is.
struct setup_indirect {
	u32 type;
	u32 reserved;
	u64 len;
	u64 addr;
} __packed;

// Payload only: unlike cc_setup_data and pci_setup_rom it does not embed the header, so a complete
// record takes 16 + 96 bytes.
struct efi_setup_data {
	u64 fw_vendor;
	u64 __unused;
	u64 tables;
	u64 smbios;
	u64 reserved[8];
} __packed;

struct cc_setup_data {
	struct setup_data header;
	u32 cc_blob_address;
	u8 _pad[4];
} __packed;

// _pad puts pcilen at 24, a multiple of 8. The ROM image follows the 64 fixed bytes, so a record
// with N image bytes takes 64 + N, of which 48 + N come after the setup_data header.
struct pci_setup_rom {
	struct setup_data data;
	u16 vendor;
	u16 devid;
	u8 _pad[4];
	u64 pcilen;
	u64 segment;
	u64 bus;
	u64 device;
	u64 function;
	u8 romdata[];
} __packed;

struct boot_params_to_save {
	u32 start;
	u32 len;
} __packed;

#ifdef __cplusplus
extern "C" {
#endif

/* The page in use; defined by the boot stage's main and the UEFI entry. */
extern struct boot_params *current_boot_params;

/* The 20 ranges kept by sanitising, in the order they are applied. */
extern const struct boot_params_to_save boot_params_preserve_list[BOOT_PARAMS_PRESERVE_COUNT];

/*
 * When bp->sentinel is non-zero, rebuild the page through the 4096-byte
 * scratch page so that only the preserved ranges keep their bytes.
 * Returns 1 when the page was rebuilt, 0 when it was left alone.
 */
int sanitize_boot_params(struct boot_params *bp, void *scratch);

/*
 * The u64 link that ends bp's setup_data list: hdr.setup_data when the list
 * is empty, else the last record's next.  Records may be unaligned: access
 * the link with memcpy.
 */
u64 *setup_data_tail(struct boot_params *bp);
/* Link rec (whose next is cleared) at the tail of bp's setup_data list. */
void setup_data_append(struct boot_params *bp, struct setup_data *rec);

#ifdef __cplusplus
}

static inline u64 boot_params_cmd_line_addr(const struct boot_params *bp)
{
	// The high half is widened before the shift, because shifting a u32 by 32 is undefined. With
	// 0x1000 and a high half of 1 the result is 0x100001000; with both zero it is 0.
	return (u64)bp->hdr.cmd_line_ptr | ((u64)bp->ext_cmd_line_ptr << 32);
}
static inline u64 boot_params_ramdisk_addr(const struct boot_params *bp)
{
	return (u64)bp->hdr.ramdisk_image | ((u64)bp->ext_ramdisk_image << 32);
}
static inline u64 boot_params_ramdisk_size(const struct boot_params *bp)
{
	// The size is split like the address, so a ramdisk of 4 GiB or more needs ext_ramdisk_size.
	return (u64)bp->hdr.ramdisk_size | ((u64)bp->ext_ramdisk_size << 32);
}
static inline u64 boot_params_efi_systab(const struct boot_params *bp)
{
	return (u64)bp->efi_info.efi_systab | ((u64)bp->efi_info.efi_systab_hi << 32);
}
static inline u64 boot_params_efi_memmap(const struct boot_params *bp)
{
	return (u64)bp->efi_info.efi_memmap | ((u64)bp->efi_info.efi_memmap_hi << 32);
}
#endif

// A field's offset in the page, for code that reads the page as bytes.
#define BP_OFF(f) __builtin_offsetof(struct boot_params, f)
#define SI_OFF(f) __builtin_offsetof(struct screen_info, f)

// The size checks catch a lost __packed or a miscounted pad even when the leading offsets still
// match.
static_assert(sizeof(struct boot_params) == 4096, "boot_params size");
static_assert(sizeof(struct screen_info) == 64, "screen_info size");
static_assert(sizeof(struct efi_info) == 32, "efi_info size");
static_assert(sizeof(struct edd_device_params) == 74, "edd_device_params size");
static_assert(sizeof(struct edd_info) == 82, "edd_info size");
static_assert(sizeof(struct setup_header) == 123, "setup_header size");
static_assert(sizeof(struct boot_e820_entry) == 20, "boot_e820_entry size");
static_assert(sizeof(struct setup_data) == 16, "setup_data size");
static_assert(sizeof(struct setup_indirect) == 24, "setup_indirect size");
static_assert(sizeof(struct efi_setup_data) == 96, "efi_setup_data size");
static_assert(sizeof(struct cc_setup_data) == 24, "cc_setup_data size");
static_assert(sizeof(struct pci_setup_rom) == 64, "pci_setup_rom size");
static_assert(sizeof(struct boot_params_to_save) == 8, "boot_params_to_save size");
static_assert(sizeof(struct ist_info) == 16, "ist_info size");
static_assert(sizeof(struct sys_desc_table) == 16, "sys_desc_table size");
static_assert(sizeof(struct olpc_ofw_header) == 16, "olpc_ofw_header size");
static_assert(sizeof(struct apm_bios_info) == 20, "apm_bios_info size");

static_assert(SI_OFF(orig_x) == 0x00 && SI_OFF(orig_y) == 0x01 && SI_OFF(ext_mem_k) == 0x02);
static_assert(SI_OFF(orig_video_page) == 0x04 && SI_OFF(orig_video_mode) == 0x06);
static_assert(SI_OFF(orig_video_cols) == 0x07 && SI_OFF(flags) == 0x08 && SI_OFF(unused2) == 0x09);
static_assert(SI_OFF(orig_video_ega_bx) == 0x0a && SI_OFF(unused3) == 0x0c);
static_assert(SI_OFF(orig_video_lines) == 0x0e && SI_OFF(orig_video_isVGA) == 0x0f);
static_assert(SI_OFF(orig_video_points) == 0x10 && SI_OFF(lfb_width) == 0x12);
static_assert(SI_OFF(lfb_height) == 0x14 && SI_OFF(lfb_depth) == 0x16);
static_assert(SI_OFF(lfb_base) == 0x18 && SI_OFF(lfb_size) == 0x1c);
static_assert(SI_OFF(cl_magic) == 0x20 && SI_OFF(cl_offset) == 0x22 && SI_OFF(lfb_linelength) == 0x24);
static_assert(SI_OFF(red_size) == 0x26 && SI_OFF(red_pos) == 0x27 && SI_OFF(green_size) == 0x28);
static_assert(SI_OFF(green_pos) == 0x29 && SI_OFF(blue_size) == 0x2a && SI_OFF(blue_pos) == 0x2b);
static_assert(SI_OFF(rsvd_size) == 0x2c && SI_OFF(rsvd_pos) == 0x2d);
static_assert(SI_OFF(vesapm_seg) == 0x2e && SI_OFF(vesapm_off) == 0x30 && SI_OFF(pages) == 0x32);
static_assert(SI_OFF(vesa_attributes) == 0x34 && SI_OFF(capabilities) == 0x36);
static_assert(SI_OFF(ext_lfb_base) == 0x3a && SI_OFF(_reserved) == 0x3e);

static_assert(BP_OFF(screen_info) == 0x000 && BP_OFF(apm_bios_info) == 0x040);
static_assert(BP_OFF(_pad2) == 0x054 && BP_OFF(tboot_addr) == 0x058 && BP_OFF(ist_info) == 0x060);
static_assert(BP_OFF(acpi_rsdp_addr) == 0x070 && BP_OFF(_pad3) == 0x078);
static_assert(BP_OFF(hd0_info) == 0x080 && BP_OFF(hd1_info) == 0x090);
static_assert(BP_OFF(sys_desc_table) == 0x0a0 && BP_OFF(olpc_ofw_header) == 0x0b0);
static_assert(BP_OFF(ext_ramdisk_image) == 0x0c0 && BP_OFF(ext_ramdisk_size) == 0x0c4);
static_assert(BP_OFF(ext_cmd_line_ptr) == 0x0c8 && BP_OFF(_pad4) == 0x0cc);
static_assert(BP_OFF(cc_blob_address) == 0x13c && BP_OFF(edid_info) == 0x140);
static_assert(BP_OFF(efi_info) == 0x1c0 && BP_OFF(alt_mem_k) == 0x1e0 && BP_OFF(scratch) == 0x1e4);
static_assert(BP_OFF(e820_entries) == 0x1e8 && BP_OFF(eddbuf_entries) == 0x1e9);
static_assert(BP_OFF(edd_mbr_sig_buf_entries) == 0x1ea && BP_OFF(kbd_status) == 0x1eb);
static_assert(BP_OFF(secure_boot) == 0x1ec && BP_OFF(_pad5) == 0x1ed && BP_OFF(sentinel) == 0x1ef);
// _pad7 at 0x26c confirms where the header ends, and with it the room left before 0x290.
static_assert(BP_OFF(_pad6) == 0x1f0 && BP_OFF(hdr) == 0x1f1 && BP_OFF(_pad7) == 0x26c);
static_assert(BP_OFF(edd_mbr_sig_buffer) == 0x290 && BP_OFF(e820_table) == 0x2d0);
static_assert(BP_OFF(_pad8) == 0xcd0 && BP_OFF(eddbuf) == 0xd00 && BP_OFF(_pad9) == 0xeec);

// Page offsets: 0x1c0 plus the position inside efi_info.
static_assert(BP_OFF(efi_info.efi_loader_signature) == 0x1c0 && BP_OFF(efi_info.efi_systab) == 0x1c4);
static_assert(BP_OFF(efi_info.efi_memdesc_size) == 0x1c8 && BP_OFF(efi_info.efi_memdesc_version) == 0x1cc);
static_assert(BP_OFF(efi_info.efi_memmap) == 0x1d0 && BP_OFF(efi_info.efi_memmap_size) == 0x1d4);
static_assert(BP_OFF(efi_info.efi_systab_hi) == 0x1d8 && BP_OFF(efi_info.efi_memmap_hi) == 0x1dc);

static_assert(BP_OFF(hdr.setup_sects) == 0x1f1 && BP_OFF(hdr.root_flags) == 0x1f2);
static_assert(BP_OFF(hdr.syssize) == 0x1f4 && BP_OFF(hdr.ram_size) == 0x1f8 && BP_OFF(hdr.vid_mode) == 0x1fa);
static_assert(BP_OFF(hdr.root_dev) == 0x1fc && BP_OFF(hdr.boot_flag) == 0x1fe && BP_OFF(hdr.jump) == 0x200);
static_assert(BP_OFF(hdr.header) == 0x202 && BP_OFF(hdr.version) == 0x206);
static_assert(BP_OFF(hdr.realmode_swtch) == 0x208 && BP_OFF(hdr.start_sys_seg) == 0x20c);
static_assert(BP_OFF(hdr.kernel_version) == 0x20e && BP_OFF(hdr.type_of_loader) == 0x210);
static_assert(BP_OFF(hdr.loadflags) == 0x211 && BP_OFF(hdr.setup_move_size) == 0x212);
static_assert(BP_OFF(hdr.code32_start) == 0x214 && BP_OFF(hdr.ramdisk_image) == 0x218);
static_assert(BP_OFF(hdr.ramdisk_size) == 0x21c && BP_OFF(hdr.bootsect_kludge) == 0x220);
static_assert(BP_OFF(hdr.heap_end_ptr) == 0x224 && BP_OFF(hdr.ext_loader_ver) == 0x226);
static_assert(BP_OFF(hdr.ext_loader_type) == 0x227 && BP_OFF(hdr.cmd_line_ptr) == 0x228);
static_assert(BP_OFF(hdr.initrd_addr_max) == 0x22c && BP_OFF(hdr.kernel_alignment) == 0x230);
static_assert(BP_OFF(hdr.relocatable_kernel) == 0x234 && BP_OFF(hdr.min_alignment) == 0x235);
static_assert(BP_OFF(hdr.xloadflags) == 0x236 && BP_OFF(hdr.cmdline_size) == 0x238);
static_assert(BP_OFF(hdr.hardware_subarch) == 0x23c && BP_OFF(hdr.hardware_subarch_data) == 0x240);
static_assert(BP_OFF(hdr.payload_offset) == 0x248 && BP_OFF(hdr.payload_length) == 0x24c);
static_assert(BP_OFF(hdr.setup_data) == 0x250 && BP_OFF(hdr.pref_address) == 0x258);
static_assert(BP_OFF(hdr.init_size) == 0x260 && BP_OFF(hdr.handover_offset) == 0x264);
static_assert(BP_OFF(hdr.kernel_info_offset) == 0x268);

static_assert(__builtin_offsetof(struct edd_info, params) == 8);
static_assert(__builtin_offsetof(struct edd_device_params, bytes_per_sector) == 24);
static_assert(__builtin_offsetof(struct setup_data, data) == 16);
static_assert(__builtin_offsetof(struct setup_indirect, len) == 8 && __builtin_offsetof(struct setup_indirect, addr) == 16);
static_assert(__builtin_offsetof(struct efi_setup_data, tables) == 16 && __builtin_offsetof(struct efi_setup_data, smbios) == 24);
static_assert(__builtin_offsetof(struct cc_setup_data, cc_blob_address) == 16);
static_assert(__builtin_offsetof(struct pci_setup_rom, vendor) == 16 && __builtin_offsetof(struct pci_setup_rom, devid) == 18);
static_assert(__builtin_offsetof(struct pci_setup_rom, pcilen) == 24 && __builtin_offsetof(struct pci_setup_rom, segment) == 32);
static_assert(__builtin_offsetof(struct pci_setup_rom, bus) == 40 && __builtin_offsetof(struct pci_setup_rom, device) == 48);
static_assert(__builtin_offsetof(struct pci_setup_rom, function) == 56 && __builtin_offsetof(struct pci_setup_rom, romdata) == 64);

static_assert(BP_E820_ENTRIES == BP_OFF(e820_entries));
static_assert(BP_SCRATCH_END == BP_OFF(scratch) + sizeof(((struct boot_params *)0)->scratch));
static_assert(BP_KERNEL_ALIGNMENT == BP_OFF(hdr.kernel_alignment));
static_assert(BP_INIT_SIZE == BP_OFF(hdr.init_size));
static_assert(BP_E820_TABLE == BP_OFF(e820_table));
static_assert(BP_E820_ENTRY_SIZE == sizeof(struct boot_e820_entry));
static_assert(BP_E820_ENTRY_TYPE == __builtin_offsetof(struct boot_e820_entry, type));
static_assert(BP_E820_TYPE_RAM == E820_TYPE_RAM);

#undef SI_OFF
