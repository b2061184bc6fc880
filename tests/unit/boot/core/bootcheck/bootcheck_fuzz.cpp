// libFuzzer target: boot_params pages with fuzzed e820 tables, setup_data
// chains, command-line and initrd fields over a 16-page arena at a fixed
// address.  Pages the e820 table does not describe are inaccessible, so a
// check that reads anything it has not proven to be memory faults here;
// every walk must also end.
#include <boot/bootcheck.h>
#include <boot/console.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

extern "C" {
struct boot_params *current_boot_params;
u8 *host_low_memory;
const u8 *boot_host_payload;
void identity_map_range(u64, u64) {}
u32 compressed_payload_size;
u32 decompressed_payload_size;
}

static jmp_buf halt_jump;
extern "C" void boot_host_halt(const char *) { longjmp(halt_jump, 1); }

namespace {
constexpr uint64_t arena_base = 0x10000000, page = 4096, pages = 16;

u8 *arena()
{
	static u8 *a = [] {
		// Guard pages on both sides stay inaccessible.
		void *p = mmap((void *)(arena_base - page), (pages + 2) * page, PROT_NONE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (p != (void *)(arena_base - page))
			abort();
		return (u8 *)arena_base;
	}();
	return a;
}

struct reader {
	const uint8_t *d;
	size_t n;
	uint64_t take(unsigned bytes)
	{
		uint64_t v = 0;
		for (unsigned i = 0; i < bytes; i++) {
			v |= (uint64_t)(n ? *d : 0) << (8 * i);
			if (n) {
				d++;
				n--;
			}
		}
		return v;
	}
};

// Small values land in the arena so that chains can be built; others are
// taken as they are.
uint64_t address(reader &r)
{
	uint64_t v = r.take(1) & 3 ? arena_base + r.take(2) : r.take(8);
	return v;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	u8 *mem = arena();
	reader r{ data, size };
	static boot_params bp;
	memset(&bp, 0, sizeof(bp));
	mprotect(mem, pages * page, PROT_NONE);

	// e820 entries in arena pages (made accessible) and, rarely, entries
	// describing what lies beyond it (never to be read: only the chain's
	// own records are, and those are checked first).
	unsigned entries = r.take(1) % 6;
	for (unsigned i = 0; i < entries; i++) {
		uint64_t first = r.take(1) % pages, count = r.take(1) % (pages - first) + 1;
		boot_e820_entry e = { arena_base + first * page, count * page, (e820_type)(r.take(1) % 3 + 1) };
		memcpy(&bp.e820_table[bp.e820_entries++], &e, sizeof(e));
		mprotect(mem + first * page, count * page, PROT_READ | PROT_WRITE);
	}
	// The arena's readable pages are filled with the rest of the input.
	for (uint64_t p = 0; p < pages; p++) {
		bool described = false;
		for (unsigned i = 0; i < bp.e820_entries; i++)
			described |= bp.e820_table[i].addr <= arena_base + p * page &&
				     arena_base + p * page < bp.e820_table[i].addr + bp.e820_table[i].size;
		if (!described)
			continue;
		for (uint64_t b = 0; b < page; b++)
			mem[p * page + b] = r.n ? (u8)r.take(1) : (u8)(b * 131);
	}
	if (!bp.e820_entries)
		return 0; // an empty table means "not consulted": nothing to fence
	bp.hdr.setup_data = address(r);
	uint64_t cl = r.take(1) & 1 ? address(r) : 0;
	bp.hdr.cmd_line_ptr = (u32)cl;
	bp.ext_cmd_line_ptr = (u32)(cl >> 32);
	uint64_t rd = address(r), rs = r.take(1) & 1 ? r.take(8) : 0;
	bp.hdr.ramdisk_image = (u32)rd;
	bp.ext_ramdisk_image = (u32)(rd >> 32);
	bp.hdr.ramdisk_size = (u32)rs;
	bp.ext_ramdisk_size = (u32)(rs >> 32);
	current_boot_params = &bp;

	u32 n = 0;
	for (u64 a = setup_data_first(&bp); a; a = setup_data_following(&bp, a, ++n))
		if (n > SETUP_DATA_MAX_RECORDS)
			abort();
	setup_data_fault f;
	(void)setup_data_chain_ok(&bp, &f);
	(void)usable_cmd_line_address(&bp);
	if (!setjmp(halt_jump))
		check_boot_data(&bp, 0x1000000);
	return 0;
}
