// Fakes of everything the placement code uses outside its own files, and a
// small builder for boot_params pages, memory maps and firmware tables.
#pragma once

#include <boot/acpi.h>
#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/cpu.h>
#include <boot/kaslr.h>
#include <boot/pgtable_switch.h>

#include "fake_cpu.h"

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

extern "C" u64 get_cmd_line_address(void);
extern "C" u64 memory_encryption_mask;

inline bool operator==(const phys_range &a, const phys_range &b)
{
	return a.start == b.start && a.size == b.size;
}
inline bool operator==(const slot_area &a, const slot_area &b)
{
	return a.addr == b.addr && a.num == b.num;
}

namespace fake {

struct state {
	std::vector<std::string> warnings;
	std::string fatal;
	bool rdrand = false, tsc = false;
	int rdrand_failures = 0; // attempts that fail before one succeeds
	int rdrand_calls = 0;
	u64 rdrand_value = 0x1234567890abcdefull, tsc_value = 0x5555aaaa0000ull;
	int pit_busy_reads = 0; // read-backs reporting null count; <0 forever
	int pit_readbacks = 0;
	u16 pit_count = 0x4321;
	int trampoline_calls = 0;
	u64 trampoline_code = 0, trampoline_arg = 0;
	std::vector<u8> low_at_call; // the 8 KiB area as the trampoline saw it
	// Whether the BIOS data page and the two trampoline pages were
	// identity-mapped under the old and under the new root at the call.
	bool bda_mapped_at_call = false, area_mapped_at_call = false;
	bool soft_reserve = true;
	int heap_live = 0;
	bool heap_fail = false;
};

extern state s;
extern std::jmp_buf fatal_jump;

// Resets every fake and all placement state; low memory is zeroed.
void reset();
// Runs fn; returns the fatal message or "" when fn returned normally.
template <typename F> std::string catch_fatal(F fn)
{
	if (setjmp(fatal_jump))
		return s.fatal;
	fn();
	return "";
}

u8 *low(u64 pa);
// Page-table walk over fake physical memory: does the root (levels 4 or 5)
// map the page at addr to itself?
bool identity_mapped(u64 root, int levels, u64 addr);
inline u64 pa(const void *p) { return (u64)(uintptr_t)p; }

// A boot_params page with helpers to fill it.
struct page {
	alignas(4096) struct boot_params bp;
	std::string cmdline_store;

	page();
	void cmdline(const std::string &text);
	void e820(std::initializer_list<boot_e820_entry> entries);
	void use();
};

} // namespace fake
