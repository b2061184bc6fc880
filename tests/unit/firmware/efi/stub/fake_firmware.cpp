/*
 * Plays the firmware and the kernel-side helpers for the stub under test, all acting on the one
 * Firmware that fw points to. install() writes the service functions into that object's tables,
 * the stub calls them through those tables, and nearly every one passes through enter() for
 * counting and injected failures before doing its work. Allocations, frees and table installs are
 * booked in the Firmware and change the memory map key, so leftovers() can later tell what was not
 * given back. Calls that must not return leave by longjmp to the setjmp in run(), so they are
 * usable only while run() is active.
 */
#include "fake_firmware.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
// What the image provides around the stub.
boot_params *current_boot_params;
u8 firmware_is_64bit = 1;
// The extern is needed: a const at namespace scope otherwise has internal linkage in C++ and the
// stub could not link to it.
extern const u32 decompressed_payload_size = 0x3b86288;
extern const u64 kernel_image_footprint = 0x3030000;
extern const u64 kernel_text_span = 0x1400000;

u64 kaslr_get_random_long(const char *) { return fake::fw ? fake::fw->random_long : 0; }

// Only records where the kernel would go and never writes to output, which may be an address
// without memory behind it (see AllocateAddress in allocate_pages). With decompress_error set it
// reports through the callback and returns all ones.
u64 decompress_and_load_kernel(u64 output, u64 virt_addr, void (*error)(const char *))
{
	fake::fw->kernel_output = output;
	fake::fw->kernel_virt = virt_addr;
	fake::fw->log.push_back("decompress");
	if (fake::fw->decompress_error) {
		error(fake::fw->decompress_error);
		return ~0ull;
	}
	return 0xc4a;
}

void efi_halt_forever(void) { longjmp(fake::env, fake::HALTED); }
void efi_disable_interrupts(void) { fake::fw->interrupts_disabled = true; }
void efi_jump_to_kernel(u64 entry, boot_params *bp)
{
	fake::fw->jump_target = entry;
	fake::fw->jump_bp = bp;
	longjmp(fake::env, fake::JUMPED);
}
}

