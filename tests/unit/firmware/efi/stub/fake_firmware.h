// A scripted stand-in for UEFI firmware: boot services, ConOut and a loaded
// image in the 64-bit layout (ms_abi functions the stub calls directly), a
// scripted memory map and failure injection by call name and use count.
#pragma once

#include <csetjmp>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boot/efi.h>

extern "C" {
extern boot_params *current_boot_params;
extern const char *physical_kaslr_blocker;
}

namespace fake {

enum Outcome {
	RUNNING = 0,
	EXITED = 1,
	HALTED = 2,
	JUMPED = 3
};

struct Desc {
	u32 type;
	u64 start;
	u64 pages;
	u64 attr = 0;
};

struct Injection {
	int at;              // k-th use (1-based)
	efi_status_t status; // answer instead of the real work
};

struct Firmware {
	// Tables in the 64-bit layout.
	alignas(8) u8 systab[128] = {};
	alignas(8) u8 bs[24 + 8 * 44] = {};
	alignas(8) u8 rt[24 + 8 * 14] = {};
	alignas(8) u8 conout[88] = {};
	alignas(8) u8 loaded_image[96] = {};
	alignas(8) u8 config[24 * 8] = {};
	u32 nr_config = 0;
	std::u16string vendor = u"Fake Firmware";
	std::u16string load_options;
	u32 load_options_bytes = 0; // 0: derived from load_options

	std::vector<Desc> map;
	u32 desc_size = 48;
	u64 key = 100;
	int grow_after_exit_sizing = 0; // descriptors added on the first install

	std::map<std::string, Injection> inject;
	std::map<std::string, int> calls;
	std::vector<std::string> log;
	std::string console; // UTF-16 output, narrowed (units < 0x100)
	std::vector<u16> console_units;
	std::vector<size_t> output_chunks;

	bool boot_services_gone = false;
	std::vector<std::string> calls_after_exit;
	std::vector<std::pair<efi_guid_t, u64>> installed;
	std::vector<std::pair<u64, u64>> freed_pages;
	std::vector<u64> real_pages;
	// What the stub holds right now: pages by start (count), pool blocks,
	// configuration-table entries it changed (GUID bytes -> table); and
	// give-backs of something not held.
	std::map<u64, u64> pages_held;
	std::set<void *> pools_held;
	std::map<std::string, u64> tables_set;
	std::vector<std::string> give_back_faults;

	efi_status_t exit_status = 0;
	u64 jump_target = 0;
	boot_params *jump_bp = nullptr;
	bool interrupts_disabled = false;

	// Kernel extraction
	u64 kernel_output = 0, kernel_virt = 0;
	const char *decompress_error = nullptr;
	u64 random_long = 0;

	u64 systab_addr() const { return (u64)(uintptr_t)systab; }
	u64 image_handle() const { return 0x1234; }
};

extern Firmware *fw;
extern jmp_buf env;

void install(Firmware &f);
// Every fake service starts here: counts and logs the call, notes calls
// after ExitBootServices and applies injections; true with *status set when
// the call is to fail as injected.
bool enter(const char *name, efi_status_t *status);
#define ENTER(name)                       \
	efi_status_t injected;            \
	if (fake::enter(name, &injected)) \
	return injected
// Runs fn until the stub exits, halts or jumps to the kernel.
Outcome run(void (*fn)(void *), void *arg);
// The PE entry on f's tables as they stand; run_pe_entry installs them first.
Outcome run_pe_body(Firmware &f);
Outcome run_pe_entry(Firmware &f);
void reset_stub_state();
std::string messages(const Firmware &f);
// What the stub still holds of f (pages, pools, changed configuration
// tables) and what it gave back wrongly, one line each; "" for nothing.
std::string leftovers(const Firmware &f);

} // namespace fake
