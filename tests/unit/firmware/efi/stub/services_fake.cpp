/*
 * Plays the firmware side of the stub's calls, with answers taken from the Services object that sv
 * points to. attach() writes the addresses of these functions into the service and protocol
 * tables; the stub then finds a protocol through the locate or handle functions and calls its
 * members from there. What a test sets in Services decides statuses and data, and the functions
 * write logs, counts and open handles back into it. attach() must run after the core tables are
 * installed, and the Services object must outlive the calls.
 */
#include "services_fake.h"

#include <cstdlib>

#include <boot/efi_protocols.h>
#include <boot/pgtable_switch.h>

extern "C" {
u64 memory_encryption_mask;

// Only records its arguments and returns, so no page tables are switched.
void x86_host_call_trampoline(u64 code, u64 root)
{
	svc::hw.trampoline_calls++;
	svc::hw.trampoline_code = code;
	svc::hw.trampoline_root = root;
}
}

namespace svc {

Hw hw;
// A pointer, not a copy: changes a test makes after attach() take effect on the next call.
Services *sv;

namespace {

// Arbitrary distinct handles, compared by value in this file and not dereferenced.
constexpr u64 LF2_HANDLE = 0x1f2, IMAGE_DEVICE = 0xde1, DEVPATH_DEVICE = 0xde2, PCI_DEVICE = 0x9c1;

bool same(const efi_guid_t *a, const efi_guid_t &b) { return memcmp(a, &b, 16) == 0; }

template <typename F> void put_fn(u8 *table, unsigned off, F fn)
{
	u64 v = (u64)(uintptr_t)fn;
	memcpy(table + off, &v, 8);
}

// A null name gives an empty string.
std::u16string str16(const u16 *s)
{
	std::u16string r;
	while (s && *s)
		r.push_back(*s++);
	return r;
}
std::string narrow(const std::u16string &s) { return std::string(s.begin(), s.end()); }

// Variables
efi_status_t EFIAPI get_variable(const u16 *name, const efi_guid_t *, u32 *attr, u64 *size, void *data)
{
	ENTER("GetVariable");
	std::u16string n = str16(name);
	sv->var_log.push_back("get " + narrow(n) + " " + std::to_string(*size));
	auto f = sv->get_fails.find(n);
	// An injected failure hits real reads only. A probe with no buffer and size 0 passes by it and
	// gets the answer that vars gives.
	if (f != sv->get_fails.end() && (data || *size))
		return f->second;
	auto it = sv->vars.find(n);
	if (it == sv->vars.end())
		return EFI_NOT_FOUND;
	u64 need = it->second.data.size();
	// A short buffer gets the needed size back, while data and attributes stay unwritten.
	if (*size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	*size = need;
	memcpy(data, it->second.data.data(), need);
	if (attr)
		*attr = it->second.attr;
	return EFI_SUCCESS;
}

efi_status_t EFIAPI set_variable(const u16 *name, const efi_guid_t *, u32 attr, u64 size, const void *data)
{
	ENTER("SetVariable");
	std::u16string n = str16(name);
	sv->var_log.push_back("set " + narrow(n) + " " + std::to_string(attr) + " " + std::to_string(size));
	// Checked before anything changes, so a failed write or delete leaves the variable as it was.
	auto f = sv->set_fails.find(n);
	if (f != sv->set_fails.end())
		return f->second;
	// Size 0 means delete, as in UEFI, and deleting an absent variable is an error.
	if (!size) {
		if (!sv->vars.erase(n))
			return EFI_NOT_FOUND;
		return EFI_SUCCESS;
	}
	sv->vars[n] = Var{ std::vector<u8>((const u8 *)data, (const u8 *)data + size), attr };
	return EFI_SUCCESS;
}

// Random-number protocol
alignas(8) u8 rng_proto[16];
efi_status_t EFIAPI get_rng(void *, const efi_guid_t *alg, u64 len, u8 *buf)
{
	ENTER("GetRNG");
	const efi_guid_t raw = EFI_RNG_ALGORITHM_RAW;
	bool is_raw = alg && same(alg, raw);
	sv->rng_log.push_back(std::string(is_raw ? "raw " : alg ? "other "
								: "default ") +
			      std::to_string(len));
	// Any algorithm except raw is answered with the default status, and the buffer is filled only
	// on success.
	efi_status_t st = is_raw ? sv->rng_raw_status : sv->rng_default_status;
	if (st == EFI_SUCCESS)
		memset(buf, sv->rng_byte, len);
	return st;
}

// LoadFile2 on the initrd media path
alignas(8) u8 lf2_proto[8];
// locate_device_path() compares all 24 bytes and moves the caller's path on by 20, to the node
// starting with 0x7f that load_file() insists on.
const u8 media_path[24] = { 4, 3, 20, 0, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
			    0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4, 0 };
efi_status_t EFIAPI load_file(void *, const u8 *path, u8 boot_policy, u64 *size, void *buf)
{
	ENTER("LoadFile");
	if (!path || path[0] != 0x7f || boot_policy)
		return EFI_INVALID_PARAMETER;
	// Without a buffer this is a size query, whose usual status is EFI_BUFFER_TOO_SMALL. It is not
	// counted in lf2_loads; attempts with a buffer are, even failing ones.
	if (!buf) {
		*size = sv->lf2_data.size();
		return sv->lf2_probe_status;
	}
	sv->lf2_loads++;
	if (sv->lf2_load_status != EFI_SUCCESS)
		return sv->lf2_load_status;
	if (*size < sv->lf2_data.size())
		return EFI_BUFFER_TOO_SMALL;
	memcpy(buf, sv->lf2_data.data(), sv->lf2_data.size());
	*size = sv->lf2_data.size();
	return EFI_SUCCESS;
}

// Files
struct FileObj {
	// Must stay the first member: the stub gets the object's address as the protocol and reads the
	// method pointers from there.
	alignas(8) u8 table[80];
	// Null for a volume root. Otherwise it points into sv->files, so the entry must stay there
	// while the file is open.
	const File *file;
	u64 pos;
};
alignas(8) u8 sfs_proto[16];
void make_file_table(FileObj *o);

// The object is on the heap until file_close() deletes it; open_handles returns to 0 once every
// open has its close.
efi_status_t EFIAPI open_volume(void *, FileObj **root)
{
	ENTER("OpenVolume");
	if (sv->open_volume_status != EFI_SUCCESS)
		return sv->open_volume_status;
	FileObj *o = new FileObj{};
	make_file_table(o);
	sv->open_handles++;
	*root = o;
	return EFI_SUCCESS;
}

efi_status_t EFIAPI file_open(FileObj *self, FileObj **out, const u16 *name, u64 mode, u64 attr)
{
	ENTER("Open");
	std::u16string n = str16(name);
	sv->opened.push_back(n);
	// Files open only from a root, for reading (mode 1) and with no attributes. The name is logged
	// before this check, so refused attempts show up too.
	if (self->file || mode != 1 || attr != 0)
		return EFI_INVALID_PARAMETER;
	auto it = sv->files.find(n);
	if (it == sv->files.end())
		return EFI_NOT_FOUND;
	FileObj *o = new FileObj{};
	make_file_table(o);
	o->file = &it->second;
	sv->open_handles++;
	*out = o;
	return EFI_SUCCESS;
}

efi_status_t EFIAPI file_close(FileObj *self)
{
	ENTER("Close");
	sv->open_handles--;
	delete self;
	return EFI_SUCCESS;
}

efi_status_t EFIAPI file_read(FileObj *self, u64 *size, void *buf)
{
	ENTER("Read");
	sv->reads.push_back(*size);
	if (sv->zero_read) {
		*size = 0;
		return EFI_SUCCESS;
	}
	u64 left = self->file->data.size() - self->pos;
	// The smallest of request, remainder and read_limit wins: asking 4096 with 3000 left and a
	// limit of 1000 delivers 1000. pos advances by that amount, so a caller that loops gets the
	// rest.
	u64 n = *size < left ? *size : left;
	if (sv->read_limit && n > sv->read_limit)
		n = sv->read_limit;
	memcpy(buf, self->file->data.data() + self->pos, n);
	self->pos += n;
	*size = n;
	return EFI_SUCCESS;
}

efi_status_t EFIAPI file_get_info(FileObj *self, const efi_guid_t *guid, u64 *size, u8 *buf)
{
	ENTER("GetInfo");
	const efi_guid_t info = EFI_FILE_INFO_ID;
	// 80 bytes is the fixed part of the file information, up to the name, which is not supplied.
	// The file size sits at offset 8 and the attributes at 72.
	if (!same(guid, info) || *size < 80)
		return EFI_INVALID_PARAMETER;
	memset(buf, 0, 80);
	u64 fsize = self->file->data.size();
	memcpy(buf + 8, &fsize, 8);
	u64 attribute = self->file->directory ? 0x10 : 0; // EFI_FILE_DIRECTORY
	memcpy(buf + 72, &attribute, 8);
	return EFI_SUCCESS;
}

// Offsets in the 64-bit layout, after an 8-byte revision. The other members stay null because the
// object is zeroed on creation.
void make_file_table(FileObj *o)
{
	put_fn(o->table, 8, file_open);
	put_fn(o->table, 16, file_close);
	put_fn(o->table, 32, file_read);
	put_fn(o->table, 64, file_get_info);
}

// Memory attributes: Set and Clear, the read-only ranges tracked.
struct MemAttr {
	u64 get, set, clear;
};
alignas(8) MemAttr memattr_proto;
efi_status_t EFIAPI memattr_set(void *, u64 base, u64 len, u64 attr)
{
	ENTER("SetMemoryAttributes");
	if (sv->memattr_set_status != EFI_SUCCESS)
		return sv->memattr_set_status;
	if (attr & EFI_MEMORY_RO)
		sv->read_only[base] = len;
	return EFI_SUCCESS;
}
efi_status_t EFIAPI memattr_clear(void *, u64 base, u64 len, u64 attr)
{
	ENTER("ClearMemoryAttributes");
	if (attr & EFI_MEMORY_RO) {
		// A range is dropped only when both start and length match what was set, so a partial or
		// shifted clear leaves it in read_only. memattr_clear_status applies just to calls without
		// the read-only bit.
		auto it = sv->read_only.find(base);
		if (it != sv->read_only.end() && it->second == len)
			sv->read_only.erase(it);
		return EFI_SUCCESS;
	}
	return sv->memattr_clear_status;
}

// PCI I/O: 18 method slots, then the ROM's size and address.
struct PciIo {
	u64 slots[18];
	u64 rom_size, rom_image;
};
alignas(8) PciIo pci_proto;
efi_status_t EFIAPI pci_read(void *, u32, u32 off, u64, u16 *buf)
{
	*buf = off == 0 ? 0x1af4 : 0x1000;
	return EFI_SUCCESS;
}
efi_status_t EFIAPI pci_location(void *, u64 *s, u64 *b, u64 *d, u64 *fn)
{
	*s = *b = *d = *fn = 0;
	return EFI_SUCCESS;
}
efi_status_t EFIAPI locate_handle(u32, const efi_guid_t *guid, u64, u64 *size, void *buf)
{
	ENTER("LocateHandle");
	const efi_guid_t pci = EFI_PCI_IO_PROTOCOL_GUID;
	if (!same(guid, pci) || sv->pci_rom.empty())
		return EFI_NOT_FOUND;
	// The usual two-step query: a short buffer learns that 8 bytes are needed, the next call
	// receives the single handle.
	if (*size < 8) {
		*size = 8;
		return EFI_BUFFER_TOO_SMALL;
	}
	*size = 8;
	u64 h = PCI_DEVICE;
	memcpy(buf, &h, 8);
	return EFI_SUCCESS;
}

// Device path from text: a hardware node for the volume, then a file node,
// in a pool block of the caller's.
alignas(8) u8 devpath_proto[16];
std::vector<u8> converted;
// Remembered so that locate_device_path() can recognise the converted path by its address.
u8 *converted_block;
u8 *EFIAPI text_to_path(const u16 *text)
{
	fake::fw->calls["ConvertTextToDevicePath"]++;
	(void)text;
	converted = { 1, 1, 4, 0 };
	std::u16string p = sv->node_path;
	// A node's length covers its 4-byte header and the UTF-16 text with its terminator. The
	// default path has 17 characters: 4 + 2 * 18 = 40.
	u16 len = (u16)(4 + 2 * (p.size() + 1));
	converted.insert(converted.end(), { sv->node_type, sv->node_subtype, (u8)len, (u8)(len >> 8) });
	for (char16_t c : p) {
		converted.push_back((u8)c);
		converted.push_back((u8)(c >> 8));
	}
	converted.insert(converted.end(), { 0, 0, 0x7f, 0xff, 4, 0 });
	converted_block = (u8 *)malloc(converted.size());
	memcpy(converted_block, converted.data(), converted.size());
	fake::fw->pools_held.insert(converted_block);
	return converted_block;
}

// Serves PCI I/O, LoadFile2 and the file system only on their own handles; any other GUID gets the
// loaded image, whatever the handle.
efi_status_t EFIAPI handle_protocol(u64 handle, const efi_guid_t *guid, u64 *iface)
{
	ENTER("HandleProtocol");
	const efi_guid_t lf2 = EFI_LOAD_FILE2_PROTOCOL_GUID, sfs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
	const efi_guid_t pci = EFI_PCI_IO_PROTOCOL_GUID;
	if (same(guid, pci)) {
		if (handle != PCI_DEVICE)
			return EFI_UNSUPPORTED;
		// Taken from pci_rom at each lookup, so the ROM may be set after attach() but must not be
		// resized while the stub uses the address.
		pci_proto.rom_size = sv->pci_rom.size();
		pci_proto.rom_image = (u64)(uintptr_t)sv->pci_rom.data();
		*iface = (u64)(uintptr_t)&pci_proto;
		return EFI_SUCCESS;
	}
	if (same(guid, lf2)) {
		if (handle != LF2_HANDLE)
			return EFI_UNSUPPORTED;
		*iface = (u64)(uintptr_t)lf2_proto;
		return EFI_SUCCESS;
	}
	if (same(guid, sfs)) {
		if ((handle == IMAGE_DEVICE && sv->image_fs) || handle == DEVPATH_DEVICE) {
			*iface = (u64)(uintptr_t)sfs_proto;
			return EFI_SUCCESS;
		}
		return EFI_UNSUPPORTED;
	}
	*iface = (u64)(uintptr_t)fake::fw->loaded_image;
	return EFI_SUCCESS;
}

efi_status_t EFIAPI locate_protocol(const efi_guid_t *guid, u64, u64 *iface)
{
	ENTER("LocateProtocol");
	const efi_guid_t rng = EFI_RNG_PROTOCOL_GUID, dpt = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
	const efi_guid_t attr = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
	*iface = 0;
	if (same(guid, rng) && sv->rng)
		*iface = (u64)(uintptr_t)rng_proto;
	else if (same(guid, attr) && sv->memattr)
		*iface = (u64)(uintptr_t)&memattr_proto;
	else if (same(guid, dpt) && sv->devpath_text)
		*iface = (u64)(uintptr_t)devpath_proto;
	return *iface ? EFI_SUCCESS : EFI_NOT_FOUND;
}

efi_status_t EFIAPI locate_device_path(const efi_guid_t *guid, u64 *path, u64 *handle)
{
	ENTER("LocateDevicePath");
	const efi_guid_t lf2 = EFI_LOAD_FILE2_PROTOCOL_GUID, sfs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
	const u8 *p = (const u8 *)(uintptr_t)*path;
	if (same(guid, lf2) && sv->lf2 && memcmp(p, media_path, 24) == 0) {
		*path += 20;
		*handle = LF2_HANDLE;
		return EFI_SUCCESS;
	}
	// Moves past the 4-byte hardware node, leaving the caller at the file node with the name.
	if (same(guid, sfs) && p == converted_block) {
		*path += 4;
		*handle = DEVPATH_DEVICE;
		return EFI_SUCCESS;
	}
	return EFI_NOT_FOUND;
}

} // namespace

void attach(fake::Firmware &f, Services &s)
{
	sv = &s;
	stub_system_table = f.systab_addr();
	auto m = [](unsigned k) { return efi_services_method(k).off64; };
	put_fn(f.rt, m(EFI_RT_GET_VARIABLE), get_variable);
	put_fn(f.rt, m(EFI_RT_SET_VARIABLE), set_variable);
	put_fn(f.bs, m(EFI_BS_HANDLE_PROTOCOL), handle_protocol);
	put_fn(f.bs, m(EFI_BS_LOCATE_PROTOCOL), locate_protocol);
	put_fn(f.bs, m(EFI_BS_LOCATE_DEVICE_PATH), locate_device_path);
	put_fn(rng_proto, 8, get_rng);
	put_fn(lf2_proto, 0, load_file);
	put_fn(sfs_proto, 8, open_volume);
	put_fn(devpath_proto, 8, text_to_path);
	memattr_proto = { 0, (u64)(uintptr_t)memattr_set, (u64)(uintptr_t)memattr_clear };
	pci_proto = {};
	pci_proto.slots[EFI_PCI_IO_PCI_READ] = (u64)(uintptr_t)pci_read;
	pci_proto.slots[EFI_PCI_IO_GET_LOCATION] = (u64)(uintptr_t)pci_location;
	put_fn(f.bs, m(EFI_BS_LOCATE_HANDLE), locate_handle);
	u64 dev = IMAGE_DEVICE;
	// Gives the loaded image the device on which handle_protocol() offers a file system.
	memcpy(f.loaded_image + EFI_LI_DEVICE_HANDLE.off64, &dev, 8);
}

// Counts allocations by start address, not single pages, and ignores the length that was freed.
size_t outstanding_pages(const fake::Firmware &f)
{
	size_t n = 0;
	for (u64 p : f.real_pages) {
		bool freed = false;
		for (auto &fp : f.freed_pages)
			freed |= fp.first == p;
		n += !freed;
	}
	return n;
}

} // namespace svc