namespace fake {

static std::string hex(u64 v)
{
	char b[20];
	snprintf(b, sizeof b, "%llx", (unsigned long long)v);
	return b;
}

// The service signatures leave no room for a context argument, so the current firmware is reached
// through this global.
Firmware *fw;
jmp_buf env;

// At use number grow_at of the service grow_call, grow_by descriptors join the map before that
// service does its work, so a GetMemoryMap that triggers it already reports them. install() clears
// grow_by, so set these after it.
std::string grow_call;
int grow_at = 0, grow_by = 0;

bool enter(const char *name, efi_status_t *status)
{
	Firmware &f = *fw;
	int n = ++f.calls[name];
	f.log.push_back(name);
	if (f.boot_services_gone)
		f.calls_after_exit.push_back(name);
	if (grow_by && grow_call == name && grow_at == n) {
		u64 base = 0x200000000ull;
		for (int i = 0; i < grow_by; i++)
			f.map.push_back({ (u32)(i % 2 ? 9 : 7), base + (u64)i * 0x2000, 1 });
	}
	auto it = f.inject.find(name);
	// Equality makes an injection fire once: with at = 3, uses 1, 2 and 4 do the real work. A
	// failing use skips the service body, so out parameters, books and key stay untouched.
	if (it != f.inject.end() && it->second.at == n) {
		*status = it->second.status;
		return true;
	}
	return false;
}

// Makes any key read earlier stale, so an allocation, free or table install between GetMemoryMap
// and ExitBootServices makes the latter refuse.
static void bump_key() { fw->key++; }

static efi_status_t EFIAPI allocate_pages(u32 type, u32, u64 pages, u64 *addr)
{
	ENTER("AllocatePages");
	if (type == AllocateAddress) {
		// A fixed address is only booked, not backed by memory, so nothing may read or write it.
		fw->pages_held[*addr] = pages;
		bump_key();
		return EFI_SUCCESS;
	}
	void *p = aligned_alloc(4096, pages * 4096);
	// For the other types *addr is an inclusive upper limit on the last byte: two pages at 0x5000
	// end at 0x6fff, so a limit of 0x6fff passes and 0x6ffe does not.
	if ((u64)(uintptr_t)p + pages * 4096 - 1 > *addr) {
		free(p);
		return EFI_NOT_FOUND;
	}
	fw->real_pages.push_back((u64)(uintptr_t)p);
	fw->pages_held[(u64)(uintptr_t)p] = pages;
	*addr = (u64)(uintptr_t)p;
	bump_key();
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI free_pages(u64 addr, u64 pages)
{
	ENTER("FreePages");
	fw->freed_pages.push_back({ addr, pages });
	auto held = fw->pages_held.find(addr);
	// Start and count must both match the allocation. Freeing part of a block is noted as a fault
	// and the whole block stays held, yet the stub still sees success. The heap memory itself is
	// not released here.
	if (held == fw->pages_held.end() || held->second != pages)
		fw->give_back_faults.push_back("FreePages " + std::to_string(pages) + " at " + std::to_string(addr));
	else
		fw->pages_held.erase(held);
	bump_key();
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI get_memory_map(u64 *size, void *buf, u64 *key, u64 *desc_size, u32 *ver)
{
	ENTER("GetMemoryMap");
	u64 need = fw->map.size() * fw->desc_size;
	*desc_size = fw->desc_size;
	// The sizing call gets the needed size and the descriptor size, but no key or version. With
	// 133 descriptors of 48 bytes, need is 6384.
	if (!buf || *size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	// Fills the caller's whole buffer, so bytes past the last descriptor, and the tail of each
	// 48-byte slot beyond the structure, hold junk rather than zeros. A reader that steps by
	// sizeof instead of desc_size goes wrong visibly.
	memset(buf, 0xee, *size);
	for (size_t i = 0; i < fw->map.size(); i++) {
		efi_memory_desc_t d = {};
		d.type = fw->map[i].type;
		d.phys_addr = fw->map[i].start;
		d.num_pages = fw->map[i].pages;
		d.attribute = fw->map[i].attr;
		memcpy((u8 *)buf + i * fw->desc_size, &d, sizeof(d));
	}
	*size = need;
	*key = fw->key;
	*ver = 1;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI allocate_pool(u32, u64 size, void **buf)
{
	ENTER("AllocatePool");
	*buf = malloc(size ? size : 1);
	fw->pools_held.insert(*buf);
	bump_key();
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI free_pool(void *buf)
{
	ENTER("FreePool");
	// Blocks the test put in front of the stub are not counted.
	fw->pools_held.erase(buf);
	free(buf);
	bump_key();
	return EFI_SUCCESS;
}

// Answers with the loaded image whatever handle or protocol is asked for.
static efi_status_t EFIAPI handle_protocol(u64, const efi_guid_t *, u64 *iface)
{
	ENTER("HandleProtocol");
	*iface = (u64)(uintptr_t)fw->loaded_image;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI locate_handle(u32, const efi_guid_t *, u64, u64 *, void *)
{
	ENTER("LocateHandle");
	return EFI_NOT_FOUND;
}

static efi_status_t EFIAPI locate_protocol(const efi_guid_t *, u64, u64 *iface)
{
	ENTER("LocateProtocol");
	*iface = 0;
	return EFI_NOT_FOUND;
}

static efi_status_t EFIAPI locate_device_path(const efi_guid_t *, u64 *, u64 *)
{
	ENTER("LocateDevicePath");
	return EFI_NOT_FOUND;
}

static efi_status_t EFIAPI get_variable(const u16 *, const efi_guid_t *, u32 *, u64 *, void *)
{
	ENTER("GetVariable");
	return EFI_NOT_FOUND;
}

static efi_status_t EFIAPI set_variable(const u16 *, const efi_guid_t *, u32, u64, const void *)
{
	ENTER("SetVariable");
	return EFI_NOT_FOUND;
}

static efi_status_t EFIAPI install_configuration_table(const efi_guid_t *guid, u64 table)
{
	ENTER("InstallConfigurationTable");
	// installed keeps the history, tables_set the latest value per GUID. The explicit length of 16
	// matters because a GUID may contain zero bytes. f.config is left alone, as leftovers()
	// compares against it.
	fw->installed.push_back({ *guid, table });
	fw->tables_set[std::string((const char *)guid, 16)] = table;
	bump_key();
	return EFI_SUCCESS;
}

// Does not use ENTER, so Exit cannot be made to fail by injection.
static efi_status_t EFIAPI exit_(u64, efi_status_t status, u64, void *)
{
	fw->calls["Exit"]++;
	fw->log.push_back("Exit");
	if (fw->boot_services_gone)
		fw->calls_after_exit.push_back("Exit");
	fw->exit_status = status;
	longjmp(env, EXITED);
}

static efi_status_t EFIAPI exit_boot_services(u64, u64 key)
{
	ENTER("ExitBootServices");
	if (key != fw->key)
		return EFI_INVALID_PARAMETER;
	fw->boot_services_gone = true;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI output_string(void *, const u16 *s)
{
	ENTER("OutputString");
	size_t n = 0;
	for (; s[n]; n++) {
		fw->console_units.push_back(s[n]);
		fw->console.push_back(s[n] < 0x100 ? (char)s[n] : '?');
	}
	fw->output_chunks.push_back(n);
	return EFI_SUCCESS;
}

template <typename F> static void put_fn(u8 *table, unsigned off, F fn)
{
	u64 v = (u64)(uintptr_t)fn;
	memcpy(table + off, &v, 8);
}
static void put64(u8 *table, unsigned off, u64 v) { memcpy(table + off, &v, 8); }

// Stores raw pointers into f, including its string buffers, so f must stay in place, and changing
// vendor or load_options calls for another install. Counters, books and injections are not reset.
void install(Firmware &f)
{
	fw = &f;
	grow_by = 0;
	put64(f.systab, 0, EFI_SYSTEM_TABLE_SIGNATURE);
	u32 rev = 0x20046;
	memcpy(f.systab + 8, &rev, 4);
	put64(f.systab, EFI_ST_FW_VENDOR.off64, (u64)(uintptr_t)f.vendor.c_str());
	put64(f.systab, EFI_ST_CON_OUT.off64, (u64)(uintptr_t)f.conout);
	put64(f.systab, EFI_ST_RUNTIME.off64, (u64)(uintptr_t)f.rt);
	put64(f.systab, EFI_ST_BOOT.off64, (u64)(uintptr_t)f.bs);
	put64(f.systab, EFI_ST_NR_TABLES.off64, f.nr_config);
	put64(f.systab, EFI_ST_TABLES.off64, (u64)(uintptr_t)f.config);

	auto m = [](unsigned k) { return efi_services_method(k).off64; };
	put_fn(f.bs, m(EFI_BS_ALLOCATE_PAGES), allocate_pages);
	put_fn(f.bs, m(EFI_BS_FREE_PAGES), free_pages);
	put_fn(f.bs, m(EFI_BS_GET_MEMORY_MAP), get_memory_map);
	put_fn(f.bs, m(EFI_BS_ALLOCATE_POOL), allocate_pool);
	put_fn(f.bs, m(EFI_BS_FREE_POOL), free_pool);
	put_fn(f.bs, m(EFI_BS_HANDLE_PROTOCOL), handle_protocol);
	put_fn(f.bs, m(EFI_BS_LOCATE_HANDLE), locate_handle);
	put_fn(f.bs, m(EFI_BS_INSTALL_CONFIGURATION_TABLE), install_configuration_table);
	put_fn(f.bs, m(EFI_BS_EXIT), exit_);
	put_fn(f.bs, m(EFI_BS_EXIT_BOOT_SERVICES), exit_boot_services);
	put_fn(f.bs, m(EFI_BS_LOCATE_PROTOCOL), locate_protocol);
	put_fn(f.bs, m(EFI_BS_LOCATE_DEVICE_PATH), locate_device_path);
	put_fn(f.rt, m(EFI_RT_GET_VARIABLE), get_variable);
	put_fn(f.rt, m(EFI_RT_SET_VARIABLE), set_variable);
	// OutputString is the second pointer in the protocol, after Reset, hence offset 8.
	put_fn(f.conout, 8, output_string);

	// The size leaves out the terminator: 35 UTF-16 units give 70 bytes. A nonzero
	// load_options_bytes overrides it, so a test can announce a size that differs from the string.
	u32 bytes = f.load_options_bytes ? f.load_options_bytes : (u32)(f.load_options.size() * 2);
	memcpy(f.loaded_image + EFI_LI_LOAD_OPTIONS_SIZE.off64, &bytes, 4);
	put64(f.loaded_image, EFI_LI_LOAD_OPTIONS.off64,
	      f.load_options.empty() && !f.load_options_bytes ? 0 : (u64)(uintptr_t)f.load_options.data());
}

// The stub keeps its state in globals, which outlive a run that ended by longjmp; without this the
// next run would start with the previous one's options, cached protocols and undo record. The
// Firmware object is not touched.
void reset_stub_state()
{
	stub_loglevel = 7;
	stub_nokaslr = stub_noinitrd = stub_no5lvl = 0;
	stub_mem_encrypt = 0;
	stub_nochunk = stub_nosoftreserve = stub_disable_pci_dma = 0;
	load_option_warned[0] = load_option_warned[1] = 0;
	stub_boot_services_exited = 0;
	stub_undo_reset();
	stub_loaded_image = stub_dxe_services = stub_memory_attribute_protocol = 0;
	stub_system_table = 0;
	physical_kaslr_blocker = nullptr;
	current_boot_params = nullptr;
	firmware_is_64bit = 1;
	la57_trampoline_copy = 0;
	device_path_from_text_cache = 0;
}

Outcome run(void (*fn)(void *), void *arg)
{
	// setjmp yields 0 on the direct call, so RUNNING means that fn returned by itself; the longjmp
	// values are the nonzero outcomes. A nested run() would overwrite env.
	int r = setjmp(env);
	if (r == 0) {
		fn(arg);
		return RUNNING;
	}
	return (Outcome)r;
}

Outcome run_pe_body(Firmware &f)
{
	return run([](void *p) {
		Firmware *x = (Firmware *)p;
		pe_entry_body(x->image_handle(), x->systab_addr());
	},
		   &f);
}

Outcome run_pe_entry(Firmware &f)
{
	// Puts this file's services back into their slots, so a test that has replaced some of them
	// should use run_pe_body().
	install(f);
	return run_pe_body(f);
}

std::string messages(const Firmware &f)
{
	return f.console;
}

std::string leftovers(const Firmware &f)
{
	std::string r;
	for (auto &p : f.pages_held)
		r += "pages: " + std::to_string(p.second) + " at 0x" + hex(p.first) + "\n";
	for (void *p : f.pools_held)
		r += "pool: 0x" + hex((u64)(uintptr_t)p) + "\n";
	for (auto &t : f.tables_set) {
		// An entry counts when it differs from the firmware's own.
		u64 before = 0;
		// Each configuration entry is 24 bytes, a 16-byte GUID followed by the table address. A
		// GUID the firmware did not have compares with 0, so installing a table and then
		// installing 0 for it leaves no line.
		for (u32 i = 0; i < f.nr_config; i++)
			if (memcmp(f.config + 24 * i, t.first.data(), 16) == 0)
				memcpy(&before, f.config + 24 * i + 16, 8);
		if (t.second != before)
			r += "table: 0x" + hex(t.second) + "\n";
	}
	for (auto &g : f.give_back_faults)
		r += g + "\n";
	return r;
}

} // namespace fake

extern "C" void boot_warn(const char *) {}
