// The initial RAM disk: from a loader's LoadFile2 instance on the vendor
// media device path, else from the files that "initrd=" options name, then
// published to the kernel proper as a configuration table.
#include <boot/efi.h>
#include <boot/string.h>

#define FILE_NAME_UNITS 256
#define SHOWN_PATH_UNITS 64
#define FILE_INFO_BYTES 0x250
#define READ_CHUNK 0x100000ull
#define EFI_FILE_MODE_READ 1ull

/* Members of the file-system protocols: UINT64 revisions come first. */
#define SFS_OPEN_VOLUME (efi_field{ 8, 8 })
#define FILE_OPEN (efi_field{ 8, 8 })
#define FILE_CLOSE (efi_field{ 16, 12 })
#define FILE_READ (efi_field{ 32, 20 })
#define FILE_GET_INFO (efi_field{ 64, 36 })
#define FILE_INFO_FILE_SIZE 8
#define FILE_INFO_ATTRIBUTE 72
#define EFI_FILE_DIRECTORY 0x10ull
#define DEVPATH_FROM_TEXT_TO_PATH 1

extern "C" {

// Zero means not located. A failed lookup puts zero back, so the next file name tries again.
u64 device_path_from_text_cache;

static const efi_guid_t initrd_media_guid = OSTRI_EFI_INITRD_MEDIA_GUID;
static const efi_guid_t load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
static const efi_guid_t devpath_from_text_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
static const efi_guid_t simple_fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
static const efi_guid_t file_info_guid = EFI_FILE_INFO_ID;
static const char16_t initrd_option[] = u"initrd=";

/* Vendor media node with the initrd GUID, then the end of the path. */
// clang-format off
__attribute__((aligned(8))) static const u8 efi_initrd_media_path[24] = {
	4, 3, 20, 0,
	0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
	0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
	0x7f, 0xff, 4, 0,
};
// clang-format on

/*
 * name as it may be printed: control characters (a carriage return left
 * behind a path, say) as \xNN; at most cap - 1 units, whole escapes only.
 */
static void printable_name(u16 *out, unsigned cap, const u16 *name, unsigned len)
{
	static const char hex[] = "0123456789abcdef";
	unsigned n = 0;
	for (unsigned i = 0; i < len && name[i]; i++) {
		u16 c = name[i];
		bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
		if (n + (control ? 4 : 1) > cap - 1)
			break;
		if (control) {
			out[n++] = '\\';
			out[n++] = 'x';
			out[n++] = (u16)hex[c >> 4];
			out[n++] = (u16)hex[c & 15];
		} else {
			out[n++] = c;
		}
	}
	out[n] = 0;
}

/*
 * A path that does not fit the name buffer is refused, never opened cut:
 * its first 255 units may well name another file.
 */
static efi_status_t refuse_long_path(const void *path)
{
	u16 start[SHOWN_PATH_UNITS], shown[SHOWN_PATH_UNITS + 1];
	memcpy(start, path, sizeof(start));
	printable_name(shown, sizeof(shown) / 2, start, SHOWN_PATH_UNITS);
	stub_printk(STUB_ERR "ERROR: File path too long (more than %u characters): %ls...\n",
		    FILE_NAME_UNITS - 1, (const wchar_t *)shown);
	return EFI_INVALID_PARAMETER;
}

/* A member at field f of instance obj, called with obj first. */
static efi_status_t member_call(u64 obj, efi_field f, unsigned nargs, const efi_arg *args)
{
	// Slot 0 holds the instance, which leaves room for nine more arguments. Keep nargs at nine or
	// below, because the count handed on is nargs + 1 however many were copied.
	efi_arg a[10];
	a[0] = efi_w(obj);
	for (unsigned i = 0; i < nargs && i < 9; i++)
		a[i + 1] = args[i];
	return firmware_call(efi_read_field(obj, f), nargs + 1, a);
}

// path is both input and output: on success the firmware moves it to the part of the path behind
// the matched device, and callers go on with that remainder.
static efi_status_t locate_device_path(const efi_guid_t *guid, u64 *path, u64 *handle)
{
	const efi_arg a[] = { efi_w(guid), efi_out(path), efi_out(handle) };
	return efi_bs_call(EFI_BS_LOCATE_DEVICE_PATH, 3, a);
}

// Serves files and volume roots alike, since an opened root is itself a file instance. The close
// status is dropped.
static void file_close(u64 file)
{
	member_call(file, FILE_CLOSE, 0, nullptr);
}

/* ConvertTextToDevicePath takes no instance and returns a pointer. */
static u64 text_to_device_path(const u16 *text)
{
	u64 fn = efi_read_field(device_path_from_text_cache,
				efi_protocol_member(DEVPATH_FROM_TEXT_TO_PATH));
	const efi_arg a[] = { efi_w(text) };
	u64 r = firmware_call(fn, 1, a);
	// The widening moved bit 31 of the 32-bit result to bit 63. A pointer 0x80001000 arrives as
	// 0x8000000000001000; the low 31 bits are kept and bit 63 returns to bit 31.
	if (!firmware_is_64bit) // undo the status widening of the result
		r = (r & 0x7fffffffull) | ((r >> 32) & 0x80000000ull);
	return r;
}

static efi_status_t open_volume(u64 fs, u64 *root)
{
	const efi_arg a[] = { efi_out(root) };
	return member_call(fs, SFS_OPEN_VOLUME, 1, a);
}

/*
 * The volume a full device path names, name replaced by the path that
 * remains behind the device; *fallback when the image's own device is to
 * be tried instead.
 */
static efi_status_t volume_by_device_path(u64 dp, u16 *name, u64 *root, bool *fallback)
{
	u64 handle = 0, fs = 0;
	*fallback = true;
	if (!dp || locate_device_path(&simple_fs_guid, &dp, &handle) != EFI_SUCCESS ||
	    efi_handle_protocol(handle, &simple_fs_guid, &fs) != EFI_SUCCESS)
		return EFI_NOT_FOUND;
	*fallback = false;

	const u8 *node = (const u8 *)(uintptr_t)dp;
	if (node[0] != 4 || node[1] != 4) {
		stub_printk(STUB_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", node[0], node[1]);
		return EFI_LOAD_ERROR;
	}
	// The node's name ends at its first NUL or with the node.
	u32 len = (u32)node[2] | (u32)node[3] << 8;
	u32 units = len > 4 ? (len - 4) / 2 : 0, n = 0;
	for (; n < units; n++) {
		u16 c;
		memcpy(&c, node + 4 + 2 * n, sizeof(c));
		if (!c)
			break;
		if (n == FILE_NAME_UNITS - 1)
			return refuse_long_path(node + 4);
		name[n] = c;
	}
	name[n] = 0;

	efi_status_t status = open_volume(fs, root);
	if (status == EFI_SUCCESS)
		return status;
	stub_printk(STUB_ERR "ERROR: Failed to open volume\n");
	*fallback = status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND;
	return status;
}

/*
 * The volume that holds the file: the device a full device path names,
 * else the device this image was loaded from.  name may be replaced by the
 * path that remains behind the device.
 */
static efi_status_t open_file_volume(u64 image, u16 *name, u64 *root)
{
	efi_status_t status;
	u64 fs = 0;

	if (!device_path_from_text_cache &&
	    efi_locate_protocol(&devpath_from_text_guid, 0, &device_path_from_text_cache) != EFI_SUCCESS)
		device_path_from_text_cache = 0;

	if (device_path_from_text_cache) {
		u64 converted = text_to_device_path(name);
		bool fallback;
		status = volume_by_device_path(converted, name, root, &fallback);
		// The firmware made the converted path for us: give it back.
		if (converted)
			efi_free_pool((void *)(uintptr_t)converted);
		if (!fallback)
			return status;
	}

	status = efi_handle_protocol(efi_read_field(image, EFI_LI_DEVICE_HANDLE), &simple_fs_guid, &fs);
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Failed to handle fs_proto\n");
		return status;
	}
	status = open_volume(fs, root);
	if (status != EFI_SUCCESS)
		stub_printk(STUB_ERR "ERROR: Failed to open volume\n");
	return status;
}

static efi_status_t allocate_files_buffer(u64 size, u64 *addr, u64 soft_limit, u64 hard_limit)
{
	// Memory below the soft limit is preferred, and only EFI_OUT_OF_RESOURCES leads to the hard
	// limit. Other errors return at once, and a soft limit at or above the hard one is ignored.
	if (soft_limit < hard_limit) {
		efi_status_t status = allocate_pages_below(size, addr, soft_limit);
		if (status != EFI_OUT_OF_RESOURCES)
			return status;
	}
	return allocate_pages_below(size, addr, hard_limit);
}

efi_status_t load_cmdline_files(u64 image, const char16_t *option, u32 option_bytes,
				u64 soft_limit, u64 hard_limit, u64 *load_addr, u64 *load_size)
{
	if (!load_addr || !load_size)
		return EFI_INVALID_PARAMETER;

	u64 options = efi_read_field(image, EFI_LI_LOAD_OPTIONS);
	u32 options_size = *(const u32 *)(uintptr_t)(image + (firmware_is_64bit ? EFI_LI_LOAD_OPTIONS_SIZE.off64
										: EFI_LI_LOAD_OPTIONS_SIZE.off32));
	apply_load_option_quirk(&options, &options_size);
	const u16 *cursor = (const u16 *)(uintptr_t)options;
	u64 remaining = cursor ? options_size / 2 : 0;
	u64 option_units = option_bytes / 2;

	u64 chunk = stub_nochunk ? ~0ull : READ_CHUNK;
	u64 buf = 0, buf_bytes = 0, total = 0;
	efi_status_t status = EFI_SUCCESS;

	for (;;) {
		u64 k = 0;
		bool found = false;
		for (; remaining > k + option_units; k++) {
			if (memcmp(cursor + k, option, option_bytes) == 0) {
				found = true;
				break;
			}
		}
		if (!found)
			break;
		cursor += k + option_units;
		remaining -= k + option_units;
		while (remaining && (*cursor == '/' || *cursor == '\\')) {
			cursor++;
			remaining--;
		}

		u16 name[FILE_NAME_UNITS], shown[FILE_NAME_UNITS];
		const u16 *path = cursor;
		unsigned n = 0;
		while (remaining) {
			u16 c = *cursor++;
			remaining--;
			if (c == 0 || c == ' ' || c == '\n')
				break;
			if (n == FILE_NAME_UNITS - 1) {
				status = refuse_long_path(path);
				goto fail;
			}
			name[n++] = c;
		}
		name[n] = 0;

		u64 root = 0, file = 0;
		status = open_file_volume(image, name, &root);
		if (status != EFI_SUCCESS)
			goto fail;

		for (u16 *p = name; *p; p++)
			if (*p == '/')
				*p = '\\';
		{
			const efi_arg a[] = { efi_out(&file), efi_w(name), efi_u64(EFI_FILE_MODE_READ), efi_u64(0) };
			status = member_call(root, FILE_OPEN, 4, a);
		}
		printable_name(shown, FILE_NAME_UNITS, name, FILE_NAME_UNITS);
		if (status != EFI_SUCCESS) {
			stub_printk(STUB_ERR "ERROR: Failed to open file: %ls\n", (const wchar_t *)shown);
			file_close(root);
			goto fail;
		}

		__attribute__((aligned(8))) u8 info[FILE_INFO_BYTES];
		u64 info_size = sizeof(info);
		{
			const efi_arg a[] = { efi_w(&file_info_guid), efi_out(&info_size), efi_w(info) };
			status = member_call(file, FILE_GET_INFO, 3, a);
		}
		if (status != EFI_SUCCESS) {
			stub_printk(STUB_ERR "ERROR: Failed to get file info\n");
			file_close(file);
			file_close(root);
			goto fail;
		}
		u64 size, attribute;
		memcpy(&size, info + FILE_INFO_FILE_SIZE, sizeof(size));
		memcpy(&attribute, info + FILE_INFO_ATTRIBUTE, sizeof(attribute));
		if (attribute & EFI_FILE_DIRECTORY) {
			stub_printk(STUB_ERR "ERROR: File is a directory: %ls\n", (const wchar_t *)shown);
			file_close(file);
			file_close(root);
			status = EFI_INVALID_PARAMETER;
			goto fail;
		}

		if (BOOT_ALIGN_UP(total, 4096ull) < BOOT_ALIGN_UP(total + size, 4096ull)) {
			u64 grown = 0;
			status = allocate_files_buffer(total + size, &grown, soft_limit, hard_limit);
			if (status != EFI_SUCCESS) {
				stub_printk(STUB_ERR "ERROR: Failed to allocate memory for files\n");
				file_close(file);
				file_close(root);
				goto fail;
			}
			if (buf) {
				memcpy((void *)(uintptr_t)grown, (const void *)(uintptr_t)buf, total);
				release_pages(buf_bytes, buf);
			}
			buf = grown;
			buf_bytes = total + size;
		}

		for (u64 done = 0; done < size;) {
			u64 want = size - done < chunk ? size - done : chunk;
			u64 got = want;
			const efi_arg a[] = { efi_out(&got), efi_w(buf + total + done) };
			status = member_call(file, FILE_READ, 2, a);
			// A read that delivers nothing before the end would never finish.
			if (status == EFI_SUCCESS && !got)
				status = EFI_LOAD_ERROR;
			if (status != EFI_SUCCESS) {
				stub_printk(STUB_ERR "ERROR: Failed to read file\n");
				file_close(file);
				file_close(root);
				goto fail;
			}
			done += got < want ? got : want;
		}
		file_close(file);
		file_close(root);
		total += size;
	}

	*load_addr = buf;
	*load_size = total;
	return total ? EFI_SUCCESS : EFI_NOT_READY;

fail:
	release_pages(buf_bytes, buf);
	return status;
}

efi_status_t load_initrd(u64 image, u64 soft_limit, u64 hard_limit, ostri_efi_initrd **table)
{
	if (stub_noinitrd)
		return EFI_SUCCESS;

	efi_status_t status;
	u64 addr = 0, size = 0, alloc_bytes = 0;
	u64 path = (u64)(uintptr_t)efi_initrd_media_path, handle = 0, lf2 = 0;
	ostri_efi_initrd *tbl = nullptr;

	status = locate_device_path(&load_file2_guid, &path, &handle);
	if (status == EFI_SUCCESS)
		status = efi_handle_protocol(handle, &load_file2_guid, &lf2);
	if (status == EFI_SUCCESS) {
		{
			const efi_arg a[] = { efi_w(path), efi_w((u64)0), efi_out(&size), efi_w((u64)0) };
			status = member_call(lf2, efi_protocol_member(0), 4, a);
		}
		if (status != EFI_BUFFER_TOO_SMALL) {
			status = EFI_LOAD_ERROR;
			goto fail;
		}
		alloc_bytes = size;
		status = allocate_pages_below(size, &addr, hard_limit);
		if (status != EFI_SUCCESS && status != EFI_NOT_FOUND)
			goto fail;
	}
	if (status == EFI_SUCCESS) {
		{
			const efi_arg a[] = { efi_w(path), efi_w((u64)0), efi_out(&size), efi_w(addr) };
			status = member_call(lf2, efi_protocol_member(0), 4, a);
		}
		if (status != EFI_SUCCESS) {
			release_pages(alloc_bytes, addr);
			status = EFI_LOAD_ERROR;
			goto fail;
		}
		stub_printk(STUB_INFO "Loaded initrd from OSTRI_EFI_INITRD_MEDIA_GUID device path\n");
		if (size && measure_tagged_event(addr, size, 0) == 0)
			stub_printk(STUB_INFO "Measured initrd data into PCR 9\n");
	} else if (status == EFI_NOT_FOUND) {
		if (!image)
			return EFI_SUCCESS;
		status = load_cmdline_files(image, initrd_option, 14, soft_limit, hard_limit, &addr, &size);
		if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY)
			return EFI_SUCCESS;
		if (status != EFI_SUCCESS)
			goto fail;
		alloc_bytes = size;
		stub_printk(STUB_INFO "Loaded initrd from command line option\n");
	} else {
		goto fail;
	}

	status = efi_allocate_pool(EfiLoaderData, sizeof(*tbl), (void **)&tbl);
	if (status != EFI_SUCCESS) {
		release_pages(alloc_bytes, addr);
		goto fail;
	}
	tbl->base = addr;
	tbl->size = size;
	{
		u64 previous = find_config_table(initrd_media_guid);
		status = efi_install_configuration_table(&initrd_media_guid, (u64)(uintptr_t)tbl);
		if (status != EFI_SUCCESS) {
			efi_free_pool(tbl);
			release_pages(alloc_bytes, addr);
			goto fail;
		}
		stub_undo_pages(addr, alloc_bytes);
		stub_undo_pool(tbl, 0);
		stub_undo_table(&initrd_media_guid, previous);
	}
	if (table)
		*table = tbl;
	return EFI_SUCCESS;

fail:
	stub_printk(STUB_ERR "ERROR: Failed to load initrd: 0x%lx\n", (unsigned long)status);
	return status;
}

} /* extern "C" */
