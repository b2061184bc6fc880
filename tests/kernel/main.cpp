// Test kernel proper: checks that it was placed and relocated correctly and
// reports what the boot stage handed it, as "tk: <key> <value>" lines on
// COM1 (format in README.md), then leaves QEMU through isa-debug-exit.
#include <boot/bootparam.h>

extern "C" {
extern const u8 tk_start[];
extern const u8 tk_image_start[];
extern const u8 tk_seg_text[], tk_seg_rodata[], tk_seg_data[];
// These link-time values are read through abs_sym, while the tk_seg_* symbols above give run-time
// addresses. Comparing the two shows how far the kernel moved.
extern const u8 tk_link_seg_text[], tk_link_seg_rodata[], tk_link_seg_data[];
// Counts in the order 32-bit, inverse 32-bit, 64-bit. check_relocations uses them as the lengths
// of the three tables below.
extern const u64 tk_reloc_counts[3];
extern const u64 tk_table_abs64[];
extern const u32 tk_table_abs32[];
extern const u32 tk_table_inverse[];
extern const u8 tk_reloc_targets[];
extern const u8 tk_link_targets[];
extern const u8 tk_link_table32[];
extern const u8 tk_abs_anchor[];
void tk_main(const u8 *bp, const u8 *entry);
}

namespace {

constexpr u16 COM1 = 0x3f8;

// clang-format off
inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
// clang-format on
inline u8 inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0"
		     : "=a"(v)
		     : "Nd"(port));
	return v;
}

// Link-time value of an absolute symbol: the builder records no relocation
// for it, so it reads the same wherever the kernel runs.
// clang-format off
#define abs_sym(sym) ({ u64 v_; asm("movabsq $" #sym ", %0" : "=r"(v_)); v_; })
// clang-format on

void serial_init()
{
	outb(COM1 + 1, 0x00); // no interrupts
	outb(COM1 + 3, 0x80); // DLAB
	outb(COM1 + 0, 0x01); // 115200 baud
	outb(COM1 + 1, 0x00);
	outb(COM1 + 3, 0x03); // 8N1
	outb(COM1 + 2, 0xc7);
	outb(COM1 + 4, 0x03);
}

void putc(char c)
{
	if (c == '\n')
		putc('\r');
	// Waits for the transmit register to be empty, but gives up after 100000 polls and writes
	// anyway, so a missing or stuck port cannot hang the kernel.
	for (int i = 0; i < 100000 && !(inb(COM1 + 5) & 0x20); i++)
		;
	outb(COM1, (u8)c);
}

void puts(const char *s)
{
	while (*s)
		putc(*s++);
}

// Digits come out lowest first and are printed in reverse, without leading zeros. The do loop runs
// at least once, so 0 prints as 0x0.
void puthex(u64 v)
{
	puts("0x");
	char buf[17];
	int n = 0;
	do {
		buf[n++] = "0123456789abcdef"[v & 15];
		v >>= 4;
	} while (v);
	while (n)
		putc(buf[--n]);
}

