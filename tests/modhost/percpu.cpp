// Per-processor areas.  GS points at the current processor's area, whose
// fixed slots hold the stack canary and `this_cpu_off` (the area's own
// address); per-processor pointers are offsets into an area.
#include <ostri/percpu.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "modhost.h"

// Per-processor symbols are offsets into the area, as the modules' code
// expects them (absolute symbols of the host).
asm(".globl this_cpu_off\n\t.set this_cpu_off, 0x40\n"
    ".globl pcpu_hot\n\t.set pcpu_hot, 0x80\n");
static_assert(PCPU_THIS_CPU_OFF_OFFSET == 0x40 && PCPU_HOT_OFFSET == 0x80, "per-cpu slots");

namespace {
constexpr size_t kAreaSize = 256 * 1024;
constexpr size_t kFirstDynamic = 0x1000;
constexpr int kArchSetGs = 0x1001;

uint8_t *areas[MODHOST_NR_CPUS];
int current_cpu = 0;
size_t next_free = kFirstDynamic;
std::map<unsigned long, size_t> live; // offset -> size
} // namespace

static void set_gs(void *base) { syscall(SYS_arch_prctl, kArchSetGs, base); }

void modhost_percpu_setup()
{
	if (areas[0]) return;
	uint64_t canary = 0x5a17c0de00c0ffeeull;
	for (int c = 0; c < MODHOST_NR_CPUS; c++) {
		areas[c] = static_cast<uint8_t *>(aligned_alloc(4096, kAreaSize));
		memset(areas[c], 0, kAreaSize);
		memcpy(areas[c] + PCPU_CANARY_OFFSET, &canary, 8);
		uint64_t self = uint64_t(areas[c]);
		memcpy(areas[c] + PCPU_THIS_CPU_OFF_OFFSET, &self, 8);
	}
	modhost_set_cpu(0);
}

void modhost_set_cpu(int cpu)
{
	if (cpu < 0 || cpu >= MODHOST_NR_CPUS) abort();
	current_cpu = cpu;
	set_gs(areas[cpu]);
}

int modhost_current_cpu() { return current_cpu; }

unsigned long modhost_percpu_alloc(size_t size, size_t align)
{
	if (align < 8) align = 8;
	size_t off = (next_free + align - 1) & ~(align - 1);
	if (off + size > kAreaSize) return 0;
	next_free = off + size;
	for (int c = 0; c < MODHOST_NR_CPUS; c++) memset(areas[c] + off, 0, size);
	live[off] = size;
	return off;
}

void modhost_percpu_free(unsigned long ptr)
{
	auto it = live.find(ptr);
	if (it == live.end()) abort();
	for (int c = 0; c < MODHOST_NR_CPUS; c++) memset(areas[c] + ptr, 0xA5, it->second);
	live.erase(it);
}

void *modhost_per_cpu_ptr(unsigned long ptr, int cpu) { return areas[cpu] + ptr; }
