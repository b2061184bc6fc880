// Firmware services beyond the core fake: variables, the random-number,
// LoadFile2, file-system, text-to-device-path, memory-attribute and PCI I/O
// (one device with an option ROM) protocols, and the paging
// switch's call of its trampoline (the processor is tests/unit/support's
// fake CPU).  attach() wires them into an
// installed fake::Firmware.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_cpu.h"
#include "fake_firmware.h"

namespace svc {

struct Hw {
	int trampoline_calls = 0;
	u64 trampoline_code = 0, trampoline_root = 0;
};
extern Hw hw;

struct Var {
	std::vector<u8> data;
	u32 attr = 7;
};

struct File {
	std::vector<u8> data;
	bool directory = false;
};

struct Services {
	// Variables by name (vendor GUIDs are checked by the callers' tests).
	std::map<std::u16string, Var> vars;
	std::map<std::u16string, efi_status_t> get_fails, set_fails;
	std::vector<std::string> var_log;

	bool rng = false;
	efi_status_t rng_raw_status = EFI_SUCCESS, rng_default_status = EFI_SUCCESS;
	std::vector<std::string> rng_log;
	u8 rng_byte = 0xa5;

	bool lf2 = false;
	std::vector<u8> lf2_data;
	efi_status_t lf2_probe_status = EFI_BUFFER_TOO_SMALL, lf2_load_status = EFI_SUCCESS;
	int lf2_loads = 0;

	bool image_fs = true;
	efi_status_t open_volume_status = EFI_SUCCESS;
	std::map<std::u16string, File> files;
	std::vector<std::u16string> opened;
	std::vector<u64> reads;
	int open_handles = 0;
	bool zero_read = false;
	u64 read_limit = 0; // not 0: no Read delivers more (firmware may deliver less than asked)

	// One PCI device whose option ROM this is (none while empty).
	std::vector<u8> pci_rom;

	// The memory-attribute protocol; read_only holds the ranges it made
	// read-only (start -> bytes) and not yet writable again.
	bool memattr = false;
	efi_status_t memattr_set_status = EFI_SUCCESS, memattr_clear_status = EFI_SUCCESS;
	std::map<u64, u64> read_only;

	bool devpath_text = false;
	u8 node_type = 4, node_subtype = 4;
	std::u16string node_path = u"\\from_devpath.img";
};
extern Services *sv;

void attach(fake::Firmware &f, Services &s);
// Pages of AllocateMaxAddress not given back with FreePages.
size_t outstanding_pages(const fake::Firmware &f);

// Each test's own firmware with these services attached.
struct ServicesTest : ::testing::Test {
	fake::Firmware f;
	Services s;
	void SetUp() override
	{
		fake::reset_stub_state();
		f = fake::Firmware();
		s = Services();
		reinstall();
	}
	// Rebuilds the tables after a change to f or s.
	void reinstall()
	{
		fake::install(f);
		attach(f, s);
	}
};

} // namespace svc
