// Secure Boot state for the kernel proper, and the memory-overwrite request
// on reset, from firmware variables.
#include <boot/efi.h>

#define EFI_VARIABLE_NON_VOLATILE 0x1u
#define MOR_ATTRIBUTES 0x7u /* non-volatile, boot-service and runtime access */

extern "C" {

static const efi_guid_t global_variable_guid = EFI_GLOBAL_VARIABLE_GUID;
static const efi_guid_t shim_vendor_guid = SHIM_VENDOR_GUID;
static const efi_guid_t mor_control_guid = MEMORY_ONLY_RESET_CONTROL_GUID;

static const char16_t secure_boot_name[] = u"SecureBoot";
static const char16_t setup_mode_name[] = u"SetupMode";
static const char16_t moksbstate_name[] = u"MokSBStateRT";
static const char16_t mor_control_name[] = u"MemoryOverwriteRequestControl";

efi_status_t read_firmware_variable(const char16_t *name, const efi_guid_t *vendor,
				    u32 *attributes, u64 *size, void *data)
{
	const efi_arg a[] = { efi_w(name), efi_w(vendor), efi_w(attributes), efi_out(size), efi_w(data) };
	return efi_rt_call(EFI_RT_GET_VARIABLE, 5, a);
}

efi_status_t write_firmware_variable(const char16_t *name, const efi_guid_t *vendor,
				     u32 attributes, u64 size, const void *data)
{
	const efi_arg a[] = { efi_w(name), efi_w(vendor), efi_w(attributes), efi_w(size), efi_w(data) };
	return efi_rt_call(EFI_RT_SET_VARIABLE, 5, a);
}

static efi_status_t read_byte(const char16_t *name, const efi_guid_t *vendor, u32 *attr, u8 *value)
{
	u64 size = 1;
	return read_firmware_variable(name, vendor, attr, &size, value);
}

u8 get_secure_boot_mode(void)
{
	u8 secboot = 0, setupmode = 0, moksb = 0;
	u32 attr = 0;

	efi_status_t status = read_byte(secure_boot_name, &global_variable_guid, nullptr, &secboot);
	if (status == EFI_NOT_FOUND)
		return efi_secureboot_mode_disabled;
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
		return efi_secureboot_mode_unknown;
	}

	read_byte(setup_mode_name, &global_variable_guid, nullptr, &setupmode);
	if (secboot == 0 || setupmode == 1)
		return efi_secureboot_mode_disabled;

	// A shim told to skip verification leaves a volatile copy of its state.
	status = read_byte(moksbstate_name, &shim_vendor_guid, &attr, &moksb);
	if (status == EFI_SUCCESS && !(attr & EFI_VARIABLE_NON_VOLATILE) && moksb == 1)
		return efi_secureboot_mode_disabled;

	stub_printk(STUB_INFO "UEFI Secure Boot is enabled.\n");
	return efi_secureboot_mode_enabled;
}

void request_memory_overwrite_on_reset(void)
{
	u64 size = 0;
	efi_status_t status = read_firmware_variable(mor_control_name, &mor_control_guid, nullptr, &size, nullptr);
	if (status == EFI_NOT_FOUND)
		return;
	static const u8 clear_on_reset = 1;
	write_firmware_variable(mor_control_name, &mor_control_guid, MOR_ATTRIBUTES, 1, &clear_on_reset);
}

} /* extern "C" */
