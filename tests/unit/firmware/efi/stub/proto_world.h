// Handles and protocol instances on top of the fake firmware: HandleProtocol,
// LocateHandle, LocateProtocol, FreePool accounting, events, timers and a
// ConIn, each call logged by name.  Protocol fakes are structs whose first
// members are the method table the stub reads.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include <boot/efi_protocols.h>

namespace world {

std::string guid_key(const efi_guid_t &g);

struct Handle {
	u64 id;
	std::map<std::string, u64> protocols; // guid key -> instance
};

struct World {
	std::vector<Handle> handles;
	std::map<std::string, u64> located;                           // LocateProtocol answers
	std::map<std::string, efi_status_t> fail;                     // call name -> status, every use
	std::map<std::string, std::pair<int, efi_status_t>> fail_nth; // only the n-th use (1-based)
	std::map<std::string, int> uses;
	std::vector<std::string> log;
	std::set<void *> tracked; // pool blocks handed out by fakes, freed by the stub
	int freed_tracked = 0;
	// Events and ConIn
	alignas(8) u8 conin[24] = {};
	u64 timer_event = 0x7001, key_event = 0x7002;
	u64 wait_index = 1;    // WaitForEvent answer
	u64 timer_trigger = 0; // SetTimer argument
	u64 stall_us = 0;
	bool timer_closed = false;
	efi_input_key next_key = { 0, 'k' };
};

extern World *w;

// Installs the world's services into the fake firmware tables.
void install(fake::Firmware &f, World &world, bool with_conin = true);
void add_handle(u64 id, std::initializer_list<std::pair<efi_guid_t, u64>> protos);
efi_status_t failing(const char *name); // EFI_SUCCESS unless w->fail names it
void *tracked_pool(size_t n);

} // namespace world
