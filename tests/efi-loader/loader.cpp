/*
 * A small UEFI application that starts the embedded image the way a boot
 * loader of our own would: it copies the PE file page-aligned (section RVAs
 * equal their file offsets), installs a loaded-image protocol with chosen
 * load options on a new handle and calls one entry of the image:
 *   LOADER_PE32     the 32-bit PE entry named by the .compat section
 *   LOADER_PE64     the PE entry point, after LOADER_FRAGMENTS single pages
 *                   of alternating memory types were allocated so that the
 *                   firmware memory map grows past what boot_params holds
 *   LOADER_EBS_RETRY  with LOADER_PE64: the first ExitBootServices call
 *                   meets a memory map that changed after it was read
 *   LOADER_INITRD   with LOADER_PE64: publishes the file INITRD_FILE as the
 *                   initrd through LoadFile2 on the vendor media device path
 *   LOADER_SEED     with LOADER_PE64: leaves 16 seed bytes (0x11) in the
 *                   volatile "RandomSeed" variable and a 16-byte seed table
 *                   of its own (0x22) for the image to take over
 *   LOADER_DEVPATH  with LOADER_PE64: the load options name the initrd by
 *                   the full text of this loader's device path plus /a.img
 *   LOADER_MOK      with LOADER_PE64: sets a volatile "MokSBStateRT" of 1, as
 *                   a shim told not to verify leaves behind
 * The started image's loaded-image protocol names this loader's device, so
 * files the image opens come from the same volume.
 * Built with clang++ (freestanding) for the PE32/PE32+ targets; the default
 * calling convention of those targets is the firmware's.
 */
#include "loader_common.h"

#include <boot/image_header.h>

struct boot_services {
	u8 hdr[24];
	void *raise_tpl, *restore_tpl;
	efi_status (*allocate_pages)(u32 type, u32 mem_type, uintn pages, u64 *addr);
	void *free_pages, *get_memory_map, *allocate_pool, *free_pool;
	void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
	efi_status (*install_protocol_interface)(void **handle, const struct guid *g, u32 type, void *iface);
	void *reinstall, *uninstall, *handle_protocol, *reserved, *register_notify;
	void *locate_handle, *locate_device_path, *install_config, *load_image, *start_image;
	void *exit, *unload_image, *exit_boot_services, *next_count, *stall, *watchdog;
	void *connect, *disconnect, *open_protocol, *close_protocol, *open_info;
	void *protocols_per_handle, *locate_handle_buffer, *locate_protocol;
	void *install_multiple, *uninstall_multiple, *crc32, *copy_mem, *set_mem;
	efi_status (*create_event_ex)(u32 type, uintn tpl, void (*fn)(void *, void *), void *ctx,
				      const struct guid *group, void **event);
};

typedef efi_status (*handle_protocol_fn)(void *handle, const struct guid *g, void **iface);

struct runtime_services {
	u8 hdr[24];
	void *get_time, *set_time, *get_wakeup_time, *set_wakeup_time;
	void *set_virtual_address_map, *convert_pointer, *get_variable, *get_next_variable_name;
	efi_status (*set_variable)(const u16 *name, const struct guid *g, u32 attr, uintn size, const void *data);
};

struct system_table {
	u8 hdr[24];
	void *vendor;
	u32 revision;
	void *conin_handle, *conin, *conout_handle;
	struct conout *conout;
	void *stderr_handle, *stderr_;
	struct runtime_services *runtime;
	struct boot_services *boot;
};

struct loaded_image {
	u32 revision;
	void *parent, *system_table, *device, *file_path, *reserved;
	u32 load_options_size;
	const void *load_options;
	void *image_base;
	u64 image_size;
	u32 code_type, data_type;
	void *unload;
};

