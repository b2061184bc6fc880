// Interrupt flag, interrupt lines, locks and the trap that emulates port
// I/O and cli/sti executed by module code.
#include <ostri/irq.h>
#include <ostri/kernel.h>
#include <ostri/percpu.h>
#include <signal.h>
#include <ucontext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "modhost.h"
#include "modhost_internal.h"

namespace {

// Simulates interrupts, locks and port access without real privileges. A single virtual flag
// stands for the processor's interrupt state; trapped cli/sti, the irqsave locks and the
// paravirtual operations all change it. Raising a line only marks it pending, and
// modhost_deliver_irqs runs its handler once the flag, the line's depth and the context allow.
// Locks never wait: taking one that is already held aborts as a self-deadlock. Trapped port
// instructions are passed to the callbacks registered for their range.
bool vif = true; // virtual interrupt flag
bool in_hardirq = false;

// State of one interrupt line. depth counts nested disables, and delivery needs it to be zero.
// pending is a single flag, so several raises before delivery cause one handler run.
struct irq_line {
	modhost_irq_handler handler = nullptr;
	void *dev_id = nullptr;
	int depth = 0;
	bool pending = false;
	bool running = false;
};
std::map<unsigned, irq_line> lines;

struct port_range {
	u16 base, count;
	modhost_port_read read;
	modhost_port_write write;
	void *ctx;
};
std::vector<port_range> port_ranges;

[[noreturn]] void fatal(const std::string &what)
{
	fprintf(stderr, "modhost: %s\n", what.c_str());
	abort();
}

int preempt_count()
{
	int v;
	// Reads through GS, so the value belongs to the processor last chosen with modhost_set_cpu,
	// and the areas must already be set up.
	asm volatile("movl %%gs:%c1, %0"
		     : "=r"(v)
		     : "i"(PCPU_HOT_OFFSET + PCPU_HOT_PREEMPT_COUNT));
	return v;
}

port_range *find_port(u16 port)
{
	// The sum is computed as int, so a range with base 0xfff8 and count 8 ends at 0x10000 without
	// wrapping and still covers port 0xffff. The first matching range wins.
	for (auto &r : port_ranges)
		if (port >= r.base && port < r.base + r.count) return &r;
	return nullptr;
}

} // namespace

void (*modhost_spin_unlock_hook)(const spinlock_t *lock);

bool modhost_irqs_enabled() { return vif; }
bool modhost_in_hardirq() { return in_hardirq; }

void modhost_might_sleep(const char *who)
{
	// Sleeping needs interrupts on, no handler running and a preempt count of zero.
	if (!vif || in_hardirq || preempt_count() > 0)
		fatal(std::string("sleeping function called from invalid context: ") + who);
}

void modhost_deliver_irqs()
{
	// Handlers run with both conditions set against delivery, so a nested call from inside one
	// returns here instead of recursing.
	if (!vif || in_hardirq) return;
	for (auto &[irq, l] : lines) {
		if (!l.pending || l.depth || !l.handler || l.running) continue;
		// Cleared before the handler runs, so a raise made by the handler itself is kept for a
		// later delivery.
		l.pending = false;
		l.running = true;
		in_hardirq = true;
		vif = false;
		l.handler(int(irq), l.dev_id);
		// A handler has to leave the flag as it found it; the loop, not the handler, turns
		// interrupts back on.
		if (vif) fatal("interrupt handler returned with interrupts enabled");
		vif = true;
		in_hardirq = false;
		l.running = false;
	}
}

void modhost_request_irq(unsigned irq, modhost_irq_handler handler, void *dev_id)
{
	// Keeps the line's depth and any earlier pending raise, which the next delivery can then hand
	// to the new handler.
	lines[irq].handler = handler;
	lines[irq].dev_id = dev_id;
}

// Forgets the whole line, including its disable depth and pending raise.
void modhost_free_irq(unsigned irq) { lines.erase(irq); }

void modhost_raise_irq(unsigned irq)
{
	lines[irq].pending = true;
	modhost_deliver_irqs();
}

// The lookup comes first because indexing the map would create the line.
int modhost_irq_depth(unsigned irq) { return lines.count(irq) ? lines[irq].depth : 0; }

void modhost_register_ports(u16 base, u16 count, modhost_port_read read, modhost_port_write write, void *ctx)
{
	port_ranges.push_back({ base, count, read, write, ctx });
}

void modhost_unregister_ports(u16 base)
{
	// Erasing moves the next entry into slot i, so i steps back to examine it. At i = 0 the
	// unsigned value wraps and the loop's increment brings it back to 0.
	for (size_t i = 0; i < port_ranges.size(); i++)
		if (port_ranges[i].base == base) port_ranges.erase(port_ranges.begin() + long(i--));
}

