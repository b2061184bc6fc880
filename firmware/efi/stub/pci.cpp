// PCI through the firmware's PCI I/O instances: option ROMs handed on as
// setup_data records, and bus mastering stopped below bridges on request.
#include <boot/efi_protocols.h>
#include <boot/string.h>

extern "C" {

// Both entry points fetch the list of PCI I/O handles, visit each device through its protocol
// instance and free the list at the end. collect_pci_option_roms copies ROM images into pool
// records and appends them to the setup_data chain in boot_params. disable_pci_bridge_busmaster
// makes two passes, first detaching drivers and then clearing the bus-master bit in bridges. A
// device that fails a step is skipped, so one bad device does not stop the rest.
static const efi_guid_t pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;

#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_MASTER 0x0004
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_BRIDGE_PCI 0x0604
#define PCI_ROM_SIZE_MAX 0x1000000ull

// The firmware fills the buffer with handles of its own pointer width, so 32-bit ones must be
// widened one by one.
static u64 handle_at(const void *buf, u64 i)
{
	if (firmware_is_64bit)
		return ((const u64 *)buf)[i];
	return ((const u32 *)buf)[i];
}

/* All PCI I/O handles in a pool buffer, or NULL; report: print failures. */
static void *get_pci_handles(u64 *count, bool report)
{
	u64 size = 0;
	efi_status_t status = efi_locate_handle(ByProtocol, &pci_io_guid, 0, &size, nullptr);
	// The call without a buffer should fail with the needed size. Any other result gives no list,
	// and EFI_NOT_FOUND, a machine without such handles, is not reported.
	if (status != EFI_BUFFER_TOO_SMALL) {
		if (report && status != EFI_SUCCESS && status != EFI_NOT_FOUND)
			stub_printk(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
		return nullptr;
	}
	void *buf = nullptr;
	if (efi_allocate_pool(EfiLoaderData, size, &buf) != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
		return nullptr;
	}
	if (efi_locate_handle(ByProtocol, &pci_io_guid, 0, &size, buf) != EFI_SUCCESS) {
		if (report)
			stub_printk(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
		efi_free_pool(buf);
		return nullptr;
	}
	*count = size / (firmware_is_64bit ? 8 : 4);
	// The caller frees the buffer. The count comes from the size of the second call, which may be
	// smaller than the first.
	return buf;
}

// Transfers one 16-bit configuration register. member selects read or write, and value is the
// target or the source accordingly.
static efi_status_t pci_config16(u64 pci, unsigned member, u32 offset, u16 *value)
{
	const efi_arg a[] = { efi_w((u64)EFI_PCI_IO_WIDTH_UINT16), efi_w((u64)offset), efi_w((u64)1),
			      efi_w(value) };
	return efi_protocol_call(pci, member, 4, a);
}

static efi_status_t pci_location(u64 pci, u64 *seg, u64 *bus, u64 *dev, u64 *fn)
{
	*seg = *bus = *dev = *fn = 0;
	const efi_arg a[] = { efi_out(seg), efi_out(bus), efi_out(dev), efi_out(fn) };
	return efi_protocol_call(pci, EFI_PCI_IO_GET_LOCATION, 4, a);
}

void collect_pci_option_roms(boot_params *bp)
{
	u64 count = 0;
	void *handles = get_pci_handles(&count, false);
	if (!handles)
		return;

	setup_data *end = nullptr;
	for (u64 p = bp->hdr.setup_data; p; p = end->next)
		end = (setup_data *)(uintptr_t)p;

	for (u64 i = 0; i < count; i++) {
		u64 pci = 0;
		if (efi_handle_protocol(handle_at(handles, i), &pci_io_guid, &pci) != EFI_SUCCESS || !pci)
			continue;
		u64 image = efi_read_field(pci, EFI_PCI_IO_ROM_IMAGE);
		u64 size = *(const u64 *)(uintptr_t)(pci + (firmware_is_64bit ? EFI_PCI_IO_ROM_SIZE.off64
									      : EFI_PCI_IO_ROM_SIZE.off32));
		if (!image || size < 1 || size > PCI_ROM_SIZE_MAX)
			continue;

		void *buf = nullptr;
		if (efi_allocate_pool(EfiLoaderData, size + sizeof(pci_setup_rom), &buf) != EFI_SUCCESS) {
			stub_printk(STUB_ERR "ERROR: Failed to allocate memory for 'rom'\n");
			continue;
		}
		pci_setup_rom *rom = (pci_setup_rom *)buf;
		u8 *raw = (u8 *)buf;
		memset(rom, 0, sizeof(*rom));
		rom->data.type = SETUP_TYPE_PCI_ROM;
		rom->data.len = (u32)(size + sizeof(*rom) - sizeof(rom->data));
		rom->data.next = 0;
		rom->pcilen = size;

		u16 word = 0;
		if (pci_config16(pci, EFI_PCI_IO_PCI_READ, PCI_VENDOR_ID, &word) != EFI_SUCCESS) {
			stub_printk(STUB_ERR "ERROR: Failed to read rom->vendor\n");
			efi_free_pool(buf);
			continue;
		}
		rom->vendor = word;
		if (pci_config16(pci, EFI_PCI_IO_PCI_READ, PCI_DEVICE_ID, &word) != EFI_SUCCESS) {
			stub_printk(STUB_ERR "ERROR: Failed to read rom->devid\n");
			efi_free_pool(buf);
			continue;
		}
		rom->devid = word;

		// Segment, bus, device and function go straight into the record.
		if (pci_location(pci, (u64 *)(raw + 32), (u64 *)(raw + 40), (u64 *)(raw + 48),
				 (u64 *)(raw + 56)) != EFI_SUCCESS) {
			efi_free_pool(buf);
			continue;
		}
		memcpy(rom->romdata, (const void *)(uintptr_t)image, size);

		if (end)
			end->next = (u64)(uintptr_t)rom;
		else
			bp->hdr.setup_data = (u64)(uintptr_t)rom;
		end = &rom->data;
	}
	efi_free_pool(handles);
}

void disable_pci_bridge_busmaster(void)
{
	u64 count = 0;
	void *handles = get_pci_handles(&count, true);
	if (!handles)
		return;

	// Stop the drivers of every function off bus 0, except VGA controllers.
	for (u64 i = 0; i < count; i++) {
		u64 h = handle_at(handles, i), pci = 0, seg, bus, dev, fn;
		if (efi_handle_protocol(h, &pci_io_guid, &pci) != EFI_SUCCESS || !pci)
			continue;
		// A device whose location cannot be read is left alone, like those on bus 0.
		if (pci_location(pci, &seg, &bus, &dev, &fn) != EFI_SUCCESS || bus == 0)
			continue;
		u16 cls;
		if (pci_config16(pci, EFI_PCI_IO_PCI_READ, PCI_CLASS_DEVICE, &cls) != EFI_SUCCESS ||
		    cls == PCI_CLASS_DISPLAY_VGA)
			continue;
		// With zero for both the driver and the child, all drivers are detached from the handle.
		// This comes before the bridge pass, so they can stop their devices while transfers still
		// get through.
		const efi_arg a[] = { efi_w(h), efi_w((u64)0), efi_w((u64)0) };
		efi_bs_call(EFI_BS_DISCONNECT_CONTROLLER, 3, a);
	}

	// Then no bridge forwards bus-master cycles any more.
	for (u64 i = 0; i < count; i++) {
		u64 pci = 0;
		// The instance is looked up again rather than kept from the first pass, as the disconnects
		// may have changed what a handle carries.
		if (efi_handle_protocol(handle_at(handles, i), &pci_io_guid, &pci) != EFI_SUCCESS || !pci)
			continue;
		u16 cls, command;
		if (pci_config16(pci, EFI_PCI_IO_PCI_READ, PCI_CLASS_DEVICE, &cls) != EFI_SUCCESS ||
		    cls != PCI_CLASS_BRIDGE_PCI)
			continue;
		// Bridges that already have the bit clear need no write.
		if (pci_config16(pci, EFI_PCI_IO_PCI_READ, PCI_COMMAND, &command) != EFI_SUCCESS ||
		    !(command & PCI_COMMAND_MASTER))
			continue;
		// Only this bit changes: 0x0107 becomes 0x0103, so memory and I/O decoding stay as they
		// were.
		command &= (u16)~PCI_COMMAND_MASTER;
		if (pci_config16(pci, EFI_PCI_IO_PCI_WRITE, PCI_COMMAND, &command) != EFI_SUCCESS)
			stub_printk(STUB_ERR "ERROR: Failed to disable PCI busmastering\n");
	}
	efi_free_pool(handles);
}

} /* extern "C" */
