// See priv_trap.h.
#include "priv_trap.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef __x86_64__
// Lets code with privileged instructions run in a user process. priv_trap_patch finds functions
// through the executable's symbol table, records their privileged instructions in a sorted site
// table and overwrites them with trapping ones; the signal handlers set by priv_trap_install then
// look up the faulting address and call the emulator. Both must be done before the patched code
// runs. A trace single-steps the code with the trap flag and counts what it meets. The same
// decoder and classifier also examine functions in ELF files on disk, without running them.
#define PT_IP REG_RIP
#define PT_MODE INSN_MODE_64
#else
#define PT_IP REG_EIP
#define PT_MODE INSN_MODE_32
#endif

namespace {

constexpr int kMaxSites = 512;
// A fixed array, so the signal handlers can search it without allocating.
PrivSite sites[kMaxSites]; // sorted by address
int nsites;
unsigned total_traps;
PrivEmulator emulator;
char error_text[512];
bool tables_ready;

struct TraceState {
	bool on;
	PrivTrace t;
} trace;

// The formats passed in hold exactly two %s, which is why messages with one argument end in a
// second one for b.
void set_error(const char *fmt, const char *a, const char *b = "")
{
	snprintf(error_text, sizeof error_text, fmt, a, b);
}

// The decoder looks opcodes up in these tables, so they must be built before the first insn_decode
// call.
void ensure_tables()
{
	if (!tables_ready) {
		inat_init_tables();
		tables_ready = true;
	}
}

bool has_prefix(const struct insn &in, uint8_t b)
{
	// Unused slots are zero, so the first zero byte ends the prefix list.
	for (int i = 0; i < 4 && in.prefixes.bytes[i]; i++)
		if (in.prefixes.bytes[i] == b)
			return true;
	return false;
}

PrivSite *site_at(uintptr_t addr)
{
	int lo = 0, hi = nsites;
	// Ends with lo at the first site whose address is not below addr. Only an exact match counts,
	// so an address inside a patched instruction gives nullptr.
	while (lo < hi) {
		int mid = (lo + hi) / 2;
		if (sites[mid].addr < addr)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo < nsites && sites[lo].addr == addr ? &sites[lo] : nullptr;
}

// Uses write() directly because stdio is not async-signal-safe and this is called from the
// handlers.
void write_str(const char *s) { (void)!write(2, s, strlen(s)); }

void write_hex(uintptr_t v)
{
	char buf[2 + 2 * sizeof v + 1];
	int n = 0;
	buf[n++] = '0';
	buf[n++] = 'x';
	// Starts at the top nibble, so the width is fixed: 16 digits on x86-64 and 8 on 32-bit.
	for (int sh = (int)(8 * sizeof v) - 4; sh >= 0; sh -= 4)
		buf[n++] = "0123456789abcdef"[(v >> sh) & 15];
	buf[n] = 0;
	write_str(buf);
}

// Classifies the instruction at ip as it would run natively: the original
// bytes at a site, memory elsewhere.
void observe(uintptr_t ip)
{
	trace.t.steps++;
	// The table has to be asked first: memory at a site holds the replacement bytes, which would
	// classify as None.
	if (site_at(ip)) {
		trace.t.privileged++;
		return;
	}
	struct insn in;
	if (insn_decode(&in, (const void *)ip, 15, PT_MODE) < 0)
		return;
	if (priv_classify(in) != Priv::None) {
		trace.t.privileged++;
		// The post-increment is zero only once, so first_native keeps the earliest address.
		if (!trace.t.native++)
			trace.t.first_native = ip;
	}
}

void emulate(PrivSite *s, ucontext_t *uc)
{
	s->hits++;
	total_traps++;
	if (trace.on)
		trace.t.emulated++;
	mcontext_t *mc = &uc->uc_mcontext;
	// Skips the whole original instruction, padding included. This is done before the emulator
	// runs, so that the emulator can overwrite the address to continue elsewhere.
	mc->gregs[PT_IP] = (greg_t)(s->addr + s->len);
	if (emulator)
		emulator(*s, mc);
	// The first instruction after the return runs before the next step trap.
	if (trace.on && (mc->gregs[REG_EFL] & 0x100))
		observe((uintptr_t)mc->gregs[PT_IP]);
}

void on_sigill(int, siginfo_t *, void *uc_)
{
	auto *uc = (ucontext_t *)uc_;
	uintptr_t ip = (uintptr_t)uc->uc_mcontext.gregs[PT_IP];
	PrivSite *s = site_at(ip);
	// One-byte sites are patched with INT3 and arrive as SIGTRAP, so a SIGILL at one of them is
	// not ours.
	if (!s || s->len < 2) {
		write_str("priv_trap: SIGILL at ");
		write_hex(ip);
		write_str(", not a patched site\n");
		_exit(3);
	}
	emulate(s, uc);
}

void on_sigtrap(int, siginfo_t *si, void *uc_)
{
	auto *uc = (ucontext_t *)uc_;
	uintptr_t ip = (uintptr_t)uc->uc_mcontext.gregs[PT_IP];
	if (si->si_code == SI_KERNEL) { // INT3: ip is past it
		PrivSite *s = site_at(ip - 1);
		if (!s || s->len != 1) {
			write_str("priv_trap: INT3 at ");
			write_hex(ip - 1);
			write_str(", not a patched site\n");
			_exit(3);
		}
		emulate(s, uc);
		return;
	}
	mcontext_t *mc = &uc->uc_mcontext;
	if (!trace.on) { // the trace has ended: stop stepping
		mc->gregs[REG_EFL] &= ~(greg_t)0x100;
		return;
	}
	// A step trap is raised after an instruction has finished, so ip is the one about to run.
	observe(ip);
	// POPF would clear TF and end the trace (the boot code loads EFLAGS with
	// 0): do it here, keeping TF, and observe what comes next instead.
	while (*(const uint8_t *)ip == 0x9d && !site_at(ip)) {
		// Register number 4 is the stack pointer. As a reference into the saved context, the
		// change below takes effect when the handler returns.
		greg_t &sp = priv_gpr(mc, 4);
		uintptr_t popped = *(const uintptr_t *)sp;
		sp += sizeof(uintptr_t);
		const uintptr_t user = 0x0cd5 | 0x4000 | 0x40000 | 0x200000; // status, DF, NT, AC, ID
		// Only the listed bits come from the popped word; the others, such as IF, keep their
		// current value. A popped 0 clears the status flags but leaves TF set, so stepping goes
		// on.
		mc->gregs[REG_EFL] = (greg_t)((mc->gregs[REG_EFL] & ~user) | (popped & user) | 0x100);
		ip += 1;
		mc->gregs[PT_IP] = (greg_t)ip;
		// The loop tests this next instruction too: a second POPF in a row must also be carried
		// out here.
		observe(ip);
	}
}

void on_sigsegv(int, siginfo_t *si, void *uc_)
{
	auto *uc = (ucontext_t *)uc_;
	write_str("priv_trap: SIGSEGV at ");
	write_hex((uintptr_t)uc->uc_mcontext.gregs[PT_IP]);
	write_str(" (address ");
	write_hex((uintptr_t)si->si_addr);
	write_str("): a fault or an unpatched privileged instruction\n");
	_exit(4);
}

// The executable's symbol table.
struct Image {
	std::vector<char> data;
	// Added to a symbol's value to get its run-time address. It is 0 for an executable linked at a
	// fixed address.
	uintptr_t bias = 0;
};

bool read_file(const char *path, std::vector<char> *out)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return false;
	struct stat st;
	if (fstat(fd, &st) != 0) {
		close(fd);
		return false;
	}
	out->resize((size_t)st.st_size);
	size_t got = 0;
	// read() may return less than asked for, so this continues until the size from fstat is
	// reached. A file that ends early is reported as a failure.
	while (got < out->size()) {
		ssize_t n = read(fd, out->data() + got, out->size() - got);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	return got == out->size();
}

int first_object_bias(struct dl_phdr_info *info, size_t, void *arg)
{
	*(uintptr_t *)arg = info->dlpi_addr;
	return 1; // the main program comes first
}

struct FoundSym {
	uint64_t value = 0, size = 0;
	int shndx = 0;
	// Value, size and shndx come from the first match, but every match is counted so that callers
	// can refuse an ambiguous name.
	int matches = 0;
};

// Looks a function up in an ELF file's .symtab, 32- or 64-bit.
template <class Ehdr, class Shdr, class Sym>
bool find_symbol_t(const std::vector<char> &f, const char *name, FoundSym *out, const Shdr **sections,
		   int *nsec)
{
	if (f.size() < sizeof(Ehdr))
		return false;
	const Ehdr *eh = (const Ehdr *)f.data();
	// The section header table must lie inside the buffer before sh is indexed below.
	if (eh->e_shoff == 0 || eh->e_shoff + (uint64_t)eh->e_shnum * sizeof(Shdr) > f.size())
		return false;
	const Shdr *sh = (const Shdr *)(f.data() + eh->e_shoff);
	*sections = sh;
	*nsec = eh->e_shnum;
	for (int i = 0; i < eh->e_shnum; i++) {
		if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum)
			continue;
		const Shdr &strs = sh[sh[i].sh_link];
		if (sh[i].sh_offset + sh[i].sh_size > f.size() || strs.sh_offset + strs.sh_size > f.size())
			return false;
		const Sym *sym = (const Sym *)(f.data() + sh[i].sh_offset);
		size_t n = sh[i].sh_size / sizeof(Sym);
		for (size_t k = 0; k < n; k++) {
			if (sym[k].st_name >= strs.sh_size)
				continue;
			const char *s = f.data() + strs.sh_offset + sym[k].st_name;
			// The compare is bounded by what is left of the string table, so a name without a
			// terminator cannot lead past it. Undefined entries are mere references and have no
			// code to find.
			if (strncmp(s, name, strs.sh_size - sym[k].st_name) != 0 || sym[k].st_shndx == SHN_UNDEF)
				continue;
			if (out->matches++ == 0) {
				out->value = sym[k].st_value;
				out->size = sym[k].st_size;
				out->shndx = sym[k].st_shndx;
			}
		}
	}
	return out->matches > 0;
}

struct Decoded {
	uint64_t offset; // from the function's start
	struct insn in;
	Priv kind;
};

// Decodes [code, code + size) linearly; false on an undecodable byte.
bool decode_range(const uint8_t *code, uint64_t size, enum insn_mode mode, std::vector<Decoded> *out,
		  uint64_t *bad)
{
	ensure_tables();
	uint64_t off = 0;
	while (off < size) {
		Decoded d;
		d.offset = off;
		// 15 bytes is the longest x86 instruction. Near the end only the function's own bytes are
		// offered: with size 20 and off 17 the decoder gets 3, so an instruction cannot run into
		// whatever follows.
		int avail = (int)std::min<uint64_t>(15, size - off);
		// A zero length would leave off unchanged and loop forever.
		if (insn_decode(&d.in, code + off, avail, mode) < 0 || d.in.length == 0) {
			*bad = off;
			return false;
		}
		d.kind = priv_classify(d.in);
		out->push_back(d);
		off += d.in.length;
	}
	return true;
}

Image &self_image()
{
	static Image img;
	static bool loaded;
	if (!loaded) {
		// Set before the attempt, so a failed read is not retried. The data then fails the lookup
		// in find_in_self.
		loaded = true;
		read_file("/proc/self/exe", &img.data);
		dl_iterate_phdr(first_object_bias, &img.bias);
	}
	return img;
}

bool find_in_self(const char *name, uintptr_t *start, uint64_t *size)
{
	Image &img = self_image();
	FoundSym fs;
#ifdef __x86_64__
	const Elf64_Shdr *sec;
	int nsec;
	bool ok = find_symbol_t<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(img.data, name, &fs, &sec, &nsec);
#else
	const Elf32_Shdr *sec;
	int nsec;
	bool ok = find_symbol_t<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(img.data, name, &fs, &sec, &nsec);
#endif
	if (!ok) {
		set_error("function %s not found in this executable's symbol table%s", name);
		return false;
	}
	if (fs.matches > 1) {
		set_error("function %s is defined more than once%s", name);
		return false;
	}
	// The size sets how far decode_range goes, and assembly functions have one only if their
	// source gives it.
	if (fs.size == 0) {
		set_error("function %s has no size (missing .size in its source?)%s", name);
		return false;
	}
	*start = (uintptr_t)fs.value + img.bias;
	*size = fs.size;
	return true;
}

} // namespace

