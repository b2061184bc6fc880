// The spine of the stub: the PE entry's boot parameters page and the whole
// boot under firmware, ending in the jump to the kernel proper.
#include <boot/efi.h>
#include <boot/idt.h>
#include <boot/cmdline.h>
#include <boot/extract.h>
#include <boot/image_contract.h>
#include <boot/kaslr.h>
#include <boot/sev.h>
#include <boot/string.h>

extern "C" {

u64 stub_loaded_image;
u64 stub_dxe_services;
u64 stub_memory_attribute_protocol;
const char *physical_kaslr_blocker;

static const char kaslr_disabling_options[3][14] = { "mem=", "memmap=", "hugepages=" };
static const u16 ami_firmware_vendor[20] = { 'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M',
					     'e', 'g', 'a', 't', 'r', 'e', 'n', 'd', 's', 0 };

static const efi_guid_t loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
static const efi_guid_t dxe_services_guid = DXE_SERVICES_TABLE_GUID;
static const efi_guid_t memory_attribute_guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
static const efi_guid_t memory_acceptance_guid = MEMORY_ACCEPTANCE_PROTOCOL_GUID;
static const efi_guid_t gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

static bool systab_signature_ok(u64 systab)
{
	return *(const u64 *)(uintptr_t)systab == EFI_SYSTEM_TABLE_SIGNATURE;
}

void exit_to_firmware(u64 handle, efi_status_t status)
{
	stub_undo_all();
	const efi_arg a[] = { efi_w(handle), efi_st(status), efi_w((u64)0), efi_w((u64)0) };
	efi_bs_call(EFI_BS_EXIT, 4, a);
	efi_halt_forever();
}

void decompress_error_callback(const char *message)
{
	stub_printk(STUB_WARN "WARNING: Decompression failed: %s\n", message);
}

efi_status_t pe_entry_body(u64 handle, u64 system_table)
{
	stub_system_table = system_table;
	if (!systab_signature_ok(system_table))
		exit_to_firmware(handle, EFI_INVALID_PARAMETER);

	efi_status_t status = efi_handle_protocol(handle, &loaded_image_guid, &stub_loaded_image);
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
		exit_to_firmware(handle, status);
	}

	u64 page = 0;
	status = allocate_pages_below(4096, &page, ~0ull);
	if (status != EFI_SUCCESS)
		exit_to_firmware(handle, status);
	stub_undo_pages(page, 4096);

	boot_params *bp = (boot_params *)(uintptr_t)page;
	memset(bp, 0, sizeof(*bp));
	bp->hdr.type_of_loader = 0x21;
	bp->hdr.root_flags = 1;
	bp->hdr.vid_mode = 0xffff;
	bp->hdr.initrd_addr_max = 0x7fffffff;

	int len = 0;
	char *cmdline = convert_load_options_to_cmdline(stub_loaded_image, &len);
	if (!cmdline)
		exit_to_firmware(handle, EFI_OUT_OF_RESOURCES);
	stub_undo_pool(cmdline, 0);
	u64 cl = (u64)(uintptr_t)cmdline;
	bp->hdr.cmd_line_ptr = (u32)cl;
	bp->ext_cmd_line_ptr = (u32)(cl >> 32);

	efi_stub_entry(handle, system_table, bp);
}

static void find_kaslr_blocker(const char *cmdline)
{
	if (!cmdline)
		return;
	for (unsigned i = 0; i < 3; i++) {
		const char *p = strstr(cmdline, kaslr_disabling_options[i]);
		if (p && (p == cmdline || (char_class_table[(u8)p[-1]] & CHAR_CLASS_SPACE))) {
			physical_kaslr_blocker = kaslr_disabling_options[i];
			return;
		}
	}
}

static bool is_old_ami_firmware(void)
{
	u32 revision = *(const u32 *)(uintptr_t)(stub_system_table + EFI_ST_REVISION.off64);
	if (revision > 0x20000)
		return false;
	u64 vendor = efi_systab_field(EFI_ST_FW_VENDOR);
	return memcmp((const void *)(uintptr_t)vendor, ami_firmware_vendor, sizeof(ami_firmware_vendor)) == 0;
}

static void setup_graphics(boot_params *bp)
{
	screen_info *si = &bp->screen_info;
	memset(si, 0, sizeof(*si));

	u64 size = 0;
	efi_status_t status = efi_locate_handle(ByProtocol, &gop_guid, 0, &size, nullptr);
	if (status == EFI_BUFFER_TOO_SMALL) {
		if (setup_gop(si, &gop_guid, size) == EFI_SUCCESS)
			return;
	} else if (status == EFI_SUCCESS) {
		return;
	}
	setup_uga(si);
}

static void call_memory_acceptance(void)
{
	u64 proto = 0;
	if (efi_locate_protocol(&memory_acceptance_guid, 0, &proto) != EFI_SUCCESS || !proto)
		return;
	if (efi_protocol_call(proto, 0, 0, nullptr) != EFI_SUCCESS)
		stub_printk(STUB_ERR "ERROR: Memory acceptance protocol failed\n");
}

