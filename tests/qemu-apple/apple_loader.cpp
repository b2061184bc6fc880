/*
 * A UEFI application that makes OVMF look like Apple firmware to the image
 * it starts: the system table's vendor becomes "Apple", and (unless
 * NO_PROTOCOLS) a device-properties protocol and a set-OS protocol are
 * installed.  The properties protocol first reports PROPS_SIZE bytes and
 * then, given a buffer of that size, asks for PROPS_GROWN bytes.  The set-OS
 * functions report their calls on the console.  The embedded image is then
 * loaded and started by the firmware with LOAD_OPTIONS.
 * Built with clang++ (freestanding) for the x86_64 PE target, whose default
 * calling convention is the firmware's.
 */
#include "../efi-loader/loader_common.h"

struct boot_services {
	u8 hdr[24];
	void *raise_tpl, *restore_tpl;
	void *allocate_pages, *free_pages, *get_memory_map, *allocate_pool, *free_pool;
	void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
	efi_status (*install_protocol_interface)(void **handle, const struct guid *g, u32 type, void *iface);
	void *reinstall, *uninstall;
	efi_status (*handle_protocol)(void *handle, const struct guid *g, void **iface);
	void *reserved, *register_notify;
	void *locate_handle, *locate_device_path, *install_config;
	efi_status (*load_image)(u8 boot_policy, void *parent, void *path, const void *src, uintn size,
				 void **handle);
	efi_status (*start_image)(void *handle, uintn *exit_size, u16 **exit_data);
	void *exit, *unload_image, *exit_boot_services, *next_count, *stall, *watchdog;
	void *connect, *disconnect, *open_protocol, *close_protocol, *open_info;
	void *protocols_per_handle, *locate_handle_buffer, *locate_protocol;
	void *install_multiple, *uninstall_multiple;
	efi_status (*calculate_crc32)(const void *data, uintn size, u32 *crc);
};

struct system_table {
	u8 hdr[24];
	const u16 *vendor;
	u32 revision;
	void *conin_handle, *conin, *conout_handle;
	struct conout *conout;
	void *stderr_handle, *stderr_, *runtime;
	struct boot_services *boot;
};

struct loaded_image {
	u32 revision;
	void *parent, *system_table, *device, *file_path, *reserved;
	u32 load_options_size;
	const void *load_options;
};

#define EFI_ERR(n) (((efi_status)1 << 63) | (n))

static const struct guid loaded_image_guid = { 0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
static const struct guid properties_guid = { 0x91bd12fe, 0xf6c3, 0x44fb, { 0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0 } };
static const struct guid set_os_guid = { 0xc5c5da95, 0x7d5c, 0x45e6, { 0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77 } };
/* LOAD_OPTIONS is an L"" literal: wchar_t is the firmware's UCS-2 on this target. */
static_assert(sizeof(wchar_t) == 2, "UCS-2 load options");
static const wchar_t load_options[] = LOAD_OPTIONS;
static const u16 apple_vendor[] = { 'A', 'p', 'p', 'l', 'e', 0 };

static struct system_table *st;

#include "../efi-loader/loader_console.h"

#ifndef NO_PROTOCOLS
static int get_all_calls;
static efi_status get_all(void *self, u8 *buf, u32 *size)
{
	(void)self;
	u32 need = get_all_calls++ == 0 ? PROPS_SIZE : PROPS_GROWN;
	if (!buf || *size < need) {
		*size = need;
		return EFI_ERR(5); /* buffer too small */
	}
	for (u32 i = 0; i < need; i++)
		buf[i] = (u8)i;
	*size = need;
	return 0;
}
static efi_status unused(void) { return EFI_ERR(3); }
static struct {
	uintn version;
	void *fn[3];
	efi_status (*get_all)(void *, u8 *, u32 *);
} properties = { 0x10000,
		 { reinterpret_cast<void *>(unused), reinterpret_cast<void *>(unused),
		   reinterpret_cast<void *>(unused) },
		 get_all };

static efi_status set_version(const char *v)
{
	print("apple-loader: set-OS version \"");
	print(v);
	print("\"\n");
	return 0;
}
static efi_status set_vendor(const char *v)
{
	print("apple-loader: set-OS vendor \"");
	print(v);
	print("\"\n");
	return 0;
}
static struct {
	u64 version;
	efi_status (*set_version)(const char *);
	efi_status (*set_vendor)(const char *);
} set_os = { 2, set_version, set_vendor };
#endif

extern "C" efi_status efi_main(void *handle, struct system_table *systab)
{
	st = systab;
	struct boot_services *bs = st->boot;

	st->vendor = apple_vendor;
	u32 crc = 0;
	*(u32 *)(st->hdr + 16) = 0;
	bs->calculate_crc32(st, *(u32 *)(st->hdr + 12), &crc);
	*(u32 *)(st->hdr + 16) = crc;
	print("apple-loader: firmware vendor is now Apple\n");

#ifndef NO_PROTOCOLS
	void *h = 0;
	efi_status s = bs->install_protocol_interface(&h, &properties_guid, 0, &properties);
	if (!s)
		s = bs->install_protocol_interface(&h, &set_os_guid, 0, &set_os);
	if (s) {
		print("apple-loader: cannot install the protocols\n");
		return s;
	}
	print("apple-loader: properties and set-OS protocols installed\n");
#else
	efi_status s;
#endif

	void *image = 0;
	s = bs->load_image(0, handle, 0, embedded_image, (uintn)(embedded_image_end - embedded_image), &image);
	if (s) {
		print("apple-loader: LoadImage failed ");
		print_hex(s);
		print("\n");
		return s;
	}
	struct loaded_image *li = 0;
	bs->handle_protocol(image, &loaded_image_guid, (void **)&li);
	if (li) {
		li->load_options = load_options;
		li->load_options_size = sizeof(load_options) - 2;
	}
	s = bs->start_image(image, 0, 0);
	print("apple-loader: image returned ");
	print_hex(s);
	print("\n");
	return s;
}