const char *priv_name(Priv k)
{
	// Indexed by the enumerator's value, so the names must stay in the order of Priv.
	static const char *const names[] = {
		"None", "Cpuid", "Rdmsr", "Wrmsr", "Vmgexit", "Vmmcall", "Pvalidate", "Rmpadjust",
		"Tdcall", "Hlt", "Cli", "Sti", "Lidt", "Lgdt", "MovFromCr", "MovToCr",
		"In", "Out", "Ins", "Outs", "Rdrand", "Rdseed", "Xgetbv", "Xsetbv",
		"Other"
	};
	return names[(int)k];
}

Priv priv_classify(const struct insn &in)
{
	// Under a VEX prefix the same opcode bytes mean different instructions, so they must not reach
	// the switches below.
	if (in.vex_prefix.nbytes)
		return Priv::None;
	const uint8_t *op = in.opcode.bytes;
	uint8_t modrm = in.modrm.nbytes ? in.modrm.bytes[0] : 0;
	// For 0f 01 d9, ModRM 0xd9 splits into mod 3 and reg 3. With mod 3 the whole byte selects the
	// instruction; with a memory operand, reg 3 would mean LIDT.
	int mod = modrm >> 6, reg = (modrm >> 3) & 7;
	if (in.opcode.nbytes == 1) {
		switch (op[0]) {
		case 0xf4: return Priv::Hlt;
		case 0xfa: return Priv::Cli;
		case 0xfb: return Priv::Sti;
		case 0xe4:
		case 0xe5:
		case 0xec:
		case 0xed: return Priv::In;
		case 0xe6:
		case 0xe7:
		case 0xee:
		case 0xef: return Priv::Out;
		case 0x6c:
		case 0x6d: return Priv::Ins;
		case 0x6e:
		case 0x6f: return Priv::Outs;
		}
		return Priv::None;
	}
	if (in.opcode.nbytes != 2 || op[0] != 0x0f)
		return Priv::None;
	switch (op[1]) {
	case 0xa2: return Priv::Cpuid;
	case 0x30: return Priv::Wrmsr;
	case 0x32: return Priv::Rdmsr;
	case 0x20: return Priv::MovFromCr;
	case 0x22: return Priv::MovToCr;
	case 0x21:
	case 0x23: // debug registers
	case 0x06:
	case 0x07:
	case 0x08:
	case 0x09:
	case 0x33:
	case 0x35: // CLTS SYSRET INVD WBINVD RDPMC SYSEXIT
		return Priv::Other;
	case 0x00: return (reg == 2 || reg == 3) ? Priv::Other : Priv::None; // LLDT, LTR
	case 0xc7:
		if (mod == 3 && reg == 6)
			return Priv::Rdrand;
		// With an F3 prefix this encoding is RDPID, which is not reported.
		if (mod == 3 && reg == 7 && !has_prefix(in, 0xf3))
			return Priv::Rdseed;
		return Priv::None;
	case 0x01:
		if (mod != 3) {
			if (reg == 2)
				return Priv::Lgdt;
			if (reg == 3)
				return Priv::Lidt;
			if (reg == 6 || reg == 7)
				return Priv::Other; // LMSW, INVLPG
			return Priv::None;
		}
		switch (modrm) {
		// VMGEXIT and VMMCALL share their opcode bytes and differ only in the prefix.
		case 0xd9: return has_prefix(in, 0xf3) ? Priv::Vmgexit : Priv::Vmmcall;
		case 0xff: return has_prefix(in, 0xf2) ? Priv::Pvalidate : Priv::None;
		case 0xfe: return has_prefix(in, 0xf3) ? Priv::Rmpadjust : Priv::None;
		case 0xcc: return has_prefix(in, 0x66) ? Priv::Tdcall : Priv::None;
		case 0xd0: return Priv::Xgetbv;
		case 0xd1: return Priv::Xsetbv;
		case 0xc1:
		case 0xc2:
		case 0xc3:
		case 0xc4:
		case 0xd8:
		case 0xda:
		case 0xdb:
		case 0xdc:
		case 0xdd:
		case 0xde:
		case 0xdf:
		case 0xf8:
			return Priv::Other; // VMX/SVM, SWAPGS
		}
		// LMSW takes any register, so ModRM 0xf0 to 0xf7 all land here. It comes after the switch,
		// which matches exact bytes.
		if (reg == 6)
			return Priv::Other; // LMSW register form
		return Priv::None;
	}
	return Priv::None;
}