static const struct guid loaded_image_guid = { 0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
/* LOAD_OPTIONS is an L"" literal: wchar_t is the firmware's UCS-2 on these targets. */
static_assert(sizeof(wchar_t) == 2, "UCS-2 load options");
static const wchar_t load_options[] = LOAD_OPTIONS;

#ifdef LOADER_INITRD
__asm__(".section .rdata,\"dr\"\n"
	".p2align 4\n"
	".globl " SYM(embedded_initrd) "\n" SYM(embedded_initrd) ":\n"
								 ".incbin \"" INITRD_FILE "\"\n"
								 ".globl " SYM(embedded_initrd_end) "\n" SYM(embedded_initrd_end) ":\n"
																  ".text\n");
extern "C" const u8 embedded_initrd[], embedded_initrd_end[];

static const struct guid load_file2_guid = { 0x4006c0c1, 0xfcb3, 0x403e, { 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d } };
static const struct guid device_path_guid = { 0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
/* Vendor media node with the initrd GUID, then the end node. */
static const u8 initrd_media_path[24] = { 4, 3, 20, 0, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
					  0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4, 0 };
#define EFI_ERR(n) (((efi_status)1 << (sizeof(efi_status) * 8 - 1)) | (n))

static efi_status load_file2(void *self, void *path, u8 boot_policy, uintn *size, void *buf)
{
	(void)self;
	(void)path;
	uintn n = (uintn)(embedded_initrd_end - embedded_initrd);
	if (boot_policy)
		return EFI_ERR(3); /* unsupported */
	if (!buf || *size < n) {
		*size = n;
		return EFI_ERR(5); /* buffer too small */
	}
	for (uintn i = 0; i < n; i++)
		((u8 *)buf)[i] = embedded_initrd[i];
	*size = n;
	return 0;
}
static struct {
	efi_status (*load_file)(void *, void *, u8, uintn *, void *);
} load_file2_proto = { load_file2 };
#endif

static struct system_table *st;

#ifdef LOADER_EBS_RETRY
/*
 * Stands in front of the firmware's ExitBootServices: the first call
 * allocates a page first, so the caller's map key is stale and the firmware
 * refuses; later calls go straight through.
 */
typedef efi_status (*exit_boot_services_fn)(void *handle, uintn key);
static exit_boot_services_fn firmware_exit_boot_services;
static int exit_calls;
static void print(const char *s);
static efi_status exit_boot_services_hook(void *handle, uintn key)
{
	if (exit_calls++ == 0) {
		print("efi-loader: changing the memory map before exit\n");
		u64 a = 0;
		st->boot->allocate_pages(0, 2, 1, &a);
	}
	return firmware_exit_boot_services(handle, key);
}
#endif

#include "loader_console.h"

static u32 rd32(const u8 *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24;
}
static u16 rd16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

extern "C" efi_status efi_main(void *handle, struct system_table *systab)
{
	st = systab;
	const u8 *img = embedded_image;
	u32 file_size = (u32)(embedded_image_end - embedded_image);
	const u8 *pe = img + rd32(img + offsetof(mz_stub_header, pe_header_offset));
	const u8 *coff = pe + sizeof(u32); /* after the "PE\0\0" signature */
	const u8 *opt = coff + sizeof(coff_file_header);
	u32 size_of_image = rd32(opt + offsetof(pe32plus_optional_header, size_of_image));
	u32 entry_rva = rd32(opt + offsetof(pe32plus_optional_header, address_of_entry_point));
	print("efi-loader: starting the image\n");

	u64 base = 0xffffffffull;
	efi_status s = st->boot->allocate_pages(1 /* max address */, 1 /* loader code */,
						(size_of_image + 4095) / 4096, &base);
	if (s) {
		print("efi-loader: no memory for the image\n");
		return s;
	}
	u8 *dst = (u8 *)(uintn)base;
	for (u32 i = 0; i < size_of_image; i++)
		dst[i] = i < file_size ? img[i] : 0;

#ifdef LOADER_FRAGMENTS
	for (int i = 0; i < LOADER_FRAGMENTS; i++) {
		u64 a = 0;
		st->boot->allocate_pages(0, (i & 1) ? 8 /* unusable */ : 2 /* loader data */, 1, &a);
	}
	print("efi-loader: memory map fragmented\n");
#endif

#ifdef LOADER_EBS_RETRY
	firmware_exit_boot_services = (exit_boot_services_fn)st->boot->exit_boot_services;
	st->boot->exit_boot_services = reinterpret_cast<void *>(exit_boot_services_hook);
#endif

#ifdef LOADER_INITRD
	void *initrd_handle = 0;
	s = st->boot->install_protocol_interface(&initrd_handle, &device_path_guid, 0, (void *)initrd_media_path);
	if (!s)
		s = st->boot->install_protocol_interface(&initrd_handle, &load_file2_guid, 0, &load_file2_proto);
	if (s) {
		print("efi-loader: cannot publish the initrd\n");
		return s;
	}
	print("efi-loader: initrd published through LoadFile2\n");
#endif

#ifdef LOADER_SEED
	{
		static const struct guid seed_guid = { 0x1ce1e5bc, 0x7ceb, 0x42f2, { 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b } };
		static const u16 seed_name[] = { 'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0 };
		u8 bytes[16];
		for (int i = 0; i < 16; i++)
			bytes[i] = 0x11;
		s = st->runtime->set_variable(seed_name, &seed_guid, 6 /* boot, runtime */, 16, bytes);
		u8 *table = 0;
		if (!s)
			s = ((efi_status(*)(u32, uintn, void **))st->boot->allocate_pool)(9, 20, (void **)&table);
		if (!s) {
			table[0] = 16;
			table[1] = table[2] = table[3] = 0;
			for (int i = 0; i < 16; i++)
				table[4 + i] = 0x22;
			s = ((efi_status(*)(const struct guid *, void *))st->boot->install_config)(&seed_guid, table);
		}
		if (s) {
			print("efi-loader: cannot leave the seeds\n");
			return s;
		}
		print("efi-loader: seed variable and table left\n");
	}
#endif

#ifdef LOADER_MOK
	{
		static const struct guid shim_guid = { 0x605dab50, 0xe046, 0x4300, { 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23 } };
		static const u16 name[] = { 'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0 };
		u8 one = 1;
		s = st->runtime->set_variable(name, &shim_guid, 6 /* boot, runtime */, 1, &one);
		if (s) {
			print("efi-loader: cannot set MokSBStateRT\n");
			return s;
		}
		print("efi-loader: MokSBStateRT set\n");
	}
#endif

#ifdef LOADER_TPM
	/* Once the log has been asked for, the firmware also records every new
	 * event in its final-events table: ask, then measure one event. */
	{
		static const struct guid tcg2_guid = { 0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } };
		typedef efi_status (*locate_protocol_fn)(const struct guid *, void *, void **);
		typedef efi_status (*get_event_log_fn)(void *, u32, u64 *, u64 *, u8 *);
		typedef efi_status (*hash_log_extend_fn)(void *, u64, u64, u64, void *);
		static const u8 data[] = "loader event";
		static struct __attribute__((packed)) {
			u32 size, header_size;
			u16 version;
			u32 pcr, type;
			u8 event[12];
		} ev = { sizeof(ev), 14, 1, 23, 0xd /* EV_IPL */, { 'l', 'o', 'a', 'd', 'e', 'r', ' ', 'e', 'v', 'e', 'n', 't' } };
		void **tcg2 = 0;
		u64 start = 0, last = 0;
		u8 truncated = 0;
		s = ((locate_protocol_fn)st->boot->locate_protocol)(&tcg2_guid, 0, (void **)&tcg2);
		if (!s)
			s = ((get_event_log_fn)tcg2[1])(tcg2, 2, &start, &last, &truncated);
		if (!s)
			s = ((hash_log_extend_fn)tcg2[2])(tcg2, 0, (u64)(uintn)data, sizeof(data) - 1, &ev);
		if (s) {
			print("efi-loader: cannot measure\n");
			return s;
		}
		print("efi-loader: event log requested, PCR 23 measured\n");
	}
#endif

	struct loaded_image *own = 0;
	((handle_protocol_fn)st->boot->handle_protocol)(handle, &loaded_image_guid, (void **)&own);

#ifdef LOADER_DEVPATH
	/* "devpath initrd=<device path text>/a.img nokaslr" */
	static u16 devpath_options[600];
	{
		static const struct guid dp_guid = { 0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
		static const struct guid to_text_guid = { 0x8b843e20, 0x8132, 0x4852, { 0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c } };
		typedef efi_status (*locate_protocol_fn)(const struct guid *, void *, void **);
		void *dp = 0, *to_text = 0;
		const u16 *text = 0;
		if (own)
			((handle_protocol_fn)st->boot->handle_protocol)(own->device, &dp_guid, &dp);
		((locate_protocol_fn)st->boot->locate_protocol)(&to_text_guid, 0, &to_text);
		if (dp && to_text)
			text = ((const u16 *(**)(void *, u8, u8))to_text)[1](dp, 0, 0);
		if (!text) {
			print("efi-loader: no device path text\n");
			return 1;
		}
		unsigned n = 0;
		for (const char *p = "devpath initrd="; *p; p++)
			devpath_options[n++] = (u8)*p;
		while (*text && n < 500)
			devpath_options[n++] = *text++;
		for (const char *p = "/a.img nokaslr"; *p; p++)
			devpath_options[n++] = (u8)*p;
		devpath_options[n] = 0;
		print("efi-loader: initrd named by device path\n");
	}
#endif

	static struct loaded_image li;
	li.revision = 0x1000;
	li.device = own ? own->device : 0;
	li.parent = handle;
	li.system_table = st;
	li.load_options = load_options;
	li.load_options_size = sizeof(load_options) - 2;
#ifdef LOADER_DEVPATH
	li.load_options = devpath_options;
	li.load_options_size = 0;
	while (devpath_options[li.load_options_size / 2])
		li.load_options_size += 2;
#endif
	li.image_base = dst;
	li.image_size = size_of_image;
	li.code_type = 1;
	li.data_type = 2;
	void *image_handle = 0;
	s = st->boot->install_protocol_interface(&image_handle, &loaded_image_guid, 0, &li);
	if (s) {
		print("efi-loader: cannot install the loaded image\n");
		return s;
	}

#ifdef LOADER_PE32
	/* Find the .compat record: type 1, size 8, machine 0x14c, entry. */
	u16 nsec = rd16(coff + offsetof(coff_file_header, number_of_sections));
	const u8 *sec = opt + rd16(coff + offsetof(coff_file_header, size_of_optional_header));
	entry_rva = 0;
	for (u16 i = 0; i < nsec; i++, sec += sizeof(pe_section_header)) {
		if (sec[0] != '.' || sec[1] != 'c' || sec[2] != 'o' || sec[3] != 'm')
			continue;
		const u8 *r = img + rd32(sec + offsetof(pe_section_header, pointer_to_raw_data));
		if (r[offsetof(image_compat_entry, type)] == 1 && r[offsetof(image_compat_entry, size)] == 8 &&
		    rd16(r + offsetof(image_compat_entry, machine)) == 0x14c)
			entry_rva = rd32(r + offsetof(image_compat_entry, entry_point));
	}
	if (!entry_rva) {
		print("efi-loader: no .compat entry\n");
		return 1;
	}
#endif
	print("efi-loader: calling entry at ");
	print_hex(base + entry_rva);
	print("\n");
	auto entry = reinterpret_cast<efi_status (*)(void *, struct system_table *)>(dst + entry_rva);
	s = entry(image_handle, st);
	print("efi-loader: image returned ");
	print_hex(s);
	print("\n");
	return s;
}
