// UEFI types, status codes and GUIDs used by the stub, written from the public
// UEFI standard, plus the stub's own firmware-call layer and shared state.
//
// The stub runs under 64-bit firmware and, in mixed mode, under 32-bit
// firmware.  Firmware tables are therefore never accessed through C structs:
// every field is read at its offset for the current layout (see efi_field).
#pragma once

#include <boot/types.h>
#include <boot/bootparam.h>

typedef u64 efi_status_t;
typedef u64 efi_physical_addr_t;
typedef u16 efi_char16_t;

#define EFIAPI __attribute__((ms_abi))

#define EFI_ERROR_BIT (1ull << 63)
#define EFI_ERR(n) (EFI_ERROR_BIT | (n))
#define EFI_SUCCESS 0ull
#define EFI_LOAD_ERROR EFI_ERR(1)
#define EFI_INVALID_PARAMETER EFI_ERR(2)
#define EFI_UNSUPPORTED EFI_ERR(3)
#define EFI_BAD_BUFFER_SIZE EFI_ERR(4)
#define EFI_BUFFER_TOO_SMALL EFI_ERR(5)
#define EFI_NOT_READY EFI_ERR(6)
#define EFI_DEVICE_ERROR EFI_ERR(7)
#define EFI_WRITE_PROTECTED EFI_ERR(8)
#define EFI_OUT_OF_RESOURCES EFI_ERR(9)
#define EFI_NOT_FOUND EFI_ERR(14)
#define EFI_ABORTED EFI_ERR(21)
#define EFI_SECURITY_VIOLATION EFI_ERR(26)

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull /* "IBI SYST" */
#define EFI_DXE_SERVICES_SIGNATURE 0x565245535f455844ull /* "DXE_SERV" */

struct efi_guid_t {
	u32 d1;
	u16 d2;
	u16 d3;
	u8 d4[8];
};
static_assert(sizeof(efi_guid_t) == 16);

// clang-format off
#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
	efi_guid_t { (a), (b), (c), { (d0), (d1), (d2), (d3), (d4), (d5), (d6), (d7) } }
// clang-format on

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
	EFI_GUID(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define DXE_SERVICES_TABLE_GUID \
	EFI_GUID(0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9)
#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID \
	EFI_GUID(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89)
#define MEMORY_ACCEPTANCE_PROTOCOL_GUID \
	EFI_GUID(0xc5a010fe, 0x38a7, 0x4531, 0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49)
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
	EFI_GUID(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a)
#define EFI_RNG_PROTOCOL_GUID \
	EFI_GUID(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44)
#define BOOT_MEMMAP_TABLE_GUID \
	EFI_GUID(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4)
#define EFI_RNG_ALGORITHM_RAW \
	EFI_GUID(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61)
#define RANDOM_SEED_TABLE_GUID \
	EFI_GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b)
#define EFI_GLOBAL_VARIABLE_GUID \
	EFI_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c)
#define SHIM_VENDOR_GUID \
	EFI_GUID(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23)
#define MEMORY_ONLY_RESET_CONTROL_GUID \
	EFI_GUID(0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29)
#define OSTRI_EFI_INITRD_MEDIA_GUID \
	EFI_GUID(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68)
#define EFI_LOAD_FILE2_PROTOCOL_GUID \
	EFI_GUID(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d)