const char *priv_trap_error(void) { return error_text; }

// Works in two passes: patch each function, then decode them all again to confirm that nothing
// privileged is left. On failure it returns false with the reason in priv_trap_error(), and sites
// already patched stay patched.
bool priv_trap_patch(const char *const *functions, int count)
{
	for (int f = 0; f < count; f++) {
		uintptr_t start;
		uint64_t size;
		if (!find_in_self(functions[f], &start, &size))
			return false;
		std::vector<Decoded> code;
		uint64_t bad;
		if (!decode_range((const uint8_t *)start, size, PT_MODE, &code, &bad)) {
			char where[64];
			snprintf(where, sizeof where, " at offset %#llx", (unsigned long long)bad);
			set_error("cannot decode %s%s", functions[f], where);
			return false;
		}
		for (const Decoded &d : code) {
			// Replacement bytes also classify as None, so patching a function twice adds no sites.
			if (d.kind == Priv::None)
				continue;
			uintptr_t addr = start + d.offset;
			if (site_at(addr))
				continue;
			if (nsites == kMaxSites) {
				set_error("too many privileged sites (in %s)%s", functions[f]);
				return false;
			}
			PrivSite s = {};
			s.addr = addr;
			s.len = d.in.length;
			// The original bytes must be saved before the overwrite below; the decoded form kept
			// for the emulator is made from this copy.
			memcpy(s.orig, (const void *)addr, s.len);
			s.kind = d.kind;
			insn_decode(&s.in, s.orig, s.len, PT_MODE);
			// Only the pointer is kept, so the name strings must outlive the site table.
			s.function = functions[f];
			// Keep the table sorted for the signal handler's binary search.
			int pos = nsites;
			while (pos > 0 && sites[pos - 1].addr > addr) {
				sites[pos] = sites[pos - 1];
				pos--;
			}
			sites[pos] = s;
			nsites++;

			long page = sysconf(_SC_PAGESIZE);
			uintptr_t first = addr & ~(uintptr_t)(page - 1);
			// An instruction can straddle two pages. With 4096-byte pages, a 3-byte one at
			// 0x401ffe has first = 0x401000 and ends 0x1001 bytes later, which rounds up to a span
			// of 0x2000.
			size_t span = ((addr + s.len - first) + page - 1) & ~(size_t)(page - 1);
			// Execute permission stays on during the write because the page may also hold code
			// that is running now.
			if (mprotect((void *)first, span, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
				set_error("mprotect failed for %s: %s", functions[f], strerror(errno));
				return false;
			}
			uint8_t *p = (uint8_t *)addr;
			// UD2 needs two bytes, so a one-byte instruction gets INT3. Longer ones are filled up
			// with NOPs to keep later instructions at their offsets: a 4-byte VMGEXIT becomes 0f
			// 0b 90 90.
			if (s.len == 1) {
				p[0] = 0xcc;
			} else {
				p[0] = 0x0f;
				p[1] = 0x0b;
				memset(p + 2, 0x90, s.len - 2u);
			}
			mprotect((void *)first, span, PROT_READ | PROT_EXEC);
		}
	}
	// Now nothing privileged may be left in them.
	for (int f = 0; f < count; f++) {
		uintptr_t start;
		uint64_t size;
		find_in_self(functions[f], &start, &size);
		std::vector<Decoded> code;
		uint64_t bad;
		if (!decode_range((const uint8_t *)start, size, PT_MODE, &code, &bad)) {
			set_error("%s no longer decodes after patching%s", functions[f]);
			return false;
		}
		for (const Decoded &d : code)
			if (d.kind != Priv::None) {
				set_error("%s still holds a privileged instruction%s", functions[f]);
				return false;
			}
	}
	return true;
}

void priv_trap_install(PrivEmulator e)
{
	emulator = e;
	struct sigaction sa = {};
	// SA_NODEFER keeps the signal unblocked while its handler runs, so an emulator can jump out
	// with longjmp, or reach another site itself, without the signal staying blocked.
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sa.sa_sigaction = on_sigill;
	sigaction(SIGILL, &sa, nullptr);
	sa.sa_sigaction = on_sigtrap;
	sigaction(SIGTRAP, &sa, nullptr);
	sa.sa_sigaction = on_sigsegv;
	sigaction(SIGSEGV, &sa, nullptr);
}

int priv_site_count(void) { return nsites; }
// The pointer is into the sorted table. A later priv_trap_patch may shift entries, after which it
// can refer to a different site.
PrivSite *priv_site(int i) { return i >= 0 && i < nsites ? &sites[i] : nullptr; }

PrivSite *priv_find(const char *function, Priv kind, int nth)
{
	// nth counts from 0 in address order. It is decremented only when kind and function both
	// match, so nth = 1 gives the second such site.
	for (int i = 0; i < nsites; i++)
		if (sites[i].kind == kind && strcmp(sites[i].function, function) == 0 && nth-- == 0)
			return &sites[i];
	return nullptr;
}

unsigned priv_trap_total(void) { return total_traps; }

void priv_trap_reset_counts(void)
{
	total_traps = 0;
	for (int i = 0; i < nsites; i++)
		sites[i].hits = 0;
}

greg_t &priv_ip(mcontext_t *mc) { return mc->gregs[PT_IP]; }
greg_t &priv_flags(mcontext_t *mc) { return mc->gregs[REG_EFL]; }

// n is the register number as instructions encode it: 0 is AX, 1 CX, 2 DX, 3 BX and 4 SP. It
// returns a reference into the saved context, so assigning to it changes the register once the
// handler returns.
greg_t &priv_gpr(mcontext_t *mc, int n)
{
#ifdef __x86_64__
	static const int map[16] = { REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
				     REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15 };
	return mc->gregs[map[n & 15]];
#else
	// REG_ESP, not REG_UESP: sigreturn restores the stack pointer from it.
	static const int map[8] = { REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI };
	return mc->gregs[map[n & 7]];
#endif
}

uintptr_t priv_mem_operand(const PrivSite &s, mcontext_t *mc)
{
	uint8_t modrm = s.in.modrm.bytes[0];
	int rm = modrm & 7;
	// Bit 0 of REX (B) extends the base register number to R8 through R15.
	if (s.in.rex_prefix.nbytes && (s.in.rex_prefix.bytes[0] & 1))
		rm += 8;
	uintptr_t disp = (uintptr_t)(intptr_t)s.in.displacement.value;
	// Tests the raw field and not rm, because mod 0 with field 5 means RIP-relative even when
	// REX.B has made rm 13.
	if ((modrm >> 6) == 0 && (modrm & 7) == 5) {
#ifdef __x86_64__
		// Relative to the end of the original instruction: a 7-byte site at 0x401000 with
		// displacement 0x20 refers to 0x401027.
		return s.addr + s.len + disp; // RIP-relative
#else
		return disp;
#endif
	}
	return (uintptr_t)priv_gpr(mc, rm) + disp;
}

// TF on; the step trap after the RET shows the caller.  The trace ends
// when a step trap finds it switched off.
extern "C" void priv_tf_on(void);
#ifdef __x86_64__
asm(".text\n"
    "priv_tf_on: pushfq\n orq $0x100, (%rsp)\n popfq\n ret\n");
#else
asm(".text\n"
    "priv_tf_on: pushfl\n orl $0x100, (%esp)\n popfl\n ret\n");
#endif

void priv_trace_begin(void)
{
	trace.t = PrivTrace();
	// Must be set before TF goes on, or the first step trap would take the trace as ended and
	// clear TF again.
	trace.on = true;
	priv_tf_on();
}

PrivTrace priv_trace_end(void)
{
	trace.on = false;
	// The handler changes trace behind the compiler's back. The barrier makes it store the flag
	// now and reload the counts for the return; TF itself is cleared by the next step trap.
	asm volatile("" ::
			     : "memory");
	return trace.t;
}

namespace {

// The named function of an ELF file on disk, decoded; false and *error set
// on failure.
bool decode_file_function(const char *path, const char *function, enum insn_mode mode,
			  std::vector<char> *f, uint64_t *start, std::vector<Decoded> *code, std::string *error)
{
	if (!read_file(path, f) || f->size() < EI_NIDENT || memcmp(f->data(), ELFMAG, SELFMAG) != 0) {
		*error = std::string("cannot read ELF file ") + path;
		return false;
	}
	FoundSym fs;
	bool ok = false;
	uint64_t offset = 0;
	auto locate = [&](auto *eh, auto *sec, int nsec) {
		// Turns the symbol's value into a file offset. In a linked file the value is an address:
		// 0x401050 in a section at address 0x401000 and offset 0x1000 gives 0x1050. In a
		// relocatable file it is already relative to the section. A special index such as SHN_ABS
		// is out of range and leaves offset at 0, which is rejected below.
		if (ok && fs.shndx > 0 && fs.shndx < nsec)
			offset = sec[fs.shndx].sh_offset + fs.value - (eh->e_type == ET_REL ? 0 : sec[fs.shndx].sh_addr);
	};
	if ((*f)[EI_CLASS] == ELFCLASS64) {
		const Elf64_Shdr *sec = nullptr;
		int nsec = 0;
		ok = find_symbol_t<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(*f, function, &fs, &sec, &nsec);
		locate((const Elf64_Ehdr *)f->data(), sec, nsec);
	} else {
		const Elf32_Shdr *sec = nullptr;
		int nsec = 0;
		ok = find_symbol_t<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(*f, function, &fs, &sec, &nsec);
		locate((const Elf32_Ehdr *)f->data(), sec, nsec);
	}
	if (!ok || fs.matches != 1 || offset == 0 || fs.size == 0 || offset + fs.size > f->size()) {
		*error = std::string("no single sized function ") + function + " in " + path;
		return false;
	}
	uint64_t bad;
	if (!decode_range((const uint8_t *)f->data() + offset, fs.size, mode, code, &bad)) {
		*error = std::string("cannot decode ") + function + " in " + path;
		return false;
	}
	*start = offset;
	return true;
}

} // namespace

std::string priv_scan_file(const char *path, const char *function, enum insn_mode mode,
			   std::string *error)
{
	std::vector<char> f;
	std::vector<Decoded> code;
	uint64_t start;
	// Failure and a function without privileged instructions both give an empty string. *error is
	// written only on failure, so callers should pass it in empty to tell them apart.
	if (!decode_file_function(path, function, mode, &f, &start, &code, error))
		return "";
	std::string out;
	for (const Decoded &d : code)
		if (d.kind != Priv::None) {
			if (!out.empty())
				out += ' ';
			out += priv_name(d.kind);
		}
	return out;
}

std::vector<std::vector<uint8_t>> insn_bytes_of_file(const char *path, const char *function,
						     enum insn_mode mode, std::string *error)
{
	std::vector<char> f;
	std::vector<Decoded> code;
	uint64_t start;
	std::vector<std::vector<uint8_t>> out;
	if (!decode_file_function(path, function, mode, &f, &start, &code, error))
		return out;
	// Keeps instruction boundaries, with one byte vector for each instruction in code order.
	for (const Decoded &d : code) {
		const uint8_t *p = (const uint8_t *)f.data() + start + d.offset;
		out.emplace_back(p, p + d.in.length);
	}
	return out;
}

std::string priv_sites_of(const char *function)
{
	std::string out;
	// The table is sorted by address, so the names come out in code order and in the same format
	// as priv_scan_file, which makes the two comparable.
	for (int i = 0; i < nsites; i++)
		if (strcmp(sites[i].function, function) == 0) {
			if (!out.empty())
				out += ' ';
			out += priv_name(sites[i].kind);
		}
	return out;
}
