#pragma once
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace fake32 {

enum : u32 {
	FN_BS = 0x1000,
	FN_OUTPUT_STRING = 0x2000,
	FN_PROBE = 0x3000,
	FN_RT = 0x4000
};

struct Call {
	u32 func;
	u32 slots[8];
};

struct Arena {
	u8 *base = nullptr;
	size_t size = 0, used = 0;
	u8 *alloc(size_t n, size_t align);
};
Arena &arena();

struct Firmware32 {
	u8 *systab, *bs, *rt, *conout, *loaded_image, *config;
	u32 nr_config = 0;
	std::u16string load_options;
	std::vector<fake::Desc> map;
	u32 desc_size = 48;
	u64 key = 7;
	u32 answer = 0; // result of functions without behaviour
	// Asked first; answers the calls it handles (true) with *result.
	bool (*hook)(u32 func, const u32 *slots, u32 *result) = nullptr;
	std::vector<Call> calls;
	std::vector<u32> calls_after_exit;
	std::vector<u32> installed_tables;
	std::string console;
	bool boot_services_gone = false;
	u32 exit_status32 = 0;
	u64 max_address_seen = 0;
	void install();
};

extern Firmware32 *fw;
// Runs fn on a thread whose stack lies below 4 GiB.
fake::Outcome run_low(void (*fn)(void *), void *arg);

// The stub under 32-bit firmware, with a 64-bit record of its jump.
struct Mixed32Test : ::testing::Test {
	Firmware32 f;
	fake::Firmware rec; // records the kernel jump and the interrupt flag
	// Firmware settings the tables are built from.
	virtual void before_install() {}
	void SetUp() override
	{
		fake::reset_stub_state();
		fake::fw = &rec;
		firmware_is_64bit = 0;
		before_install();
		f.install();
		stub_system_table = (u64)(uintptr_t)f.systab;
	}
	void TearDown() override { firmware_is_64bit = 1; }
};

} // namespace fake32