static u32 port_in(u16 port, int size)
{
	// A port without a reader returns all ones in the access width, such as 0xff for one byte.
	port_range *r = find_port(port);
	if (!r || !r->read) return size == 1 ? 0xff : size == 2 ? 0xffff
								: 0xffffffffu;
	return r->read(r->ctx, port, size);
}

static void port_out(u16 port, int size, u32 value)
{
	// Writes to a port without a writer are dropped.
	port_range *r = find_port(port);
	if (r && r->write) r->write(r->ctx, port, size, value);
}

// Port I/O and cli/sti in user mode fault with #GP; module code runs them
// as if privileged.  Any other fault is reported with its place.
static void trap_handler(int sig, siginfo_t *si, void *ctxp)
{
	ucontext_t *uc = static_cast<ucontext_t *>(ctxp);
	greg_t *g = uc->uc_mcontext.gregs;
	const u8 *rip = reinterpret_cast<const u8 *>(g[REG_RIP]);
	std::string where = modhost_describe_address(rip);
	// Linux reports these privilege faults as SIGSEGV; emulation is limited to instructions inside
	// module text.
	if (sig == SIGSEGV && modhost_is_module_text(rip)) {
		const u8 *p = rip;
		bool opsize = false;
		// The operand-size prefix turns the 32-bit forms into 16-bit ones; p then points at the
		// opcode itself.
		if (*p == 0x66) {
			opsize = true;
			p++;
		}
		int size = opsize ? 2 : 4;
		u16 dx = u16(g[REG_RDX]);
		u64 rax = u64(g[REG_RAX]);
		// Follows the register rules of x86-64: a 32-bit result clears the upper half, while
		// narrower ones keep the other bits. With rax 0x1234, a byte read of 0x56 gives 0x1256.
		auto set_rax = [&](int sz, u32 v) {
			if (sz == 1) rax = (rax & ~0xffull) | v;
			else if (sz == 2) rax = (rax & ~0xffffull) | v;
			else rax = v;
			g[REG_RAX] = greg_t(rax);
		};
		auto mask = [](int sz, u64 v) { return u32(sz == 1 ? v & 0xff : sz == 2 ? v & 0xffff
											: v & 0xffffffff); };
		int len = -1;
		// Opcodes E4 to E7 take the port from the next byte, EC to EF from DX; even ones move one
		// byte. len counts from the opcode and stays -1 for anything not emulated.
		switch (*p) {
		case 0xE4:
			set_rax(1, port_in(p[1], 1));
			len = 2;
			break;
		case 0xE5:
			set_rax(size, port_in(p[1], size));
			len = 2;
			break;
		case 0xE6:
			port_out(p[1], 1, mask(1, rax));
			len = 2;
			break;
		case 0xE7:
			port_out(p[1], size, mask(size, rax));
			len = 2;
			break;
		case 0xEC:
			set_rax(1, port_in(dx, 1));
			len = 1;
			break;
		case 0xED:
			set_rax(size, port_in(dx, size));
			len = 1;
			break;
		case 0xEE:
			port_out(dx, 1, mask(1, rax));
			len = 1;
			break;
		case 0xEF:
			port_out(dx, size, mask(size, rax));
			len = 1;
			break;
		case 0xFA:
			if (!opsize) {
				vif = false;
				len = 1;
			}
			break;
		// Pending interrupts are delivered at the next host service that
		// checks for them, not inside the trap.
		case 0xFB:
			if (!opsize) {
				vif = true;
				len = 1;
			}
			break;
		}
		if (len > 0) {
			// Resumes after the instruction. For 66 ED, p is already one byte in and len is 1, so
			// execution continues two bytes on.
			g[REG_RIP] = greg_t(p + len);
			return;
		}
	}
	fprintf(stderr, "modhost: %s at %s (address %p)\n", sig == SIGSEGV ? "fault" : "signal", where.c_str(),
		si->si_addr);
	// Restoring the default action before raising ends the process with the original signal
	// instead of entering this handler again.
	signal(sig, SIG_DFL);
	raise(sig);
}

