#include "proto_world.h"

#include <cstdio>
#include <cstdlib>

namespace world {

World *w;

std::string guid_key(const efi_guid_t &g)
{
	return std::string((const char *)&g, sizeof(g));
}

efi_status_t failing(const char *name)
{
	w->log.push_back(name);
	int n = ++w->uses[name];
	auto nth = w->fail_nth.find(name);
	if (nth != w->fail_nth.end() && nth->second.first == n)
		return nth->second.second;
	auto it = w->fail.find(name);
	return it == w->fail.end() ? EFI_SUCCESS : it->second;
}

void *tracked_pool(size_t n)
{
	void *p = malloc(n ? n : 1);
	w->tracked.insert(p);
	return p;
}

static efi_status_t EFIAPI handle_protocol(u64 handle, const efi_guid_t *guid, u64 *iface)
{
	w->log.push_back("HandleProtocol");
	if (handle == fake::fw->image_handle()) {
		*iface = (u64)(uintptr_t)fake::fw->loaded_image;
		return EFI_SUCCESS;
	}
	for (const Handle &h : w->handles) {
		if (h.id != handle)
			continue;
		auto it = h.protocols.find(guid_key(*guid));
		if (it == h.protocols.end())
			return EFI_UNSUPPORTED;
		*iface = it->second;
		return EFI_SUCCESS;
	}
	return EFI_INVALID_PARAMETER;
}

static efi_status_t EFIAPI locate_handle(u32 search, const efi_guid_t *guid, u64, u64 *size, void *buf)
{
	if (efi_status_t s = failing("LocateHandle"))
		return s;
	if (search != ByProtocol)
		return EFI_INVALID_PARAMETER;
	std::vector<u64> ids;
	for (const Handle &h : w->handles)
		if (h.protocols.count(guid_key(*guid)))
			ids.push_back(h.id);
	if (ids.empty())
		return EFI_NOT_FOUND;
	u64 need = ids.size() * 8;
	if (*size < need || !buf) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	memcpy(buf, ids.data(), need);
	*size = need;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI locate_protocol(const efi_guid_t *guid, u64, u64 *iface)
{
	w->log.push_back("LocateProtocol");
	auto it = w->located.find(guid_key(*guid));
	if (it == w->located.end()) {
		*iface = 0;
		return EFI_NOT_FOUND;
	}
	*iface = it->second;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI allocate_pool(u32, u64 size, void **buf)
{
	if (efi_status_t s = failing("AllocatePool"))
		return s;
	*buf = malloc(size ? size : 1);
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI free_pool(void *buf)
{
	w->log.push_back("FreePool");
	if (w->tracked.erase(buf))
		w->freed_tracked++;
	free(buf);
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI install_table(const efi_guid_t *guid, u64 table)
{
	if (efi_status_t s = failing("InstallConfigurationTable"))
		return s;
	fake::fw->installed.push_back({ *guid, table });
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI create_event(u32 type, u64, u64, u64, u64 *event)
{
	if (efi_status_t s = failing("CreateEvent"))
		return s;
	if (type != EFI_EVT_TIMER)
		return EFI_INVALID_PARAMETER;
	*event = w->timer_event;
	w->timer_closed = false;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI set_timer(u64 event, u32 type, u64 trigger)
{
	if (efi_status_t s = failing("SetTimer"))
		return s;
	if (event != w->timer_event || type != EFI_TIMER_RELATIVE)
		return EFI_INVALID_PARAMETER;
	w->timer_trigger = trigger;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI wait_for_event(u64 n, const u64 *events, u64 *index)
{
	if (efi_status_t s = failing("WaitForEvent"))
		return s;
	if (n != 2 || events[0] != w->key_event || events[1] != w->timer_event)
		return EFI_INVALID_PARAMETER;
	*index = w->wait_index;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI close_event(u64 event)
{
	w->log.push_back("CloseEvent");
	if (event == w->timer_event)
		w->timer_closed = true;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI stall(u64 us)
{
	w->log.push_back("Stall");
	w->stall_us += us;
	return EFI_SUCCESS;
}

static efi_status_t EFIAPI read_key(void *, efi_input_key *key)
{
	if (efi_status_t s = failing("ReadKeyStroke"))
		return s;
	*key = w->next_key;
	return EFI_SUCCESS;
}

template <typename F> static void put_fn(u8 *table, unsigned off, F fn)
{
	u64 v = (u64)(uintptr_t)fn;
	memcpy(table + off, &v, 8);
}

void install(fake::Firmware &f, World &world, bool with_conin)
{
	w = &world;
	fake::install(f);
	auto m = [](unsigned k) { return efi_services_method(k).off64; };
	put_fn(f.bs, m(EFI_BS_HANDLE_PROTOCOL), handle_protocol);
	put_fn(f.bs, m(EFI_BS_LOCATE_HANDLE), locate_handle);
	put_fn(f.bs, m(EFI_BS_LOCATE_PROTOCOL), locate_protocol);
	put_fn(f.bs, m(EFI_BS_ALLOCATE_POOL), allocate_pool);
	put_fn(f.bs, m(EFI_BS_FREE_POOL), free_pool);
	put_fn(f.bs, m(EFI_BS_INSTALL_CONFIGURATION_TABLE), install_table);
	put_fn(f.bs, m(EFI_BS_CREATE_EVENT), create_event);
	put_fn(f.bs, m(EFI_BS_SET_TIMER), set_timer);
	put_fn(f.bs, m(EFI_BS_WAIT_FOR_EVENT), wait_for_event);
	put_fn(f.bs, m(EFI_BS_CLOSE_EVENT), close_event);
	put_fn(f.bs, m(EFI_BS_STALL), stall);
	put_fn(world.conin, 8 * EFI_CONIN_READ_KEY_STROKE, read_key);
	memcpy(world.conin + 8 * EFI_CONIN_WAIT_FOR_KEY, &world.key_event, 8);
	u64 ci = with_conin ? (u64)(uintptr_t)world.conin : 0;
	memcpy(f.systab + EFI_ST_CON_IN.off64, &ci, 8);
	stub_system_table = f.systab_addr();
}

void add_handle(u64 id, std::initializer_list<std::pair<efi_guid_t, u64>> protos)
{
	Handle h{ id, {} };
	for (auto &p : protos)
		h.protocols[guid_key(p.first)] = p.second;
	w->handles.push_back(h);
}

} // namespace world
