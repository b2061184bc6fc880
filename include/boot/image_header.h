// The header area of the image file as host tools fill and read it: the MZ
// stub and PE32+ headers with the section table (boot/setup/header.S writes
// them), the boot-protocol setup header, which sits in the file at the
// offsets it has in the boot parameters page, and the .compat record.  Every
// offset is pinned by a static_assert below.
#pragma once

#include <boot/bootparam.h>
#include <boot/types.h>

#define IMAGE_PE_SECTIONS 4 /* .setup, .compat, .text, .data */
#define IMAGE_PE_DATA_DIRECTORIES 6
#define IMAGE_COMPAT_OFFSET 0x4000u /* the .compat record list */
#define IMAGE_HEAD_OFFSET 0x5000u   /* _head: (setup_sects + 1) * 512 */

enum image_pe_section {
	IMAGE_SEC_SETUP,
	IMAGE_SEC_COMPAT,
	IMAGE_SEC_TEXT,
	IMAGE_SEC_DATA
};

struct mz_stub_header {
	u16 magic;
	u8 _zero[0x36];
	u32 image_marker;
	u32 pe_header_offset;
} __packed;

struct coff_file_header {
	u16 machine;
	u16 number_of_sections;
	u32 time_date_stamp;
	u32 pointer_to_symbol_table;
	u32 number_of_symbols;
	u16 size_of_optional_header;
	u16 characteristics;
} __packed;

struct pe_data_directory {
	u32 virtual_address;
	u32 size;
} __packed;

struct pe32plus_optional_header {
	u16 magic;
	u8 major_linker_version;
	u8 minor_linker_version;
	u32 size_of_code;
	u32 size_of_initialized_data;
	u32 size_of_uninitialized_data;
	u32 address_of_entry_point;
	u32 base_of_code;
	u64 image_base;
	u32 section_alignment;
	u32 file_alignment;
	u16 major_os_version;
	u16 minor_os_version;
	u16 major_image_version;
	u16 minor_image_version;
	u16 major_subsystem_version;
	u16 minor_subsystem_version;
	u32 win32_version_value;
	u32 size_of_image;
	u32 size_of_headers;
	u32 checksum;
	u16 subsystem;
	u16 dll_characteristics;
	u64 size_of_stack_reserve;
	u64 size_of_stack_commit;
	u64 size_of_heap_reserve;
	u64 size_of_heap_commit;
	u32 loader_flags;
	u32 number_of_rva_and_sizes;
	struct pe_data_directory data_directory[IMAGE_PE_DATA_DIRECTORIES];
} __packed;

struct pe_section_header {
	char name[8];
	u32 virtual_size;
	u32 virtual_address;
	u32 size_of_raw_data;
	u32 pointer_to_raw_data;
	u32 pointer_to_relocations;
	u32 pointer_to_linenumbers;
	u16 number_of_relocations;
	u16 number_of_linenumbers;
	u32 characteristics;
} __packed;

/* From file offset 0 up to the 0xff filler before the setup header. */
struct image_pe_headers {
	struct mz_stub_header mz;                             /* 0x000 */
	u32 pe_signature;                                     /* 0x040 */
	struct coff_file_header coff;                         /* 0x044 */
	struct pe32plus_optional_header opt;                  /* 0x058 */
	struct pe_section_header sections[IMAGE_PE_SECTIONS]; /* 0x0f8 */
} __packed;

/* The one .compat entry: the 32-bit PE entry point, then a 0 type byte. */
struct image_compat_entry {
	u8 type;
	u8 size;
	u16 machine;
	u32 entry_point;
} __packed;

/* File offsets of the header fields. */
#define IMAGE_PE_OFFSET(f) __builtin_offsetof(struct image_pe_headers, f)
#define IMAGE_HDR_OFFSET(f) __builtin_offsetof(struct boot_params, hdr.f)
#define IMAGE_COMPAT_FIELD_OFFSET(f) (IMAGE_COMPAT_OFFSET + __builtin_offsetof(struct image_compat_entry, f))

static_assert(sizeof(struct mz_stub_header) == 0x40, "mz_stub_header size");
static_assert(sizeof(struct coff_file_header) == 20, "coff_file_header size");
static_assert(sizeof(struct pe32plus_optional_header) == 0xa0, "pe32plus_optional_header size");
static_assert(sizeof(struct pe_section_header) == 40, "pe_section_header size");
static_assert(sizeof(struct image_pe_headers) == 0x198, "image_pe_headers size");
static_assert(sizeof(struct image_compat_entry) == 8, "image_compat_entry size");

static_assert(IMAGE_PE_OFFSET(mz.image_marker) == 0x38 && IMAGE_PE_OFFSET(mz.pe_header_offset) == 0x3c);
static_assert(IMAGE_PE_OFFSET(pe_signature) == 0x40 && IMAGE_PE_OFFSET(coff) == 0x44);
static_assert(IMAGE_PE_OFFSET(coff.time_date_stamp) == 0x48 && IMAGE_PE_OFFSET(coff.number_of_symbols) == 0x50);
static_assert(IMAGE_PE_OFFSET(coff.size_of_optional_header) == 0x54 && IMAGE_PE_OFFSET(coff.characteristics) == 0x56);
static_assert(IMAGE_PE_OFFSET(opt) == 0x58 && IMAGE_PE_OFFSET(opt.size_of_code) == 0x5c);
static_assert(IMAGE_PE_OFFSET(opt.size_of_initialized_data) == 0x60);
static_assert(IMAGE_PE_OFFSET(opt.address_of_entry_point) == 0x68 && IMAGE_PE_OFFSET(opt.base_of_code) == 0x6c);
static_assert(IMAGE_PE_OFFSET(opt.image_base) == 0x70 && IMAGE_PE_OFFSET(opt.section_alignment) == 0x78);
static_assert(IMAGE_PE_OFFSET(opt.major_image_version) == 0x84 && IMAGE_PE_OFFSET(opt.size_of_image) == 0x90);
static_assert(IMAGE_PE_OFFSET(opt.size_of_headers) == 0x94 && IMAGE_PE_OFFSET(opt.checksum) == 0x98);
static_assert(IMAGE_PE_OFFSET(opt.subsystem) == 0x9c && IMAGE_PE_OFFSET(opt.dll_characteristics) == 0x9e);
static_assert(IMAGE_PE_OFFSET(opt.size_of_stack_reserve) == 0xa0 && IMAGE_PE_OFFSET(opt.loader_flags) == 0xc0);
static_assert(IMAGE_PE_OFFSET(opt.number_of_rva_and_sizes) == 0xc4 && IMAGE_PE_OFFSET(opt.data_directory) == 0xc8);
static_assert(IMAGE_PE_OFFSET(sections) == 0xf8);
static_assert(__builtin_offsetof(struct pe_section_header, virtual_size) == 8);
static_assert(__builtin_offsetof(struct pe_section_header, virtual_address) == 12);
static_assert(__builtin_offsetof(struct pe_section_header, size_of_raw_data) == 16);
static_assert(__builtin_offsetof(struct pe_section_header, pointer_to_raw_data) == 20);
static_assert(__builtin_offsetof(struct pe_section_header, characteristics) == 36);
static_assert(__builtin_offsetof(struct image_compat_entry, entry_point) == 4);