[[noreturn]] static void fail(u64 handle, efi_status_t status)
{
	stub_printk(STUB_ERR "ERROR: efi_stub_entry() failed!\n");
	exit_to_firmware(handle, status);
}

void efi_stub_entry(u64 handle, u64 system_table, boot_params *bp)
{
	efi_status_t status;

	current_boot_params = bp;
	stub_system_table = system_table;
	if (!systab_signature_ok(system_table))
		exit_to_firmware(handle, EFI_INVALID_PARAMETER);

	u64 bits = snp_unsupported_feature_bits(read_sev_status());
	if (bits) {
		stub_printk(STUB_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
			    (unsigned long long)bits);
		exit_to_firmware(handle, EFI_UNSUPPORTED);
	}

	stub_dxe_services = find_config_table(dxe_services_guid);
	if (stub_dxe_services &&
	    *(const u64 *)(uintptr_t)stub_dxe_services != EFI_DXE_SERVICES_SIGNATURE) {
		stub_printk(STUB_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
		stub_dxe_services = 0;
	}

	efi_locate_protocol(&memory_attribute_guid, 0, &stub_memory_attribute_protocol);

	status = efi_setup_5level_paging();
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: efi_setup_5level_paging() failed!\n");
		fail(handle, status);
	}

	const char *cmdline = (const char *)(uintptr_t)boot_params_cmd_line_addr(bp);
	find_kaslr_blocker(cmdline);

	status = parse_stub_options(cmdline);
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Failed to parse options\n");
		fail(handle, status);
	}

	if (stub_mem_encrypt > 0)
		bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

	u64 footprint = kernel_image_footprint;
	u64 size = kernel_output_size();
	u64 virt = KERNEL_LINK_ADDRESS;
	u32 phys_seed = 0;

	if (!stub_nokaslr) {
		u64 seed = 0;
		get_rng_bytes(sizeof(seed), &seed);
		seed ^= kaslr_get_random_long("EFI");
		virt = BOOT_ALIGN_DOWN(KERNEL_LINK_ADDRESS +
					       (((KERNEL_VIRT_WINDOW - footprint) * (seed >> 32)) >> 32),
				       KERNEL_ALIGNMENT);
		phys_seed = (u32)seed;
		if (is_old_ami_firmware()) {
			stub_printk(STUB_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
			phys_seed = 0;
		} else if (physical_kaslr_blocker) {
			stub_printk(STUB_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
				    physical_kaslr_blocker);
			phys_seed = 0;
		}
		current_boot_params->hdr.loadflags |= KASLR_FLAG;
	}

	u64 address = 0;
	status = random_allocate_pages(size, KERNEL_ALIGNMENT, &address, phys_seed, EfiLoaderCode,
				       KERNEL_LINK_ADDRESS,
				       firmware_is_64bit ? ~0ull : 0xffffffffull);
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Failed to decompress kernel\n");
		fail(handle, status);
	}
	stub_undo_pages(address, size);

	u64 entry = decompress_and_load_kernel(address, virt, decompress_error_callback);
	if (entry == DECOMPRESS_FAILED) {
		stub_printk(STUB_ERR "ERROR: Failed to decompress kernel\n");
		fail(handle, EFI_LOAD_ERROR);
	}

	status = protect_kernel_text_range(address, kernel_text_span);
	if (status != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Failed to decompress kernel\n");
		fail(handle, status);
	}

	ostri_efi_initrd *initrd = nullptr;
	status = load_initrd(stub_loaded_image, bp->hdr.initrd_addr_max, ~0ull, &initrd);
	if (status != EFI_SUCCESS)
		fail(handle, status);
	if (initrd && initrd->size) {
		bp->hdr.ramdisk_image = (u32)initrd->base;
		bp->ext_ramdisk_image = (u32)(initrd->base >> 32);
		bp->hdr.ramdisk_size = (u32)initrd->size;
		bp->ext_ramdisk_size = (u32)(initrd->size >> 32);
	}

	if (bp->secure_boot == 0)
		bp->secure_boot = get_secure_boot_mode();

	request_memory_overwrite_on_reset();
	install_random_seed_table();
	install_tpm_event_log_table();

	setup_graphics(bp);
	// Records appended from here on are ours to take back.
	stub_undo_setup_data((u64)(uintptr_t)setup_data_tail(bp));
	collect_pci_option_roms(bp);
	apple_firmware_quirks(bp);
	call_memory_acceptance();

	status = exit_boot(handle, bp);
	if (status != EFI_SUCCESS) {
		// Past a successful ExitBootServices there is no console and no
		// Exit: stop here with interrupts off.
		if (stub_boot_services_exited)
			efi_halt_forever();
		stub_printk(STUB_ERR "ERROR: exit_boot() failed!\n");
		fail(handle, status);
	}

	stub_catch_exceptions();
	sev_setup(bp);
	switch_paging_levels();
	stub_release_exceptions();
	efi_jump_to_kernel(address + entry, bp);
}

} /* extern "C" */
