// A scripted real-mode machine for the setup's host tests: physical memory
// below 1 MiB + 64 KiB reached through FS/GS, the setup segment mapped onto
// a host buffer, port I/O with scripted answers, a scriptable BIOS, CPUID,
// MSRs and EFLAGS.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fake_cpu.h"

#include "boot.h"

namespace fake {

struct port_write {
	u16 port;
	u16 value;
};

struct machine {
	std::vector<u8> phys;      // 1 MiB + 64 KiB
	std::vector<char> segment; // the setup segment, 64 KiB
	u16 ds = 0x1000;
	u16 fs = 0, gs = 0;
	bool a20 = false;
	u32 stack_pointer = 0xfff0;

	std::string screen; // INT 10h AH=0Eh output
	std::vector<port_write> writes;
	std::function<u8(u16)> in_handler;
	std::function<bool(u8, const bios_register_block &, bios_register_block &)> bios;
	std::vector<std::pair<u8, bios_register_block>> calls;

	// processor (CPUID, MSRs and CR0 are the shared fake_cpu)
	u32 toggleable_eflags = 0x240000; // AC and ID
	u32 eflags = 0x2;
	bool fpu = true;

	// UART model on the port reads: line status and divisor latch
	u8 lsr = 0x60;
	u8 lcr = 0;
	u8 dll = 0, dlh = 0;
	u32 lsr_reads = 0;

	std::vector<const void *> handle_ptrs;

	machine();
	u32 linear(u16 seg, u32 off) const;
	void put_cmdline(u32 addr, const std::string &s);
	std::string serial_bytes(u16 base) const;
	int count_calls(u8 intno, int ah = -1) const;
};

extern machine *m;

// Fresh machine and fresh setup state (boot_params, heap, console, CPU).
void reset();

} // namespace fake
