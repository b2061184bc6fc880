// General services of the host: printing, memory, locks, time, random
// bytes, checksums, parameters and the failure hooks of generated code.
#include <ostri/kernel.h>
#include <ostri/module_abi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modhost.h"
#include "modhost_internal.h"

// Provides the basic services module code calls, and the controls tests use on them. Both print
// paths format into a fixed buffer and end in modhost_log_append, which keeps the lines that tests
// read back. Time is virtual: ticks and busy waits only advance counters. modhost_init comes
// first, because it sets up the per-processor areas and the traps that module code relies on.
void modhost_percpu_setup();

namespace {
std::vector<std::string> log_lines;
// The fixed seed makes the byte sequence repeat from run to run. The state must not become zero,
// because the shifts and XORs would then yield zero forever.
uint64_t random_state = 0x9e3779b97f4a7c15ull;
bool in_module_init = false;
} // namespace

modhost_counters modhost_count;
void (*modhost_random_hook)(uint8_t *buf, size_t len);
modhost_faults modhost_fault;

void modhost_reset_faults() { modhost_fault = modhost_faults{}; }

void modhost_init(const char *cert_path)
{
	// Both setup steps return at once when repeated, so a second call only passes on the
	// certificate path.
	modhost_percpu_setup();
	modhost_install_traps();
	if (cert_path) modhost_set_trusted_cert(cert_path);
}

const std::vector<std::string> &modhost_log() { return log_lines; }
void modhost_clear_log() { log_lines.clear(); }

void modhost_tick(unsigned long n)
{
	// Time moves before delivery, so handlers run here already see the new jiffies.
	jiffies = jiffies + n;
	modhost_deliver_irqs();
}

void modhost_log_append(const char *text)
{
	std::string s = text;
	// Level prefix: byte 0x01 and a digit.
	if (s.size() >= 2 && s[0] == '\001' && s[1] >= '0' && s[1] <= '7')
		s = "<" + s.substr(1, 1) + ">" + s.substr(2);
	log_lines.push_back(s);
	if (getenv("MODHOST_VERBOSE")) fprintf(stderr, "%s", s.c_str());
}

void modhost_printf(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	modhost_log_append(buf);
}

int modhost_call_module_init(int (*init)(void))
{
	in_module_init = true;
	int r = init();
	in_module_init = false;
	return r;
}

extern "C" {

// Starts 75000 ticks below 2^32, so modhost_tick(75000) carries the counter across the 32-bit
// boundary.
unsigned long volatile jiffies = 0x100000000ul - 300 * 250;

int _printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	// n is the length of the full text, even when buf keeps only its first 1023 characters.
	int n = vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	modhost_log_append(buf);
	return n;
}

void __stack_chk_fail(void)
{
	fprintf(stderr, "modhost: stack protector tripped in module code\n");
	abort();
}

// Busy waits advance a virtual microsecond clock (argument = µs * 4295).
static unsigned long long virtual_us;
// Rounds up: 42950 adds 10 microseconds, and an argument of 1 still adds 1.
void __const_udelay(unsigned long xloops) { virtual_us += (xloops + 4294) / 4295; }

void get_random_bytes(void *buf, size_t_k len)
{
	uint8_t *p = static_cast<uint8_t *>(buf);
	if (modhost_random_hook) {
		modhost_random_hook(p, size_t(len));
		return;
	}
	for (size_t_k i = 0; i < len; i++) {
		random_state ^= random_state << 13;
		random_state ^= random_state >> 7;
		random_state ^= random_state << 17;
		p[i] = uint8_t(random_state >> 24);
	}
}

u32 crc32_le(u32 crc, const unsigned char *p, size_t_k len)
{
	while (len--) {
		crc ^= *p++;
		// The negated low bit is a mask of all ones or all zeros, so the polynomial is applied
		// only when a 1 is shifted out. No inversion happens here, so a result can seed the next
		// block.
		for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return crc;
}

static constexpr u8 rev8(unsigned v)
{
	u8 r = 0;
	for (int i = 0; i < 8; i++)
		if (v & (1u << i)) r |= u8(0x80 >> i);
	return r;
}
#define R4(n) rev8(n), rev8(n + 1), rev8(n + 2), rev8(n + 3)
#define R16(n) R4(n), R4(n + 4), R4(n + 8), R4(n + 12)
#define R64(n) R16(n), R16(n + 16), R16(n + 32), R16(n + 48)
const u8 byte_rev_table[256] = { R64(0), R64(64), R64(128), R64(192) };

rw_semaphore pernet_ops_rwsem;

void down_write(rw_semaphore *sem)
{
	// Count is 0 when free and -1 when held for writing; a held semaphore aborts instead of
	// waiting.
	if (sem->count) {
		fprintf(stderr, "modhost: down_write on a held semaphore\n");
		abort();
	}
	sem->count = -1;
}

void up_write(rw_semaphore *sem)
{
	if (sem->count != -1) {
		fprintf(stderr, "modhost: up_write on a semaphore not held for writing\n");
		abort();
	}
	sem->count = 0;
}

static int param_set_int(const char *val, const kernel_param *kp)
{
	if (!val) return -EINVAL;
	char *end;
	long v = strtol(val, &end, 0);
	// Rejects empty text, trailing characters and values outside 32 bits. Base 0 accepts prefixes:
	// "0x10" gives 16 and "010" gives 8.
	if (*val == 0 || *end || v < -2147483648l || v > 2147483647l) return -EINVAL;
	*static_cast<int *>(kp->arg) = int(v);
	return 0;
}

static int param_get_int(char *buffer, const kernel_param *kp)
{
	return sprintf(buffer, "%i\n", *static_cast<int *>(kp->arg));
}

extern const kernel_param_ops param_ops_int = { 0, param_set_int, param_get_int, nullptr };

void modhost_cond_resched(void) { modhost_count.cond_resched++; }

unsigned long long modhost_now_us(void) { return virtual_us; }
void modhost_preempt_schedule(void) {}

} // extern "C"