#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID \
	EFI_GUID(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e)
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
	EFI_GUID(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_FILE_INFO_ID \
	EFI_GUID(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_SMBIOS_PROTOCOL_GUID \
	EFI_GUID(0x03583ff6, 0xcb36, 0x4940, 0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7)
#define APPLE_PROPERTIES_PROTOCOL_GUID \
	EFI_GUID(0x91bd12fe, 0xf6c3, 0x44fb, 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0)
#define APPLE_SET_OS_PROTOCOL_GUID \
	EFI_GUID(0xc5c5da95, 0x7d5c, 0x45e6, 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77)

/* Memory types */
enum {
	EfiReservedMemoryType = 0,
	EfiLoaderCode = 1,
	EfiLoaderData = 2,
	EfiBootServicesCode = 3,
	EfiBootServicesData = 4,
	EfiRuntimeServicesCode = 5,
	EfiRuntimeServicesData = 6,
	EfiConventionalMemory = 7,
	EfiUnusableMemory = 8,
	EfiACPIReclaimMemory = 9,
	EfiACPIMemoryNVS = 10,
	EfiMemoryMappedIO = 11,
	EfiMemoryMappedIOPortSpace = 12,
	EfiPalCode = 13,
	EfiPersistentMemory = 14,
	EfiUnacceptedMemoryType = 15,
};

/* Allocation types */
enum {
	AllocateAnyPages = 0,
	AllocateMaxAddress = 1,
	AllocateAddress = 2
};
/* LocateHandle search types */
enum {
	AllHandles = 0,
	ByRegisterNotify = 1,
	ByProtocol = 2
};

#define EFI_MEMORY_MORE_RELIABLE 0x10000ull
#define EFI_MEMORY_SP 0x40000ull
#define EFI_MEMORY_RO 0x20000ull
#define EFI_MEMORY_XP 0x4000ull

/* Same layout under both firmware widths (UINT64 fields stay 8-aligned). */
struct efi_memory_desc_t {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);

/*
 * A field of a firmware table, as its byte offset in the 64-bit and in the
 * 32-bit layout.  Pointer and UINTN fields are 8 or 4 bytes wide.
 */
struct efi_field {
	u16 off64;
	u16 off32;
};

/* EFI_SYSTEM_TABLE */
#define EFI_ST_REVISION (efi_field{ 8, 8 })
#define EFI_ST_FW_VENDOR (efi_field{ 24, 24 })
#define EFI_ST_CON_IN (efi_field{ 48, 36 })
#define EFI_ST_CON_OUT (efi_field{ 64, 44 })
#define EFI_ST_RUNTIME (efi_field{ 88, 56 })
#define EFI_ST_BOOT (efi_field{ 96, 60 })
#define EFI_ST_NR_TABLES (efi_field{ 104, 64 })
#define EFI_ST_TABLES (efi_field{ 112, 68 })

/* EFI_LOADED_IMAGE_PROTOCOL */
#define EFI_LI_DEVICE_HANDLE (efi_field{ 24, 12 })
#define EFI_LI_LOAD_OPTIONS_SIZE (efi_field{ 48, 24 }) /* UINT32 in both */
#define EFI_LI_LOAD_OPTIONS (efi_field{ 56, 28 })
#define EFI_LI_IMAGE_BASE (efi_field{ 64, 32 })

/* Method k of a services table (behind its 24-byte header) or of a protocol. */
static inline constexpr efi_field efi_services_method(unsigned k)
{
	return efi_field{ (u16)(24 + 8 * k), (u16)(24 + 4 * k) };
}
static inline constexpr efi_field efi_protocol_member(unsigned k)
{
	return efi_field{ (u16)(8 * k), (u16)(4 * k) };
}

/* Boot services method numbers */
enum {
	EFI_BS_ALLOCATE_PAGES = 2,
	EFI_BS_FREE_PAGES = 3,
	EFI_BS_GET_MEMORY_MAP = 4,
	EFI_BS_ALLOCATE_POOL = 5,
	EFI_BS_FREE_POOL = 6,
	EFI_BS_HANDLE_PROTOCOL = 16,
	EFI_BS_LOCATE_HANDLE = 19,
	EFI_BS_LOCATE_DEVICE_PATH = 20,
	EFI_BS_INSTALL_CONFIGURATION_TABLE = 21,
	EFI_BS_EXIT = 24,
	EFI_BS_EXIT_BOOT_SERVICES = 26,
	EFI_BS_STALL = 28,
	EFI_BS_OPEN_PROTOCOL = 32,
	EFI_BS_CLOSE_PROTOCOL = 33,
	EFI_BS_LOCATE_HANDLE_BUFFER = 36,
	EFI_BS_LOCATE_PROTOCOL = 37,
};
/* Runtime services method numbers */
enum {
	EFI_RT_GET_VARIABLE = 6,
	EFI_RT_SET_VARIABLE = 8
};
/* EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL members */
enum {
	EFI_CONOUT_OUTPUT_STRING = 1
};

/*
 * Kinds of firmware-call arguments.  UINTN and UINT64 are the same C type in
 * 64-bit code, so each call site names what the UEFI signature says.
 */
enum efi_arg_kind : u32 {
	EFI_ARG_WORD = 0,   /* pointer, UINTN, UINT32, BOOLEAN, enum: one slot */
	EFI_ARG_U64 = 1,    /* EFI_PHYSICAL_ADDRESS, UINT64: two slots, low first */
	EFI_ARG_STATUS = 2, /* EFI_STATUS value: one slot, hi | lo */
	EFI_ARG_OUTW = 3,   /* pointer to a UINTN or pointer the firmware writes */
};

struct efi_arg {
	u64 v;
	efi_arg_kind kind;
};

static inline efi_arg efi_w(u64 v) { return efi_arg{ v, EFI_ARG_WORD }; }
static inline efi_arg efi_w(const void *p) { return efi_arg{ (u64)(uintptr_t)p, EFI_ARG_WORD }; }
static inline efi_arg efi_u64(u64 v) { return efi_arg{ v, EFI_ARG_U64 }; }
static inline efi_arg efi_st(efi_status_t v) { return efi_arg{ v, EFI_ARG_STATUS }; }
static inline efi_arg efi_out(void *p) { return efi_arg{ (u64)(uintptr_t)p, EFI_ARG_OUTW }; }

/* Status of 32-bit firmware widened: bit 31 moves to bit 63. */
static inline efi_status_t efi_widen_status32(u32 s)
{
	return ((u64)(s & 0x80000000u) << 32) | (s & 0x7fffffffu);
}

extern "C" {

/* 1 under 64-bit firmware, 0 once a 32-bit entry ran; in initialised data. */
extern u8 firmware_is_64bit;
/* The system table given to the entry (32-bit address zero-extended). */
extern u64 stub_system_table;
extern u64 stub_loaded_image;
extern u64 stub_dxe_services;
extern u64 stub_memory_attribute_protocol;

/* Read a pointer/UINTN field of a firmware table in the current layout. */
u64 efi_read_field(u64 table, efi_field f);
/* A system-table field, e.g. efi_systab_field(EFI_ST_BOOT). */
u64 efi_systab_field(efi_field f);

/*
 * The one rule for calling firmware: func is the function's address (read
 * in the current layout), args are converted to the current convention.
 */
efi_status_t firmware_call(u64 func, unsigned nargs, const efi_arg *args);
/* Provided in assembly: call 32-bit firmware function func from long mode. */
u32 firmware_call_thunk32(u32 func, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5,
			  u32 a6, u32 a7, u32 a8);

/* Boot services method k / runtime services method k / protocol member k. */
efi_status_t efi_bs_call(unsigned k, unsigned nargs, const efi_arg *args);
efi_status_t efi_rt_call(unsigned k, unsigned nargs, const efi_arg *args);
/* Calls member k of protocol instance proto with proto as first argument. */
efi_status_t efi_protocol_call(u64 proto, unsigned k, unsigned nargs, const efi_arg *args);

/* Typed boot-services wrappers (pointer out-params are zero-extended). */
efi_status_t efi_allocate_pool(u32 type, u64 size, void **buf);
efi_status_t efi_free_pool(void *buf);
efi_status_t efi_allocate_pages(u32 alloc_type, u32 mem_type, u64 pages, u64 *addr);
efi_status_t efi_free_pages(u64 addr, u64 pages);
efi_status_t efi_handle_protocol(u64 handle, const efi_guid_t *guid, u64 *iface);
efi_status_t efi_locate_protocol(const efi_guid_t *guid, u64 registration, u64 *iface);
efi_status_t efi_locate_handle(u32 search, const efi_guid_t *guid, u64 key, u64 *size, void *buf);
efi_status_t efi_install_configuration_table(const efi_guid_t *guid, u64 table);
efi_status_t efi_exit_boot_services(u64 handle, u64 map_key);

u64 find_config_table(efi_guid_t guid);
/*
 * Install the pool record table under guid and note both for a failed
 * start: the record is freed and the entry gets back what it held before.
 * On failure nothing is noted and the record stays the caller's.
 */
efi_status_t install_noted_config_table(const efi_guid_t *guid, void *table);

/* Console and leveled printing: level prefixes of stored messages. */
// clang-format off
#define STUB_ERR "\x01" "3"
#define STUB_WARN "\x01" "4"
#define STUB_INFO "\x01" "6"
#define STUB_DEBUG "\x01" "7"
#define STUB_CONT "\x01" "c"
// clang-format on
extern s32 stub_loglevel;
efi_status_t console_out_utf16(const efi_char16_t *str);
void console_puts_utf8(const char *str);
int stub_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Options. */
extern u8 stub_nokaslr;
extern u8 stub_noinitrd;
extern u8 stub_no5lvl;
extern s32 stub_mem_encrypt;
extern u8 stub_nochunk;
extern u8 stub_nosoftreserve;
extern u8 stub_disable_pci_dma;
extern u8 load_option_warned[2];
char *convert_load_options_to_cmdline(u64 loaded_image, int *length);
void apply_load_option_quirk(u64 *options, u32 *size);
efi_status_t parse_stub_options(const char *cmdline);
bool soft_reserve_enabled(void);

/* Memory map and pages. */
struct stub_memory_map {
	u64 map_size;
	u64 desc_size;
	u32 desc_ver;
	u32 _unused;
	u64 map_key;
	u64 buff_size;
	u8 map[];
};
efi_status_t get_memory_map(stub_memory_map **map, bool install);
efi_status_t refresh_memory_map(stub_memory_map *map);
void discard_installed_memory_map(stub_memory_map *map);
efi_status_t allocate_pages_below(u64 size, u64 *address, u64 limit);
void release_pages(u64 size, u64 address);

/* Exit from boot services. */
struct efi_stub_exit_context {
	boot_params *bp;
	efi_info *efi;
};
typedef efi_status_t (*efi_exit_boot_callback)(stub_memory_map *map, void *context);
/* Set once ExitBootServices succeeded; from then on no firmware is called. */
extern u8 stub_boot_services_exited;
efi_status_t exit_boot(u64 handle, boot_params *bp);
efi_status_t exit_boot_services_with_retry(u64 handle, void *context, efi_exit_boot_callback cb);
efi_status_t fill_efi_info_from_memmap(stub_memory_map *map, void *context);
efi_status_t efi_convert_memmap_to_e820(boot_params *bp, setup_data *ext, u32 ext_capacity);
u32 efi_memory_type_to_e820(u32 efi_type, u64 attribute);

/* Main flow. */
efi_status_t pe_entry_body(u64 handle, u64 system_table);
[[noreturn]] void efi_stub_entry(u64 handle, u64 system_table, boot_params *bp);
[[noreturn]] void exit_to_firmware(u64 handle, efi_status_t status);
/*
 * What a start keeps for the kernel proper, noted when it is made; a failed
 * start gives it back, newest first, before Exit (stub_undo_all).  A pool
 * record noted with wipe_bytes is zeroed first; a table entry gets back its
 * previous value (0: removed); the setup_data records behind the u64 link
 * at link_address are freed and the list cut there.  A full record says so
 * once and drops what it cannot hold; stub_undo_reset forgets everything.
 */
void stub_undo_pages(u64 address, u64 size);
void stub_undo_pool(void *buf, u64 wipe_bytes);
void stub_undo_table(const efi_guid_t *guid, u64 previous);
void stub_undo_read_only(u64 start, u64 size);
void stub_undo_setup_data(u64 link_address);
void stub_undo_all(void);
void stub_undo_reset(void);
void decompress_error_callback(const char *message);

/* Machine operations (assembly; replaced by host tests). */
[[noreturn]] void efi_halt_forever(void);
void efi_disable_interrupts(void);
[[noreturn]] void efi_jump_to_kernel(u64 entry, boot_params *bp);

/* Steps owned by other areas of the stub. */
struct ostri_efi_initrd {
	u64 base;
	u64 size;
};
efi_status_t efi_setup_5level_paging(void);
void switch_paging_levels(void);
/* Two pages below 4 GiB: trampoline copy, then scratch root; 0 without. */
extern u64 la57_trampoline_copy;
efi_status_t measure_tagged_event(u64 data, u64 length, u32 index);
void install_tpm_event_log_table(void);
efi_status_t get_rng_bytes(u64 length, void *buffer);
efi_status_t random_allocate_pages(u64 size, u64 align, u64 *addr, u32 random,
				   u32 memory_type, u64 min_addr, u64 max_addr);
efi_status_t install_random_seed_table(void);
efi_status_t load_initrd(u64 image, u64 soft_limit, u64 hard_limit, ostri_efi_initrd **table);
u8 get_secure_boot_mode(void);
void request_memory_overwrite_on_reset(void);
enum {
	efi_secureboot_mode_unset = 0,
	efi_secureboot_mode_unknown = 1,
	efi_secureboot_mode_disabled = 2,
	efi_secureboot_mode_enabled = 3,
};
/* GetVariable / SetVariable (attributes: UINT32 pointer or none). */
efi_status_t read_firmware_variable(const char16_t *name, const efi_guid_t *vendor,
				    u32 *attributes, u64 *size, void *data);
efi_status_t write_firmware_variable(const char16_t *name, const efi_guid_t *vendor,
				     u32 attributes, u64 size, const void *data);
/* Seed table handed to the kernel proper. */
struct ostri_efi_random_seed {
	u32 size;
	u8 bits[];
} __attribute__((packed));
/* File loading for options such as "initrd=". */
extern u64 device_path_from_text_cache;
efi_status_t load_cmdline_files(u64 image, const char16_t *option, u32 option_bytes,
				u64 soft_limit, u64 hard_limit, u64 *load_addr, u64 *load_size);
efi_status_t setup_gop(screen_info *si, const efi_guid_t *guid, u64 size);
void setup_uga(screen_info *si);
void parse_graphics_options(char *text);
void collect_pci_option_roms(boot_params *bp);
void disable_pci_bridge_busmaster(void);
void apple_firmware_quirks(boot_params *bp);
/* SMBIOS protocol lookup: first record of a type; string by its number field. */
const u8 *find_smbios_record(u8 type);
const char *smbios_record_string(const u8 *record, const u8 *field);
efi_status_t create_unaccepted_table(u32 nr_desc, stub_memory_map *map);
efi_status_t protect_kernel_text_range(u64 start, u64 size);

} /* extern "C" */
