// A 32-bit firmware behind the link-time thunk: tables in the 32-bit layout
// below 4 GiB, functions as small numbers, every call recorded slot by slot.
// The stub runs on a thread whose stack lies below 4 GiB, in an executable
// linked without PIE, as it does in mixed mode.
#include "fake_firmware32.h"

#include <pthread.h>
#include <sys/mman.h>

namespace fake32 {

// Answers the stub's firmware calls in place of a real 32-bit firmware. install() builds the
// tables in low memory and fills their function slots with small numbers instead of code
// addresses. firmware_call_thunk32() gets such a number with eight 32-bit slots, records them and
// passes them to dispatch(), which acts on the Firmware32 behind fw. run_low() runs the code under
// test on a low stack, where Exit leaves it by longjmp. install() has to come before the first
// call, because it sets fw.
Firmware32 *fw;
using fake::env;

u8 *Arena::alloc(size_t n, size_t align)
{
	// Rounds up by masking, so align must be a power of two: used 5 with align 8 gives 8.
	used = (used + align - 1) & ~(align - 1);
	u8 *p = base + used;
	used += n;
	if (used > size)
		abort();
	memset(p, 0xee, n); // garbage, so missing zeroing shows
	return p;
}

Arena &arena()
{
	static Arena a;
	if (!a.base) {
		a.size = 64 << 20;
		// MAP_32BIT keeps the block in low memory, so a32() can cut its addresses to 32 bits
		// without loss.
		a.base = (u8 *)mmap(nullptr, a.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
		if (a.base == MAP_FAILED)
			abort();
	}
	return a;
}

static u32 a32(const void *p) { return (u32)(uintptr_t)p; }
template <typename T> static T *ptr(u32 v) { return (T *)(uintptr_t)v; }
static void put32(u8 *t, unsigned off, u32 v) { memcpy(t + off, &v, 4); }

void Firmware32::install()
{
	fw = this;
	Arena &a = arena();
	// Starts the arena over, so pointers from an earlier install() are reused from here on.
	a.used = 0;
	systab = a.alloc(80, 8);
	bs = a.alloc(24 + 4 * 44, 8);
	rt = a.alloc(24 + 4 * 14, 8);
	conout = a.alloc(48, 8);
	loaded_image = a.alloc(64, 8);
	config = a.alloc(20 * 8, 8);
	memset(systab, 0, 80);
	u64 sig = EFI_SYSTEM_TABLE_SIGNATURE;
	memcpy(systab, &sig, 8);
	put32(systab, 8, 0x20046);
	put32(systab, EFI_ST_CON_OUT.off32, a32(conout));
	put32(systab, EFI_ST_BOOT.off32, a32(bs));
	put32(systab, EFI_ST_RUNTIME.off32, a32(rt));
	for (unsigned k = 0; k < 14; k++)
		put32(rt, efi_services_method(k).off32, FN_RT + k);
	put32(systab, EFI_ST_NR_TABLES.off32, nr_config);
	put32(systab, EFI_ST_TABLES.off32, a32(config));
	static const u16 vendor[] = { 'F', 'a', 'k', 'e', 0 };
	u16 *v = (u16 *)a.alloc(sizeof(vendor), 2);
	memcpy(v, vendor, sizeof(vendor));
	put32(systab, EFI_ST_FW_VENDOR.off32, a32(v));
	for (unsigned k = 0; k < 44; k++)
		put32(bs, efi_services_method(k).off32, FN_BS + k);
	put32(conout, efi_protocol_member(EFI_CONOUT_OUTPUT_STRING).off32, FN_OUTPUT_STRING);

	// The two extra bytes keep their 0xee fill and are not counted in the size, so the options
	// reach the stub without a terminator.
	u16 *opts = (u16 *)a.alloc(load_options.size() * 2 + 2, 2);
	memcpy(opts, load_options.data(), load_options.size() * 2);
	memset(loaded_image, 0, 64);
	put32(loaded_image, EFI_LI_LOAD_OPTIONS_SIZE.off32, (u32)load_options.size() * 2);
	put32(loaded_image, EFI_LI_LOAD_OPTIONS.off32, a32(opts));
}

static u32 dispatch(u32 func, const u32 *s)
{
	Firmware32 &f = *fw;
	if (f.boot_services_gone)
		f.calls_after_exit.push_back(func);
	u32 hooked;
	if (f.hook && f.hook(func, s, &hooked))
		return hooked;
	if (func == FN_OUTPUT_STRING) {
		for (const u16 *p = ptr<const u16>(s[1]); *p; p++)
			f.console.push_back(*p < 0x100 ? (char)*p : '?');
		return 0;
	}
	if (func == FN_RT + (u32)EFI_RT_GET_VARIABLE || func == FN_RT + (u32)EFI_RT_SET_VARIABLE)
		return 0x8000000e; // no variables
	// Unsigned, so other function numbers match no case and get f.answer: FN_PROBE leaves 0x2000.
	switch (func - FN_BS) {
	case EFI_BS_ALLOCATE_POOL: {
		u8 *p = arena().alloc(s[1], 8);
		*ptr<u32>(s[2]) = a32(p); // 4-byte pointer out-parameter
		// A changed memory map gets a new key, so an ExitBootServices call with an older key is
		// refused.
		f.key++;
		return 0;
	}
	case EFI_BS_FREE_POOL:
		f.key++;
		return 0;
	case EFI_BS_ALLOCATE_PAGES: {
		u64 *addr = ptr<u64>(s[3]);
		// Read before the result overwrites it; it holds the value of the latest call.
		f.max_address_seen = *addr;
		if (s[0] == AllocateAddress) {
			f.key++;
			return 0;
		}
		u8 *p = arena().alloc((size_t)s[2] * 4096, 4096);
		*addr = a32(p);
		f.key++;
		return 0;
	}
	case EFI_BS_FREE_PAGES:
		f.key++;
		return 0;
	case EFI_BS_GET_MEMORY_MAP: {
		u32 *size = ptr<u32>(s[0]);
		// Three entries at 48 bytes need 144; a smaller buffer gets this size back and no entries.
		u32 need = (u32)f.map.size() * f.desc_size;
		*ptr<u32>(s[3]) = f.desc_size;
		if (!s[1] || *size < need) {
			*size = need;
			return 0x80000005;
		}
		for (size_t i = 0; i < f.map.size(); i++) {
			efi_memory_desc_t d = {};
			d.type = f.map[i].type;
			d.phys_addr = f.map[i].start;
			d.num_pages = f.map[i].pages;
			// Entries lie desc_size apart, which may exceed sizeof(d), so a reader that steps by
			// its own struct size goes wrong.
			memcpy(ptr<u8>(s[1]) + i * f.desc_size, &d, sizeof(d));
		}
		*size = need;
		*ptr<u32>(s[2]) = (u32)f.key;
		*ptr<u32>(s[4]) = 1;
		return 0;
	}
	case EFI_BS_HANDLE_PROTOCOL:
		*ptr<u32>(s[2]) = a32(f.loaded_image);
		return 0;
	case EFI_BS_LOCATE_PROTOCOL:
		*ptr<u32>(s[2]) = 0;
		return 0x8000000e;
	case EFI_BS_LOCATE_HANDLE:
	case EFI_BS_LOCATE_DEVICE_PATH:
		return 0x8000000e;
	case EFI_BS_INSTALL_CONFIGURATION_TABLE:
		f.installed_tables.push_back(s[1]);
		f.key++;
		return 0;
	case EFI_BS_EXIT_BOOT_SERVICES:
		if (s[1] != (u32)f.key)
			return 0x80000002;
		f.boot_services_gone = true;
		return 0;
	case EFI_BS_EXIT:
		f.exit_status32 = s[1];
		// Does not return to the stub: control resumes at the setjmp in thread_main().
		longjmp(env, fake::EXITED);
	}
	return f.answer;
}

} // namespace fake32

extern "C" u32 firmware_call_thunk32(u32 func, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5, u32 a6, u32 a7, u32 a8)
{
	fake32::Call c = { func, { a1, a2, a3, a4, a5, a6, a7, a8 } };
	// Recorded before dispatch(), because Exit never comes back here.
	fake32::fw->calls.push_back(c);
	return fake32::dispatch(func, c.slots);
}

namespace fake32 {

struct ThreadArg {
	void (*fn)(void *);
	void *arg;
	fake::Outcome outcome;
};

static void *thread_main(void *p)
{
	ThreadArg *t = (ThreadArg *)p;
	// Has to run on the same thread as fn, since longjmp can only return into a live frame of its
	// own stack.
	int r = setjmp(env);
	if (r == 0) {
		t->fn(t->arg);
		t->outcome = fake::RUNNING;
	} else {
		t->outcome = (fake::Outcome)r;
	}
	return nullptr;
}

fake::Outcome run_low(void (*fn)(void *), void *arg)
{
	static u8 *stack;
	const size_t stack_size = 1 << 20;
	if (!stack)
		stack = (u8 *)mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
				   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
	ThreadArg t = { fn, arg, fake::RUNNING };
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstack(&attr, stack, stack_size);
	pthread_t th;
	pthread_create(&th, &attr, thread_main, &t);
	// t and the one shared stack are in use until the thread ends, so nothing may go on before the
	// join.
	pthread_join(th, nullptr);
	pthread_attr_destroy(&attr);
	return t.outcome;
}

} // namespace fake32
