// SMBIOS record lookup through the firmware's SMBIOS protocol, and the quirks
// of Apple firmware: its device properties go to the kernel proper as a
// setup_data record, and some MacBookPro models only keep all their devices
// powered when the firmware is told that the OS is theirs.
#include <boot/efi.h>
#include <boot/string.h>

extern "C" {

static const efi_guid_t smbios_protocol_guid = EFI_SMBIOS_PROTOCOL_GUID;
static const efi_guid_t apple_properties_guid = APPLE_PROPERTIES_PROTOCOL_GUID;
static const efi_guid_t apple_set_os_guid = APPLE_SET_OS_PROTOCOL_GUID;

enum {
	SMBIOS_GET_NEXT = 3
};
enum {
	APPLE_PROPERTIES_VERSION = 0,
	APPLE_PROPERTIES_GET_ALL = 4
};
#define APPLE_PROPERTIES_SUPPORTED_VERSION 0x10000u
/* Set-OS protocol (64-bit firmware only): u64 version, then two functions. */
#define APPLE_SET_OS_VERSION_OFF 0
#define APPLE_SET_OS_SET_VERSION_OFF 8
#define APPLE_SET_OS_SET_VENDOR_OFF 16

/* Models whose firmware needs the OS announced. */
static const char apple_set_os_models[8][15] = {
	"MacBookPro11,3",
	"MacBookPro11,5",
	"MacBookPro13,3",
	"MacBookPro14,3",
	"MacBookPro15,1",
	"MacBookPro15,3",
	"MacBookPro16,1",
	"MacBookPro16,4",
};

const u8 *find_smbios_record(u8 type)
{
	u64 smbios = 0;
	if (efi_locate_protocol(&smbios_protocol_guid, 0, &smbios) != EFI_SUCCESS || !smbios)
		return nullptr;

	u16 handle = 0xfffe; /* start of the search */
	u8 filter = type;
	u64 record = 0;
	const efi_arg a[] = { efi_w(&handle), efi_w(&filter), efi_out(&record), efi_w((u64)0) };
	if (efi_protocol_call(smbios, SMBIOS_GET_NEXT, 4, a) != EFI_SUCCESS)
		return nullptr;
	return (const u8 *)(uintptr_t)record;
}

const char *smbios_record_string(const u8 *record, const u8 *field)
{
	if (!record)
		return nullptr;
	const char *s = (const char *)record + record[1];
	for (u32 n = 1; *field > n; n++) {
		if (!*s)
			return nullptr;
		s += strlen(s) + 1;
	}
	return s;
}

static efi_status_t properties_get_all(u64 proto, void *buffer, u32 *size)
{
	// The size is a UINT32 in both layouts: no widening of the out-parameter.
	const efi_arg a[] = { efi_w(buffer), efi_w(size) };
	return efi_protocol_call(proto, APPLE_PROPERTIES_GET_ALL, 2, a);
}

static void collect_apple_properties(boot_params *bp)
{
	u64 proto = 0;
	if (efi_locate_protocol(&apple_properties_guid, 0, &proto) != EFI_SUCCESS || !proto)
		return;

	if (efi_read_field(proto, efi_protocol_member(APPLE_PROPERTIES_VERSION)) !=
	    APPLE_PROPERTIES_SUPPORTED_VERSION) {
		stub_printk(STUB_ERR "ERROR: Unsupported properties proto version\n");
		return;
	}

	u32 size = 0;
	properties_get_all(proto, nullptr, &size);
	if (!size)
		return;

	setup_data *rec;
	efi_status_t status;
	do {
		void *p = nullptr;
		if (efi_allocate_pool(EfiLoaderData, sizeof(setup_data) + (u64)size, &p) != EFI_SUCCESS) {
			stub_printk(STUB_ERR "ERROR: Failed to allocate memory for 'properties'\n");
			return;
		}
		rec = (setup_data *)p;
		status = properties_get_all(proto, rec->data, &size);
		if (status != EFI_SUCCESS)
			efi_free_pool(rec);
	} while (status == EFI_BUFFER_TOO_SMALL);

	// A record the firmware did not fill would hand the kernel garbage.
	if (status != EFI_SUCCESS)
		return;

	rec->type = SETUP_TYPE_APPLE_PROPERTIES;
	rec->len = size;
	setup_data_append(bp, rec);
}

static bool model_needs_set_os(const char *product)
{
	for (const char *model : apple_set_os_models)
		if (!strcmp(product, model))
			return true;
	return false;
}

static efi_status_t set_os_call(u64 proto, u32 off, const char *text)
{
	const efi_arg a[] = { efi_w(text) };
	return firmware_call(*(const u64 *)(uintptr_t)(proto + off), 1, a);
}

static void apple_set_os(void)
{
	const u8 *record = find_smbios_record(1);
	if (!record)
		return;
	const char *product = smbios_record_string(record, record + 5);
	if (!product || !model_needs_set_os(product))
		return;

	u64 proto = 0;
	if (efi_locate_protocol(&apple_set_os_guid, 0, &proto) != EFI_SUCCESS || !proto)
		return;

	u64 version = *(const u64 *)(uintptr_t)(proto + APPLE_SET_OS_VERSION_OFF);
	if (version > 1 && set_os_call(proto, APPLE_SET_OS_SET_VENDOR_OFF, "Apple Inc.") != EFI_SUCCESS)
		stub_printk(STUB_ERR "ERROR: Failed to set OS vendor via apple_set_os\n");
	if (version > 0 && set_os_call(proto, APPLE_SET_OS_SET_VERSION_OFF, "Mac OS X 10.9") != EFI_SUCCESS)
		stub_printk(STUB_ERR "ERROR: Failed to set OS version via apple_set_os\n");
}

void apple_firmware_quirks(boot_params *bp)
{
	static const char16_t apple[] = u"Apple";
	static_assert(sizeof(apple) == 12);

	const void *vendor = (const void *)(uintptr_t)efi_systab_field(EFI_ST_FW_VENDOR);
	if (memcmp(vendor, apple, sizeof(apple)))
		return;

	collect_apple_properties(bp);

	if (!firmware_is_64bit)
		return;
	apple_set_os();
}

} /* extern "C" */