void modhost_install_traps()
{
	static bool done;
	if (done) return;
	done = true;
	// Static because the kernel keeps using this memory after the function returns. A separate
	// stack lets the handler run even when the interrupted stack is exhausted.
	static char altstack[256 * 1024];
	stack_t ss = {};
	ss.ss_sp = altstack;
	ss.ss_size = sizeof altstack;
	sigaltstack(&ss, nullptr);
	struct sigaction sa = {};
	sa.sa_sigaction = trap_handler;
	// SA_NODEFER leaves the signal unblocked, so a fault inside a port callback is handled too,
	// and the final raise takes effect at once.
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGSEGV, &sa, nullptr);
	sigaction(SIGBUS, &sa, nullptr);
	sigaction(SIGILL, &sa, nullptr);
}

extern "C" {

void disable_irq_nosync(unsigned int irq) { lines[irq].depth++; }

void disable_irq(unsigned int irq)
{
	// Waits for a running handler, which cannot finish while we wait here.
	if (lines[irq].running) fatal("disable_irq from the line's own handler would wait forever");
	lines[irq].depth++;
}

void enable_irq(unsigned int irq)
{
	// An unmatched enable is logged and leaves the depth at zero.
	if (lines[irq].depth == 0) {
		modhost_printf("\0014Unbalanced enable for IRQ %u\n", irq);
		return;
	}
	lines[irq].depth--;
	// A raise made while disabled runs now if this was the last enable. From depth 2, the first
	// call leaves it pending and the second delivers it.
	modhost_deliver_irqs();
}

void _raw_spin_lock(spinlock_t *lock)
{
	if (lock->locked) fatal("spinlock recursion (self-deadlock)");
	lock->locked = 1;
	lock->owner_cpu = u32(modhost_current_cpu());
}

void _raw_spin_unlock(spinlock_t *lock)
{
	if (!lock->locked) fatal("unlocking a spinlock that is not held");
	// The hook runs while the lock is still held, so it sees the protected state before anyone
	// else can take the lock.
	if (modhost_spin_unlock_hook) modhost_spin_unlock_hook(lock);
	lock->locked = 0;
}

unsigned long _raw_spin_lock_irqsave(spinlock_t *lock)
{
	// The flag is saved before it is cleared; otherwise the matching restore would leave
	// interrupts off.
	unsigned long flags = vif ? X86_EFLAGS_IF : 0;
	vif = false;
	_raw_spin_lock(lock);
	return flags;
}

void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	// The lock is released before delivery, so a handler that takes the same lock does not trip
	// the recursion check.
	_raw_spin_unlock(lock);
	vif = flags & X86_EFLAGS_IF;
	modhost_deliver_irqs();
}

void _raw_spin_lock_irq(spinlock_t *lock)
{
	vif = false;
	_raw_spin_lock(lock);
}

void _raw_spin_unlock_irq(spinlock_t *lock)
{
	_raw_spin_unlock(lock);
	// Turns interrupts on whatever their state before the lock. In a handler this would trip the
	// check in modhost_deliver_irqs.
	vif = true;
	modhost_deliver_irqs();
}

void __mutex_init(mutex *lock, const char *name, lock_class_key *key)
{
	(void)name;
	(void)key;
	lock->owner = 0;
	lock->wait_count = 0;
	// mutex_lock requires this mark, so a mutex that was merely zeroed is rejected.
	lock->magic = 0x6d757478;
}

void mutex_lock(mutex *lock)
{
	modhost_might_sleep("mutex_lock");
	if (lock->magic != 0x6d757478) fatal("mutex_lock on an uninitialised mutex");
	if (lock->owner) fatal("mutex recursion (self-deadlock)");
	lock->owner = 1;
}

void mutex_unlock(mutex *lock)
{
	if (!lock->owner) fatal("unlocking a mutex that is not held");
	lock->owner = 0;
}

// C halves of the paravirtualised interrupt-flag operations.
unsigned long modhost_pv_save_fl(void) { return vif ? X86_EFLAGS_IF : 0; }
void modhost_pv_restore_fl(unsigned long flags)
{
	// Only the interrupt bit of flags counts. If it is set, raises held back meanwhile are
	// delivered at once.
	vif = flags & X86_EFLAGS_IF;
	modhost_deliver_irqs();
}
void modhost_pv_irq_disable(void) { vif = false; }
void modhost_pv_irq_enable(void)
{
	vif = true;
	modhost_deliver_irqs();
}

unsigned long pv_save_fl_thunk(void);
void pv_restore_fl_thunk(unsigned long);
void pv_irq_disable_thunk(void);
void pv_irq_enable_thunk(void);

// Positional: the entries must stay in the order save, restore, disable, enable.
paravirt_patch_template pv_ops = { { pv_save_fl_thunk, pv_restore_fl_thunk, pv_irq_disable_thunk, pv_irq_enable_thunk } };

void BUG_func(void) { fatal("BUG_func called: an alternative was not patched"); }

} // extern "C"