void putdec(u64 v)
{
	// The largest 64-bit value has 20 decimal digits, so the buffer cannot overflow.
	char buf[21];
	int n = 0;
	do {
		buf[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		putc(buf[--n]);
}

void key(const char *k)
{
	puts("tk: ");
	puts(k);
	putc(' ');
}

void line_hex(const char *k, u64 v)
{
	key(k);
	puthex(v);
	putc('\n');
}

// A labelled value inside a report line: the label carries its own separator.
void field_hex(const char *label, u64 v)
{
	puts(label);
	puthex(v);
}

void field_dec(const char *label, u64 v)
{
	puts(label);
	putdec(v);
}

// Bytes as bare hex digits, in memory order.
void put_bytes(const u8 *p, u32 n)
{
	const char *hx = "0123456789abcdef";
	for (u32 i = 0; i < n; i++) {
		putc(hx[p[i] >> 4]);
		putc(hx[p[i] & 15]);
	}
}

// Goes through memcpy because many fields read this way are not aligned, such as the 32-bit one at
// 0x3a.
template <typename T>
T rd(const u8 *p, u64 off)
{
	T v;
	__builtin_memcpy(&v, p + off, sizeof v);
	return v;
}

// A 64-bit field stored as two 32-bit halves at unrelated offsets.
u64 rd_split(const u8 *p, u64 lo, u64 hi)
{
	// The upper half is widened before the shift; as a 32-bit value it could not be shifted by 32.
	// Halves of 0x80000000 and 1 give 0x180000000.
	return rd<u32>(p, lo) | ((u64)rd<u32>(p, hi) << 32);
}

// FNV-1a, so a test can compare bytes without dumping them.
u64 fnv1a(const u8 *p, u64 n)
{
	// The 64-bit offset basis, which is also the result for an empty range.
	u64 h = 0xcbf29ce484222325ull;
	for (u64 i = 0; i < n; i++)
		h = (h ^ p[i]) * 0x100000001b3ull;
	return h;
}

// clang-format off
u64 read_cr0() { u64 v; asm volatile("mov %%cr0, %0" : "=r"(v)); return v; }
u64 read_cr3() { u64 v; asm volatile("mov %%cr3, %0" : "=r"(v)); return v; }
u64 read_cr4() { u64 v; asm volatile("mov %%cr4, %0" : "=r"(v)); return v; }
// clang-format on
u64 rdmsr(u32 msr)
{
	u32 lo, hi;
	asm volatile("rdmsr"
		     : "=a"(lo), "=d"(hi)
		     : "c"(msr));
	return ((u64)hi << 32) | lo;
}

// IA32_MISC_ENABLE exists on Intel processors only; elsewhere RDMSR faults.
bool cpu_is_intel()
{
	u32 a, b, c, d;
	asm volatile("cpuid"
		     : "=a"(a), "=b"(b), "=c"(c), "=d"(d)
		     : "a"(0), "c"(0));
	return b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;
}

const char *failure = nullptr;
// Keeps only the first reason. The checks go on after a failure, so the report stays complete and
// the result line names the earliest problem.
void fail(const char *why)
{
	if (!failure)
		failure = why;
}

// Every relocated field must imply the same virtual displacement.
u64 check_relocations()
{
	const u64 targets_link = abs_sym(tk_link_targets);
	const u64 table32_link = abs_sym(tk_link_table32);
	const u64 anchor = abs_sym(tk_abs_anchor);
	const u64 n1 = tk_reloc_counts[0], n2 = tk_reloc_counts[1], n3 = tk_reloc_counts[2];
	// The first 64-bit field defines the displacement, with wrap-around arithmetic. Every other
	// field in the three tables is then held against it.
	u64 delta = tk_table_abs64[0] - targets_link;
	u64 bad = 0;
	for (u64 k = 0; k < n3; k++)
		if (tk_table_abs64[k] != targets_link + 8 * k + delta)
			bad++;
	// These fields hold only the low half of the address. A target of 0xffffffff81a00000 moved by
	// 0x200000 must read 0x81c00000.
	for (u64 k = 0; k < n1; k++)
		if (tk_table_abs32[k] != (u32)(targets_link + 4 * k + delta))
			bad++;
	// An inverse field holds a fixed anchor minus its own address. When the kernel moves up by
	// 0x200000, the value must go down by the same amount, hence the minus sign.
	for (u64 k = 0; k < n2; k++)
		if (tk_table_inverse[k] != (u32)(anchor - (table32_link + 4 * k) - delta))
			bad++;
	key("relocations");
	putdec(n1);
	field_dec(" ", n2);
	field_dec(" ", n3);
	puts(bad ? " bad " : " ok ");
	putdec(bad);
	putc('\n');
	if (bad)
		fail("relocations");
	// The displacement has to be a multiple of 2 MiB, so its low 21 bits must be clear.
	if (delta & 0x1fffff)
		fail("virt_delta_alignment");
	return delta;
}

bool segment_ok(const u8 *seg, u64 num)
{
	if (rd<u64>(seg, 0) != 0x544e4d4745534b54ull || rd<u64>(seg, 8) != num) // "TKSEGMNT"
		return false;
	for (u32 j = 0; j < 4096; j++)
		if (seg[16 + j] != (u8)((j * 31 + num * 7) & 0xff))
			return false;
	return true;
}

// Patterns intact and each segment at its linked distance from the first.
void check_segments(u64 phys_base)
{
	const u8 *segs[3] = { tk_seg_text, tk_seg_rodata, tk_seg_data };
	const u64 links[3] = { abs_sym(tk_link_seg_text), abs_sym(tk_link_seg_rodata),
			       abs_sym(tk_link_seg_data) };
	bool ok = true;
	for (int i = 0; i < 3; i++) {
		if (!segment_ok(segs[i], (u64)i + 1))
			ok = false;
		if ((u64)segs[i] - phys_base != links[i] - 0xffffffff81000000ull)
			ok = false;
	}
	key("segments");
	puts(ok ? "ok\n" : "bad\n");
	if (!ok)
		fail("segments");
}

void print_cmdline(u64 addr)
{
	key("cmdline");
	if (!addr) {
		puts("none\n");
		return;
	}
	putc('"');
	const char *s = reinterpret_cast<const char *>(addr);
	// The length limit ends the loop even without a terminator. Bytes outside printable ASCII
	// become question marks, so the text cannot break the line format.
	for (int i = 0; i < 2047 && s[i]; i++) {
		char c = s[i];
		putc(c >= 0x20 && c < 0x7f ? c : '?');
	}
	puts("\"\n");
}

// Framebuffer fields of screen_info.
void report_lfb(const u8 *bp)
{
	key("lfb");
	field_dec("width=", rd<u16>(bp, BP_OFF(screen_info.lfb_width)));
	field_dec(" height=", rd<u16>(bp, BP_OFF(screen_info.lfb_height)));
	field_dec(" depth=", rd<u16>(bp, BP_OFF(screen_info.lfb_depth)));
	field_hex(" base=", rd_split(bp, BP_OFF(screen_info.lfb_base), BP_OFF(screen_info.ext_lfb_base)));
	field_hex(" size=", rd<u32>(bp, BP_OFF(screen_info.lfb_size)));
	field_dec(" linelength=", rd<u16>(bp, BP_OFF(screen_info.lfb_linelength)));
	// Colour fields as size/position. No table of string pointers: it
	// would hold link-time addresses.
	field_dec(" red=", bp[BP_OFF(screen_info.red_size)]);
	field_dec("/", bp[BP_OFF(screen_info.red_pos)]);
	field_dec(" green=", bp[BP_OFF(screen_info.green_size)]);
	field_dec("/", bp[BP_OFF(screen_info.green_pos)]);
	field_dec(" blue=", bp[BP_OFF(screen_info.blue_size)]);
	field_dec("/", bp[BP_OFF(screen_info.blue_pos)]);
	field_dec(" rsvd=", bp[BP_OFF(screen_info.rsvd_size)]);
	field_dec("/", bp[BP_OFF(screen_info.rsvd_pos)]);
	field_dec(" pages=", rd<u16>(bp, BP_OFF(screen_info.pages)));
	field_hex(" caps=", rd<u32>(bp, BP_OFF(screen_info.capabilities)));
	putc('\n');
}

// TPM TIS at locality 0: one command, one response (at most cap bytes).
constexpr u64 TIS = 0xfed40000;
// The accesses are volatile because each one has an effect on the device; the compiler must not
// merge, drop or reorder them.
inline u8 tis_rd8(u32 off) { return *reinterpret_cast<volatile u8 *>(TIS + off); }
inline void tis_wr8(u32 off, u8 v) { *reinterpret_cast<volatile u8 *>(TIS + off) = v; }
inline u32 tis_rd32(u32 off) { return *reinterpret_cast<volatile u32 *>(TIS + off); }

// Succeeds only when all bits of the mask are set together. The poll count is bounded, so a device
// that does not answer gives false instead of a hang.
bool tis_wait(u32 off, u8 mask)
{
	for (u32 i = 0; i < 10000000; i++)
		if ((tis_rd8(off) & mask) == mask)
			return true;
	return false;
}

u32 tis_command(const u8 *cmd, u32 len, u8 *rsp, u32 cap)
{
	// An access register that reads 0xff is taken to mean that no TPM is there. Zero is also the
	// result when any of the waits below runs out.
	if (tis_rd8(0) == 0xff)
		return 0;
	tis_wr8(0, 0x02); // request use
	if (!tis_wait(0, 0x20))
		return 0;
	tis_wr8(0x18, 0x40); // command ready
	if (!tis_wait(0x18, 0x40))
		return 0;
	for (u32 i = 0; i < len; i++)
		tis_wr8(0x24, cmd[i]);
	tis_wr8(0x18, 0x20); // go
	// Waits for two status bits at once: 0x80 says the status is valid and 0x10 that response data
	// is available.
	if (!tis_wait(0x18, 0x90))
		return 0;
	// Starts with the 10 bytes of a response header. Once six bytes are in, the big-endian size at
	// bytes 2 to 5 replaces that figure, so a size of 0x3e makes the loop run to 62 bytes unless
	// cap or the device ends it sooner.
	u32 n = 0, total = 10;
	while (n < total && n < cap && (tis_rd32(0x18) & 0x10)) {
		rsp[n++] = tis_rd8(0x24);
		if (n == 6)
			total = (u32)rsp[2] << 24 | (u32)rsp[3] << 16 | (u32)rsp[4] << 8 | rsp[5];
	}
	tis_wr8(0x18, 0x40);
	tis_wr8(0, 0x20); // give the locality up
	return n;
}

// The configuration tables of the firmware the stub ran under (at most 64).
struct efi_config_tables {
	bool is64;
	u64 count;
	u64 base;

	// An entry is a 16-byte GUID and a pointer: 24 bytes with 64-bit firmware, 20 with 32-bit.
	// Pointer width also moves the system table fields read in config_tables.
	const u8 *entry(u64 i) const { return reinterpret_cast<const u8 *>(base + i * (is64 ? 24 : 20)); }
	u64 table(u64 i) const { return is64 ? rd<u64>(entry(i), 16) : rd<u32>(entry(i), 16); }
};

efi_config_tables config_tables(const u8 *sys, bool is64)
{
	const u64 nt = is64 ? rd<u64>(sys, 104) : rd<u32>(sys, 64);
	return { is64, nt < 64 ? nt : 64, is64 ? rd<u64>(sys, 112) : rd<u32>(sys, 68) };
}

// The event-log copy the stub installed, in hex, and PCR 9's SHA-256 value
// read from the TPM itself.
void report_tpm(const u8 *bp, u32 efi_sig)
{
	const u64 st = rd_split(bp, BP_OFF(efi_info.efi_systab), BP_OFF(efi_info.efi_systab_hi));
	const bool is64 = efi_sig == 0x34364c45;
	if (!st || (!is64 && efi_sig != 0x32334c45))
		return;
	static const u8 guid[16] = { 0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49,
				     0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa };
	const efi_config_tables ct = config_tables(reinterpret_cast<const u8 *>(st), is64);
	const u8 *log = nullptr;
	for (u64 i = 0; i < ct.count; i++)
		if (__builtin_memcmp(ct.entry(i), guid, 16) == 0)
			log = reinterpret_cast<const u8 *>(ct.table(i));
	if (!log)
		return;
	const u32 size = rd<u32>(log, 0);
	key("tpm_log");
	field_dec("version=", log[8]);
	field_hex(" size=", size);
	field_hex(" final=", rd<u32>(log, 4));
	putc('\n');
	for (u32 off = 0; off < size && off < (1u << 20); off += 32) {
		key("tpm_log_data");
		put_bytes(log + 9 + off, size - off < 32 ? size - off : 32);
		putc('\n');
	}

	// TPM2_PCR_Read of PCR 9 in the SHA-256 bank.
	static const u8 cmd[20] = { 0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e,
				    0, 0, 0, 1, 0x00, 0x0b, 3, 0x00, 0x02, 0x00 };
	u8 rsp[64];
	const u32 n = tis_command(cmd, sizeof(cmd), rsp, sizeof(rsp));
	key("tpm_pcr9");
	if (n == 62 && rsp[6] == 0 && rsp[7] == 0 && rsp[8] == 0 && rsp[9] == 0) {
		put_bytes(rsp + 30, 32);
	} else {
		puts("none");
	}
	putc('\n');
}

// A PCI option ROM record: where it came from and an FNV-1a hash of its bytes.
void report_pci_rom(const u8 *rec)
{
	const u64 len = rd<u64>(rec, offsetof(pci_setup_rom, pcilen));
	key("pci_rom");
	field_hex("vendor=", rd<u16>(rec, offsetof(pci_setup_rom, vendor)));
	field_hex(" devid=", rd<u16>(rec, offsetof(pci_setup_rom, devid)));
	field_hex(" pcilen=", len);
	field_dec(" location=", rd<u64>(rec, offsetof(pci_setup_rom, segment)));
	field_dec(":", rd<u64>(rec, offsetof(pci_setup_rom, bus)));
	field_dec(":", rd<u64>(rec, offsetof(pci_setup_rom, device)));
	field_dec(".", rd<u64>(rec, offsetof(pci_setup_rom, function)));
	if (len <= (16u << 20) && len + 48 == rd<u32>(rec, offsetof(setup_data, len)))
		field_hex(" fnv=", fnv1a(rec + offsetof(pci_setup_rom, romdata), len));
	putc('\n');
}

inline u32 pci_conf32(u32 bus, u32 dev, u32 fn, u32 off)
{
	const u32 addr = 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (off & 0xfc);
	asm volatile("outl %0, %1"
		     :
		     : "a"(addr), "Nd"((u16)0xcf8));
	u32 v;
	asm volatile("inl %1, %0"
		     : "=a"(v)
		     : "Nd"((u16)0xcfc));
	return v;
}

// Every PCI-to-PCI bridge on buses 0-7 with its command register.
void report_pci_bridges()
{
	for (u32 bus = 0; bus < 8; bus++) {
		for (u32 dev = 0; dev < 32; dev++) {
			for (u32 fn = 0; fn < 8; fn++) {
				const u32 id = pci_conf32(bus, dev, fn, 0);
				// A vendor of 0xffff means that nothing answers. Without function 0 the device is
				// absent, but higher function numbers may have gaps, so those are only skipped.
				if ((id & 0xffff) == 0xffff) {
					if (fn == 0)
						break;
					continue;
				}
				if ((pci_conf32(bus, dev, fn, 8) >> 16) == 0x0604) {
					key("pci_bridge");
					putdec(bus);
					field_dec(":", dev);
					field_dec(".", fn);
					field_hex(" command=", pci_conf32(bus, dev, fn, 4) & 0xffff);
					putc('\n');
				}
				// The header type is byte 0xe, so its multi-function bit 7 appears as bit 23 of
				// the word at 0xc.
				if (fn == 0 && !(pci_conf32(bus, dev, 0, 0xc) & 0x800000))
					break; // not multi-function
			}
		}
	}
}

// One e820 entry: index, address, size, type.
void report_e820(const char *k, u32 i, const u8 *e)
{
	key(k);
	putdec(i);
	field_hex(" ", rd<u64>(e, offsetof(boot_e820_entry, addr)));
	field_hex(" ", rd<u64>(e, offsetof(boot_e820_entry, size)));
	field_dec(" ", rd<u32>(e, offsetof(boot_e820_entry, type)));
	putc('\n');
}

#ifdef TK_BSS_SIZE
extern "C" u8 tk_bss_start[], tk_bss_end[];

// PML5, PML4, PDPT and four page directories: the low 4 GiB in 2 MiB pages.
alignas(4096) u64 tk_tables[7][512] __attribute__((section(".data.tk_tables")));

// The zero-initialised area may cover the boot stage's page tables at the
// end of its buffer: run on tables of the kernel's own before clearing it.
void use_own_page_tables()
{
	for (int t = 0; t < 3; t++)
		for (int i = 0; i < 512; i++)
			tk_tables[t][i] = 0;
	for (u64 d = 0; d < 4; d++) {
		for (u64 i = 0; i < 512; i++)
			tk_tables[3 + d][i] = (d << 30) + (i << 21) + 0x83; // present, writable, 2 MiB
		tk_tables[2][d] = (u64)tk_tables[3 + d] | 3;
	}
	tk_tables[1][0] = (u64)tk_tables[2] | 3;
	tk_tables[0][0] = (u64)tk_tables[1] | 3;
	const u64 top = (read_cr4() & (1u << 12)) ? (u64)tk_tables[0] : (u64)tk_tables[1];
	asm volatile("mov %0, %%cr3"
		     :
		     : "r"(top)
		     : "memory");
}

// Under the UEFI stub the final map must give every page from the first
// loadable byte to the end of the zero-initialised area to the loader
// (EfiLoaderCode: the stub's allocation for the kernel).
bool footprint_in_efi_map(const u8 *bp, u64 start, u64 end)
{
	const u32 dsize = rd<u32>(bp, 0x1c8);
	const u64 mm = rd_split(bp, 0x1d0, 0x1dc);
	const u32 nd = dsize >= 40 && mm ? rd<u32>(bp, 0x1d4) / dsize : 0;
	for (u64 at = start; at < end;) {
		u64 next = at;
		for (u32 i = 0; i < nd && next == at; i++) {
			const u8 *d = reinterpret_cast<const u8 *>(mm + (u64)i * dsize);
			const u64 s = rd<u64>(d, 8), e = s + rd<u64>(d, 24) * 4096;
			if (rd<u32>(d, 0) == 1 && s <= at && at < e)
				next = e;
		}
		if (next == at)
			return false;
		at = next;
	}
	return true;
}

void check_bss(const u8 *bp, u64 phys_base)
{
	volatile u64 *const start = reinterpret_cast<volatile u64 *>(tk_bss_start);
	volatile u64 *const end = reinterpret_cast<volatile u64 *>(tk_bss_end);
	key("bss");
	puthex((u64)start);
	field_hex(" ", (u64)end);
	const u32 efi_sig = bp ? rd<u32>(bp, 0x1c0) : 0;
	if ((efi_sig == 0x34364c45 || efi_sig == 0x32334c45) && !footprint_in_efi_map(bp, phys_base, (u64)end)) {
		puts(" outside_loader_code\n");
		fail("bss_map");
		return;
	}
	use_own_page_tables();
	for (volatile u64 *p = start; p < end; p++)
		*p = 0;
	bool zero = true;
	for (volatile u64 *p = start; p < end; p++)
		if (*p)
			zero = false;
	puts(zero ? " ok\n" : " bad\n");
	if (!zero)
		fail("bss");
}
#endif

} // namespace

extern "C" void tk_main(const u8 *bp, const u8 *entry)
{
	serial_init();
	puts("\ntk: start\n");
	const u64 phys_base = (u64)entry - ((u64)tk_start - (u64)tk_image_start);
	line_hex("phys_base", phys_base);
	line_hex("entry", (u64)entry);
	if (phys_base & 0x1fffff)
		fail("phys_base_alignment");

	u64 delta = check_relocations();
	line_hex("virt_delta", delta);
	check_segments(phys_base);

	const u64 cr4 = read_cr4();
	key("paging");
	putdec((cr4 & (1u << 12)) ? 5 : 4);
	putc('\n');
	line_hex("cr0", read_cr0());
	line_hex("cr3", read_cr3());
	line_hex("pgd0", *reinterpret_cast<const u64 *>(read_cr3() & 0x000ffffffffff000ull));
	line_hex("cr4", cr4);
	line_hex("efer", rdmsr(0xc0000080));
	if (cpu_is_intel()) {
		// What the CPU check left of the XD-disable bit (34) a firmware may set.
		const u64 misc = rdmsr(0x1a0);
		key("misc_enable");
		puthex(misc);
		puts((misc >> 34) & 1 ? " xd_disable 1\n" : " xd_disable 0\n");
	}
#ifdef TK_BSS_SIZE
	// Before the report reads what the loader placed: an area reaching
	// beyond the loader's buffer would have cleared it.
	check_bss(bp, phys_base);
#endif

	line_hex("boot_params", (u64)bp);
	if (!bp) {
		fail("no_boot_params");
	} else {
		// The UEFI stub builds a page without the image's header.
		const u32 efi_sig = rd<u32>(bp, BP_OFF(efi_info.efi_loader_signature));
		const bool efi = efi_sig == 0x34364c45 || efi_sig == 0x32334c45;
		if (rd<u32>(bp, BP_OFF(hdr.header)) != 0x53726448 && !efi)
			fail("boot_params_header");
		line_hex("hdr_version", rd<u16>(bp, BP_OFF(hdr.version)));
		line_hex("loadflags", bp[BP_OFF(hdr.loadflags)]);
		line_hex("xloadflags", rd<u16>(bp, BP_OFF(hdr.xloadflags)));
		line_hex("type_of_loader", bp[BP_OFF(hdr.type_of_loader)]);
		line_hex("code32_start", rd<u32>(bp, BP_OFF(hdr.code32_start)));
		line_hex("kernel_alignment", rd<u32>(bp, BP_OFF(hdr.kernel_alignment)));
		line_hex("init_size", rd<u32>(bp, BP_OFF(hdr.init_size)));
		line_hex("payload_offset", rd<u32>(bp, BP_OFF(hdr.payload_offset)));
		const u64 rdi = rd_split(bp, BP_OFF(hdr.ramdisk_image), BP_OFF(ext_ramdisk_image));
		const u64 rds = rd_split(bp, BP_OFF(hdr.ramdisk_size), BP_OFF(ext_ramdisk_size));
		line_hex("ramdisk_image", rdi);
		line_hex("ramdisk_size", rds);
		if (rdi && rds && rds <= (256ull << 20))
			line_hex("ramdisk_fnv", fnv1a(reinterpret_cast<const u8 *>(rdi), rds));
		u64 cmdline = rd_split(bp, BP_OFF(hdr.cmd_line_ptr), BP_OFF(ext_cmd_line_ptr));
		line_hex("cmd_line_ptr", cmdline);
		print_cmdline(cmdline);
		line_hex("acpi_rsdp_addr", rd<u64>(bp, BP_OFF(acpi_rsdp_addr)));
		line_hex("cc_blob_address", rd<u32>(bp, BP_OFF(cc_blob_address)));
		line_hex("sentinel", bp[BP_OFF(sentinel)]);
		line_hex("secure_boot", bp[BP_OFF(secure_boot)]);

		key("screen");
		field_dec("x=", bp[BP_OFF(screen_info.orig_x)]);
		field_dec(" y=", bp[BP_OFF(screen_info.orig_y)]);
		field_hex(" mode=", bp[BP_OFF(screen_info.orig_video_mode)]);
		field_dec(" cols=", bp[BP_OFF(screen_info.orig_video_cols)]);
		field_dec(" lines=", bp[BP_OFF(screen_info.orig_video_lines)]);
		field_hex(" isvga=", bp[BP_OFF(screen_info.orig_video_isVGA)]);
		putc('\n');
		report_lfb(bp);

		const u32 dsize = rd<u32>(bp, BP_OFF(efi_info.efi_memdesc_size));
		const u64 mm = rd_split(bp, BP_OFF(efi_info.efi_memmap), BP_OFF(efi_info.efi_memmap_hi));
		const u64 st = rd_split(bp, BP_OFF(efi_info.efi_systab), BP_OFF(efi_info.efi_systab_hi));
		key("efi");
		field_hex("signature=", efi_sig);
		field_hex(" systab=", st);
		field_hex(" memdesc_size=", dsize);
		field_hex(" memdesc_version=", rd<u32>(bp, BP_OFF(efi_info.efi_memdesc_version)));
		field_hex(" memmap=", mm);
		field_hex(" memmap_size=", rd<u32>(bp, BP_OFF(efi_info.efi_memmap_size)));
		putc('\n');

		// The final firmware memory map the stub handed on.
		if (efi && dsize >= 40 && mm) {
			const u32 nd = rd<u32>(bp, BP_OFF(efi_info.efi_memmap_size)) / dsize;
			for (u32 i = 0; i < nd && i < 1024; i++) {
				const u8 *d = reinterpret_cast<const u8 *>(mm + (u64)i * dsize);
				key("efi_desc");
				putdec(i);
				field_dec(" ", rd<u32>(d, 0));
				field_hex(" ", rd<u64>(d, 8));
				field_hex(" ", rd<u64>(d, 24));
				field_hex(" ", rd<u64>(d, 32));
				putc('\n');
			}
		}

		// Configuration tables: GUID in its text form, table address and
		// the table's first bytes.
		if (efi && st) {
			const efi_config_tables ct =
				config_tables(reinterpret_cast<const u8 *>(st), efi_sig == 0x34364c45);
			for (u64 i = 0; i < ct.count; i++) {
				const u8 *e = ct.entry(i);
				const u64 addr = ct.table(i);
				key("efi_table");
				const u8 g[8] = { e[3], e[2], e[1], e[0], e[5], e[4], e[7], e[6] };
				put_bytes(g, 4);
				putc('-');
				put_bytes(g + 4, 2);
				putc('-');
				put_bytes(g + 6, 2);
				putc('-');
				put_bytes(e + 8, 2);
				putc('-');
				put_bytes(e + 10, 6);
				field_hex(" ", addr);
				if (addr) {
					const u8 *t = reinterpret_cast<const u8 *>(addr);
					field_hex(" ", rd<u32>(t, 0));
					field_hex(" ", rd<u64>(t, 0));
					field_hex(" ", rd<u64>(t, 8));
				}
				putc('\n');
			}
		}

		report_tpm(bp, efi_sig);

		const u8 n = bp[BP_OFF(e820_entries)];
		key("e820_entries");
		putdec(n);
		putc('\n');
		for (u32 i = 0; i < n && i < E820_MAX_ENTRIES_ZEROPAGE; i++)
			report_e820("e820", i, bp + BP_OFF(e820_table) + i * sizeof(boot_e820_entry));

		u64 sd = rd<u64>(bp, BP_OFF(hdr.setup_data));
		u32 count = 0;
		while (sd && count < 64) {
			const u8 *rec = reinterpret_cast<const u8 *>(sd);
			key("setup_data");
			puthex(sd);
			field_hex(" type=", rd<u32>(rec, offsetof(setup_data, type)));
			field_hex(" len=", rd<u32>(rec, offsetof(setup_data, len)));
			putc('\n');
			if (rd<u32>(rec, offsetof(setup_data, type)) == SETUP_TYPE_PCI_ROM)
				report_pci_rom(rec);
			if (rd<u32>(rec, offsetof(setup_data, type)) == SETUP_TYPE_E820_EXTENSION) {
				const u32 ne = rd<u32>(rec, offsetof(setup_data, len)) / sizeof(boot_e820_entry);
				for (u32 i = 0; i < ne && i < 1024; i++)
					report_e820("e820_ext", i, rec + offsetof(setup_data, data) + i * sizeof(boot_e820_entry));
			}
			sd = rd<u64>(rec, offsetof(setup_data, next));
			count++;
		}
		key("setup_data_count");
		putdec(count);
		putc('\n');
		report_pci_bridges();
	}

	key("result");
	if (failure) {
		puts("FAIL ");
		puts(failure);
		putc('\n');
		outb(0xf4, 0x11);
	} else {
		puts("PASS\n");
		outb(0xf4, 0x10);
	}
	for (;;)
		asm volatile("cli; hlt");
}
