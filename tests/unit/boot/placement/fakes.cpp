/*
 * Stands in for the console, heap, CPU, timer ports and mode-switch call that the boot code links
 * against, so that it can run in a host process. The fakes take their behaviour from fake::s,
 * which tests set after reset(), and write counts and snapshots back into it. Physical addresses
 * below 0x110000 lie in one mapping behind host_low_memory; reset() creates it on its first call,
 * so it has to run before low() is used.
 */
#include "fakes.h"

#include <sys/mman.h>

extern "C" {
u8 *host_low_memory;
struct boot_params *current_boot_params;
struct port_io_ops port_access_ops;
u64 memory_encryption_mask;

void boot_warn(const char *text) { fake::s.warnings.push_back(text); }

__noreturn void boot_fatal_error(const char *text)
{
	fake::s.fatal = text;
	// Jumps back into catch_fatal(), whose frame must still be live; without its setjmp the jump
	// is undefined.
	std::longjmp(fake::fatal_jump, 1);
}

void *boot_heap_alloc(int size)
{
	if (fake::s.heap_fail || size < 0)
		return nullptr;
	fake::s.heap_live++;
	return malloc(size);
}

void boot_heap_free(void *p)
{
	fake::s.heap_live--;
	free(p);
}

bool soft_reserve_enabled(void) { return fake::s.soft_reserve; }

bool cpu_has_feature(int feature)
{
	if (feature == X86_FEATURE_RDRAND)
		return fake::s.rdrand;
	if (feature == X86_FEATURE_TSC)
		return fake::s.tsc;
	return false;
}

bool x86_host_rdrand(u64 *value)
{
	fake::s.rdrand_calls++;
	// The call is counted first, so rdrand_failures = 3 fails calls 1 to 3 and lets the fourth
	// succeed.
	if (fake::s.rdrand_failures < 0 || fake::s.rdrand_calls <= fake::s.rdrand_failures)
		return false;
	*value = fake::s.rdrand_value;
	return true;
}

u64 x86_host_rdtsc(void) { return fake::s.tsc_value; }

void x86_host_call_trampoline(u64 code, u64 new_cr3)
{
	fake::s.trampoline_calls++;
	fake::s.trampoline_code = code;
	fake::s.trampoline_arg = new_cr3;
	fake::s.low_at_call.assign(fake::low(trampoline_placement),
				   fake::low(trampoline_placement) + TRAMPOLINE_AREA_SIZE);
	int old_levels = (fake_cpu.cr[4] & X86_CR4_LA57) ? 5 : 4;
	// Checks a page under both roots; 9 - old_levels turns 5 into 4 and 4 into 5. This must happen
	// before CR3 and CR4 change below.
	auto both = [&](u64 addr) {
		return fake::identity_mapped(fake_cpu.cr[3], old_levels, addr) &&
		       fake::identity_mapped(new_cr3, 9 - old_levels, addr);
	};
	fake::s.bda_mapped_at_call = both(0);
	fake::s.area_mapped_at_call = both(trampoline_placement) &&
				      both(trampoline_placement + 0x1000);
	fake_cpu.cr[3] = new_cr3;
	fake_cpu.cr[4] ^= X86_CR4_LA57;
}
}

namespace {
u8 fake_pit_in(u16 port)
{
	static int step;
	if (port != 0x40)
		return 0xff;
	// status, low, high per read-back
	int k = step++ % 3;
	if (k == 0) {
		// The command write has already counted this read-back: with pit_busy_reads = 2,
		// read-backs 1 and 2 report busy and the third is ready.
		bool busy = fake::s.pit_busy_reads < 0 ||
			    fake::s.pit_readbacks <= fake::s.pit_busy_reads;
		return busy ? 0x40 : 0x00;
	}
	return k == 1 ? (u8)fake::s.pit_count : (u8)(fake::s.pit_count >> 8);
}
void fake_pit_out(u8 value, u16 port)
{
	if (port == 0x43 && value == 0xc2)
		fake::s.pit_readbacks++;
}
void fake_out_word(u16, u16) {}
} // namespace

namespace fake {
state s;
std::jmp_buf fatal_jump;

u8 *low(u64 pa) { return host_low_memory + pa; }

bool identity_mapped(u64 root, int levels, u64 addr)
{
	const u64 mask = 0x000ffffffffff000ull & ~memory_encryption_mask;
	u64 table = root & mask;
	for (int level = levels; level >= 1; level--) {
		int shift = 12 + 9 * (level - 1);
		u64 e;
		u64 at = table + ((addr >> shift) & 511) * 8;
		// Tables in low memory are reached through the mapping; higher addresses are taken as host
		// pointers to a test's own arrays.
		memcpy(&e, at < 0x110000 ? low(at) : (u8 *)(uintptr_t)at, 8);
		if (!(e & 1))
			return false;
		if (level == 1 || (level <= 3 && (e & 0x80))) {
			// For a 2 MiB entry 0x5200083 and the address 0x5234000, both sides come to 0x5200000.
			u64 frame = e & mask & ~((1ull << shift) - 1);
			return frame == (addr & ~((1ull << shift) - 1));
		}
		table = e & mask;
	}
	return false;
}

void reset()
{
	s = state();
	fake_cpu_reset();
	fake_cpu.set_leaf(0, 0, { 7, 0, 0, 0 });
	if (!host_low_memory)
		host_low_memory = (u8 *)mmap(nullptr, 0x110000,
					     PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	memset(host_low_memory, 0, 0x110000);
	port_access_ops = { fake_pit_in, fake_pit_out, fake_out_word };

	memset(avoid_ranges, 0, sizeof(avoid_ranges));
	memmap_region_count = 0;
	memset(slot_areas, 0, sizeof(slot_areas));
	slot_area_count = 0;
	slot_total = 0;
	placement_limit = KASLR_LIMIT_4LEVEL;
	memmap_overflow = 0;
	gb_page_size_requested = 0;
	gb_pages_to_reserve = 0;
	immovable_region_count = 0;
	paging_5level = 0;
	top_level_shift = 39;
	p4d_entries = 1;
	trampoline_placement = 0;
	current_boot_params = nullptr;
	memory_encryption_mask = 0;
}

page::page() { memset(&bp, 0, sizeof(bp)); }

void page::cmdline(const std::string &text)
{
	cmdline_store = text;
	// A host pointer needs both 32-bit halves, and it can go stale once cmdline_store changes.
	u64 a = pa(cmdline_store.c_str());
	bp.hdr.cmd_line_ptr = (u32)a;
	bp.ext_cmd_line_ptr = (u32)(a >> 32);
}

void page::e820(std::initializer_list<boot_e820_entry> entries)
{
	bp.e820_entries = 0;
	for (const auto &e : entries)
		bp.e820_table[bp.e820_entries++] = e;
}

void page::use() { current_boot_params = &bp; }

} // namespace fake
