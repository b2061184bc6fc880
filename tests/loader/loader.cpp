// Test boot loader: started by QEMU's multiboot support with bootimage as
// its module, it loads the protected-mode part, fills boot_params the way
// the boot protocol asks of a loader and enters the image at its 32-bit
// entry, or at +0x200 in long mode on its own 4- or 5-level tables.
//
// Loader options (the multiboot command line, before "--"; the rest is the
// kernel command line):
//   entry=32|64          entry point (default 32)
//   paging=4|5           paging levels for entry=64 (default 4)
//   load=ADDR            load address of the protected-mode part (0x100000)
//   cmdline_at=ADDR      place the command line there (above 4 GiB: the
//                        high half goes to ext_cmd_line_ptr)
//   cmdline_after_init   place the command line at the first byte after the
//                        init_size buffer (from the run-time start address)
//   setup_data=A[,B...]  setup_data records (type 0x10+i, 48 bytes of
//                        pattern) at these addresses, linked in this order
//   acpi_rsdp=ADDR       preset boot_params.acpi_rsdp_addr
//   sentinel             copy the image's whole first sector into the page
//                        (sentinel 0xff) and leave junk in the fields a
//                        loader does not own, as careless loaders do
//   nocmdline            no command line at all (cmd_line_ptr 0)
//   misc_xd              set IA32_MISC_ENABLE bit 34 (XD disabled), as some
//                        firmware leaves it, before entering the image
//   map=min              entry=64: map only what the protocol asks a 64-bit
//                        loader to map (image, boot_params, command line,
//                        the init_size buffer) plus the loader's own pages
//   corrupt=OFF          flip the bits of the payload byte at OFF (counted
//                        from hdr.payload_offset) in the loaded image
// Damage, applied last, just before the jump (to test the image's checks):
//   setup_next=I:ADDR    set the next field of setup_data record I to ADDR
//   setup_head=ADDR      set hdr.setup_data to ADDR
//   init_size=V, kernel_alignment=V   override these header fields
//   poke=OFF:V[:W]       write the W (1, 2, 4 or 8; default 1) low bytes of
//                        V at offset OFF of boot_params (repeatable)
//   flip=OFF:MASK        XOR the byte at offset OFF of boot_params with MASK
//                        (repeatable; shares the poke slots)
//   ud2=OFF              put a ud2 instruction at offset OFF of the loaded
//                        protected-mode part
// Addresses are hex with or without 0x.  Errors end QEMU with status 37.
#include <boot/bootparam.h>

extern "C" {
u32 tramp_mode;
u64 tramp_entry, tramp_bp, tramp_cr3, tramp_cr4;
[[noreturn]] void enter_image(void);

void *memcpy(void *d, const void *s, size_t n)
{
	auto *dp = (volatile u8 *)d;
	auto *sp = (const u8 *)s;
	while (n--)
		*dp++ = *sp++;
	return d;
}
int memcmp(const void *a, const void *b, size_t n)
{
	auto *x = (const u8 *)a, *y = (const u8 *)b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x < *y ? -1 : 1;
	return 0;
}
void *memset(void *d, int c, size_t n)
{
	auto *dp = (volatile u8 *)d;
	while (n--)
		*dp++ = (u8)c;
	return d;
}
}

namespace {

struct multiboot_info {
	u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
	u32 syms[4];
	u32 mmap_length, mmap_addr;
} __packed;

struct multiboot_module {
	u32 mod_start, mod_end, string, reserved;
} __packed;

struct multiboot_mmap {
	u32 size;
	u64 addr, len;
	u32 type;
} __packed;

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

void putc(char c)
{
	if (c == '\n')
		putc('\r');
	while (!(inb(0x3f8 + 5) & 0x20))
		;
	outb(0x3f8, c);
}
void puts(const char *s)
{
	while (*s)
		putc(*s++);
}
void puthex(u64 v)
{
	puts("0x");
	bool started = false;
	for (int i = 60; i >= 0; i -= 4) {
		int d = (v >> i) & 0xf;
		if (d || started || i == 0) {
			putc("0123456789abcdef"[d]);
			started = true;
		}
	}
}

[[noreturn]] void die(const char *why)
{
	puts("ldr: error ");
	puts(why);
	puts("\n");
	outb(0xf4, 0x12);
	for (;;)
		asm volatile("hlt");
}

size_t slen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

bool word_is(const char *w, size_t n, const char *key)
{
	size_t k = slen(key);
	return n == k && !__builtin_memcmp(w, key, k);
}

// Returns the value of "key=" if the word has that form.
const char *word_value(const char *w, size_t n, const char *key, size_t *vlen)
{
	size_t k = slen(key);
	if (n <= k || __builtin_memcmp(w, key, k) || w[k] != '=')
		return nullptr;
	*vlen = n - k - 1;
	return w + k + 1;
}

u64 parse_hex(const char *s, size_t n, const char **end = nullptr)
{
	u64 v = 0;
	size_t i = 0;
	if (n >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
		i = 2;
	for (; i < n; i++) {
		char c = s[i];
		int d;
		if (c >= '0' && c <= '9') d = c - '0';
		else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
		else break;
		v = v * 16 + d;
	}
	if (end)
		*end = s + i;
	return v;
}

void *phys(u64 addr)
{
#if defined(__x86_64__)
	return (void *)addr;
#else
	if (addr >> 32)
		die("address above 4 GiB needs the 64-bit loader");
	return (void *)(u32)addr;
#endif
}

// No constructors run here: defaults are set in loader_main.
struct options {
	int entry;
	int paging;
	u64 load;
	u64 cmdline_at;
	u64 setup_data[8];
	int setup_count;
	u64 acpi_rsdp;
	bool sentinel;
	bool nocmdline;
	bool cmdline_after_init;
	bool corrupt;
	u64 corrupt_at;
	bool misc_xd;
	bool map_min;
	const char *kernel_cmdline;
	struct {
		u64 offset, value;
		u32 width; // 0: XOR one byte with value
	} pokes[16];
	int poke_count;
	u64 setup_next[8];
	u32 setup_next_mask;
	bool set_setup_head;
	u64 setup_head;
	bool set_init_size, set_kernel_alignment, set_ud2;
	u64 init_size, kernel_alignment, ud2_at;
} opt;

// "A:B[:C]" as hex numbers; returns how many were given.
int parse_hex_list(const char *v, size_t n, u64 *out, int max)
{
	const char *end = v + n;
	int k = 0;
	while (v < end && k < max) {
		const char *stop;
		out[k++] = parse_hex(v, end - v, &stop);
		if (stop < end && *stop != ':' && *stop != ',')
			die("bad number in a loader option");
		v = stop < end ? stop + 1 : end;
	}
	return k;
}

void parse_options(const char *s)
{
	// The first word is the loader's own file name.
	while (*s && *s != ' ')
		s++;
	for (;;) {
		while (*s == ' ')
			s++;
		if (!*s)
			return;
		const char *w = s;
		while (*s && *s != ' ')
			s++;
		size_t n = s - w;
		size_t vl;
		const char *v;
		if (word_is(w, n, "--")) {
			while (*s == ' ')
				s++;
			opt.kernel_cmdline = s;
			return;
		} else if ((v = word_value(w, n, "entry", &vl))) {
			opt.entry = (int)parse_hex(v, vl) == 0x64 ? 64 : 32;
		} else if ((v = word_value(w, n, "paging", &vl))) {
			opt.paging = parse_hex(v, vl) == 5 ? 5 : 4;
		} else if ((v = word_value(w, n, "load", &vl))) {
			opt.load = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "cmdline_at", &vl))) {
			opt.cmdline_at = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "acpi_rsdp", &vl))) {
			opt.acpi_rsdp = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "setup_data", &vl))) {
			const char *end = v + vl;
			while (v < end && opt.setup_count < 8) {
				const char *stop;
				opt.setup_data[opt.setup_count++] = parse_hex(v, end - v, &stop);
				v = stop < end ? stop + 1 : end;
			}
		} else if ((v = word_value(w, n, "corrupt", &vl))) {
			opt.corrupt = true;
			opt.corrupt_at = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "setup_next", &vl))) {
			u64 a[2];
			if (parse_hex_list(v, vl, a, 2) != 2 || a[0] >= 8)
				die("setup_next=I:ADDR");
			opt.setup_next[a[0]] = a[1];
			opt.setup_next_mask |= 1u << a[0];
		} else if ((v = word_value(w, n, "setup_head", &vl))) {
			opt.set_setup_head = true;
			opt.setup_head = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "init_size", &vl))) {
			opt.set_init_size = true;
			opt.init_size = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "kernel_alignment", &vl))) {
			opt.set_kernel_alignment = true;
			opt.kernel_alignment = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "ud2", &vl))) {
			opt.set_ud2 = true;
			opt.ud2_at = parse_hex(v, vl);
		} else if ((v = word_value(w, n, "poke", &vl))) {
			u64 a[3] = { 0, 0, 1 };
			int k = parse_hex_list(v, vl, a, 3);
			if (k < 2 || opt.poke_count >= 16 || (a[2] != 1 && a[2] != 2 && a[2] != 4 && a[2] != 8) ||
			    a[0] + a[2] > sizeof(struct boot_params))
				die("poke=OFF:V[:W] inside boot_params");
			opt.pokes[opt.poke_count].offset = a[0];
			opt.pokes[opt.poke_count].value = a[1];
			opt.pokes[opt.poke_count].width = (u32)a[2];
			opt.poke_count++;
		} else if ((v = word_value(w, n, "flip", &vl))) {
			u64 a[2];
			if (parse_hex_list(v, vl, a, 2) != 2 || opt.poke_count >= 16 || a[0] >= sizeof(struct boot_params))
				die("flip=OFF:MASK inside boot_params");
			opt.pokes[opt.poke_count].offset = a[0];
			opt.pokes[opt.poke_count].value = a[1] & 0xff;
			opt.pokes[opt.poke_count].width = 0;
			opt.poke_count++;
		} else if (word_is(w, n, "map=min")) {
			opt.map_min = true;
		} else if (word_is(w, n, "misc_xd")) {
			opt.misc_xd = true;
		} else if (word_is(w, n, "sentinel")) {
			opt.sentinel = true;
		} else if (word_is(w, n, "nocmdline")) {
			opt.nocmdline = true;
		} else if (word_is(w, n, "cmdline_after_init")) {
			opt.cmdline_after_init = true;
		} else {
			die("unknown loader option");
		}
	}
}

alignas(4096) struct boot_params params;
alignas(16) char cmdline_buf[4096];
alignas(4096) u64 tables[4 + 16][512];

void cpuid(u32 leaf, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d)
{
	asm volatile("cpuid"
		     : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d)
		     : "a"(leaf), "c"(sub));
}

struct range {
	u64 start, end;
};

// Identity map with 2 MiB pages below 16 GiB, as 4- or 5-level tables:
// everything, or only the 2 MiB blocks touching the given ranges.
u64 build_tables(int levels, const range *only, int n_only)
{
	u64 *pml5 = tables[0], *pml4 = tables[1], *pdpt = tables[2];
	for (int i = 0; i < 16; i++) {
		pdpt[i] = (u64)(uintptr_t)tables[4 + i] | 3;
		for (int j = 0; j < 512; j++) {
			u64 a = ((u64)i << 30) + ((u64)j << 21);
			bool want = !only;
			for (int k = 0; k < n_only && !want; k++)
				want = a < only[k].end && only[k].start < a + 0x200000;
			tables[4 + i][j] = want ? a + 0x83 : 0;
		}
	}
	pml4[0] = (u64)(uintptr_t)pdpt | 3;
	if (levels == 5) {
		pml5[0] = (u64)(uintptr_t)pml4 | 3;
		return (u64)(uintptr_t)pml5;
	}
	return (u64)(uintptr_t)pml4;
}

} // namespace

extern "C" [[noreturn]] void loader_main(u32 mbi_addr)
{
	// COM1 at 115200 8n1 for our own lines; the image programs it again.
	outb(0x3f8 + 1, 0);
	outb(0x3f8 + 3, 0x80);
	outb(0x3f8 + 0, 1);
	outb(0x3f8 + 1, 0);
	outb(0x3f8 + 3, 3);

	auto *mbi = (multiboot_info *)(uintptr_t)mbi_addr;
	memset(&opt, 0, sizeof(opt));
	opt.entry = 32;
	opt.paging = 4;
	opt.load = 0x100000;
	opt.kernel_cmdline = "";
	parse_options((mbi->flags & 4) ? (const char *)(uintptr_t)mbi->cmdline : "");
	if (!(mbi->flags & 8) || mbi->mods_count < 1)
		die("no bootimage module");
	auto *mod = (multiboot_module *)(uintptr_t)mbi->mods_addr;
	const u8 *img = (const u8 *)(uintptr_t)mod->mod_start;
	u32 img_size = mod->mod_end - mod->mod_start;

	u32 magic;
	__builtin_memcpy(&magic, img + 0x202, 4);
	if (img_size < 0x1000 || magic != SETUP_HEADER_MAGIC)
		die("module has no setup header");
	const auto *ih = (const struct setup_header *)(img + 0x1f1);
	u32 setup_sects = ih->setup_sects ? ih->setup_sects : 4;
	u32 pm_offset = (setup_sects + 1) * 512;
	if (pm_offset >= img_size)
		die("module too small");
	u32 pm_size = img_size - pm_offset;
	if (opt.entry == 64 && !(ih->xloadflags & XLF_KERNEL_64))
		die("image has no 64-bit entry");
#if !defined(__x86_64__)
	if (opt.entry == 64)
		die("entry=64 needs the 64-bit loader");
#endif
	if (opt.entry == 32 && (opt.load >> 32))
		die("the 32-bit entry cannot run above 4 GiB");
	if ((u64)(uintptr_t)img < opt.load + pm_size && opt.load < (u64)(uintptr_t)img + img_size)
		die("load address overlaps the module");

	// The page: zeroed, then the header copied (0x1f1 up to the end the jump
	// byte at 0x201 gives), as the protocol asks.
	struct boot_params *bp = &params;
	memset(bp, 0, sizeof(*bp));
	u32 hdr_end = 0x202 + img[0x201];
	if (hdr_end > 0x290)
		hdr_end = 0x290;
	if (opt.sentinel) {
		memcpy(bp, img, hdr_end > 0x200 ? hdr_end : 0x200);
		// Junk where a careless loader leaves whatever was in memory.
		memset(bp->edid_info, 0x5a, sizeof(bp->edid_info));
		bp->acpi_rsdp_addr = 0xdead0000;
		bp->ext_ramdisk_image = 0x77;
		bp->ext_ramdisk_size = 0x66;
		bp->kbd_status = 0x44;
		memset(bp->_pad4, 0x33, sizeof(bp->_pad4));
	} else {
		memcpy((u8 *)bp + 0x1f1, img + 0x1f1, hdr_end - 0x1f1);
	}

	bp->screen_info.orig_video_mode = 3;
	bp->screen_info.orig_video_cols = 80;
	bp->screen_info.orig_video_lines = 25;
	bp->screen_info.orig_video_isVGA = VIDEO_KIND_VGA_TEXT;
	// The cursor where the BIOS left it (BIOS data area, page 0).
	bp->screen_info.orig_x = *(volatile u8 *)0x450;
	bp->screen_info.orig_y = *(volatile u8 *)0x451;
	bp->hdr.type_of_loader = 0xff;
	bp->hdr.code32_start = (u32)opt.load;
	bp->hdr.ramdisk_image = 0;
	bp->hdr.ramdisk_size = 0;
	if (opt.acpi_rsdp)
		bp->acpi_rsdp_addr = opt.acpi_rsdp;

	if (!opt.nocmdline) {
		size_t len = slen(opt.kernel_cmdline);
		if (len > bp->hdr.cmdline_size)
			len = bp->hdr.cmdline_size;
		u64 at_addr = opt.cmdline_at;
		if (opt.cmdline_after_init) {
			// The buffer starts where the entries put it: the load address
			// rounded up to kernel_alignment, at least 16 MiB.
			u64 align = bp->hdr.kernel_alignment ? bp->hdr.kernel_alignment : 1;
			u64 start = (opt.load + align - 1) & ~(align - 1);
			at_addr = (start < 0x1000000 ? 0x1000000 : start) + bp->hdr.init_size;
		}
		char *dst = at_addr ? (char *)phys(at_addr) : cmdline_buf;
		memcpy(dst, opt.kernel_cmdline, len);
		dst[len] = 0;
		u64 at = (u64)(uintptr_t)dst;
		bp->hdr.cmd_line_ptr = (u32)at;
		bp->ext_cmd_line_ptr = (u32)(at >> 32);
		puts("ldr: cmdline ");
		puthex(at);
		puts(" \"");
		puts(dst);
		puts("\"\n");
	}

	// e820 from the multiboot memory map.
	if (mbi->flags & 0x40) {
		u32 off = 0;
		int n = 0;
		while (off < mbi->mmap_length && n < E820_MAX_ENTRIES_ZEROPAGE) {
			auto *m = (multiboot_mmap *)(uintptr_t)(mbi->mmap_addr + off);
			bp->e820_table[n].addr = m->addr;
			bp->e820_table[n].size = m->len;
			bp->e820_table[n].type = (e820_type)m->type;
			n++;
			off += m->size + 4;
		}
		bp->e820_entries = (u8)n;
	}

	// Last: the copy may overwrite the memory the multiboot tables were in.
	memcpy(phys(opt.load), img + pm_offset, pm_size);
	if (opt.corrupt) {
		u64 at = ih->payload_offset + opt.corrupt_at;
		if (at >= pm_size)
			die("corrupt= beyond the image");
		((u8 *)phys(opt.load))[at] ^= 0xff;
		puts("ldr: corrupted payload byte ");
		puthex(opt.corrupt_at);
		puts("\n");
	}

	// setup_data records, linked in the given order.
	u64 prev = 0;
	for (int i = 0; i < opt.setup_count; i++) {
		auto *rec = (struct setup_data *)phys(opt.setup_data[i]);
		rec->next = 0;
		rec->type = 0x10 + i;
		rec->len = 48;
		u32 sum = 0;
		for (u32 k = 0; k < rec->len; k++) {
			rec->data[k] = (u8)(0xa5 ^ (k * 7 + i));
			sum += rec->data[k];
		}
		if (prev)
			((struct setup_data *)phys(prev))->next = opt.setup_data[i];
		else
			bp->hdr.setup_data = opt.setup_data[i];
		prev = opt.setup_data[i];
		puts("ldr: setup_data ");
		puthex(opt.setup_data[i]);
		puts(" type ");
		puthex(rec->type);
		puts(" len ");
		puthex(rec->len);
		puts(" sum ");
		puthex(sum);
		puts("\n");
	}

	if (opt.misc_xd) {
		u32 lo, hi;
		asm volatile("rdmsr"
			     : "=a"(lo), "=d"(hi)
			     : "c"(0x1a0));
		hi |= 1u << 2;
		asm volatile("wrmsr"
			     :
			     : "a"(lo), "d"(hi), "c"(0x1a0));
		asm volatile("rdmsr"
			     : "=a"(lo), "=d"(hi)
			     : "c"(0x1a0));
		puts((hi & 4) ? "ldr: misc_enable xd disabled\n" : "ldr: misc_enable xd bit not kept\n");
	}

	// Damage last: everything above was built from the sound values.
	for (int i = 0; i < opt.setup_count; i++) {
		if (!(opt.setup_next_mask & (1u << i)))
			continue;
		((struct setup_data *)phys(opt.setup_data[i]))->next = opt.setup_next[i];
		puts("ldr: damage setup_data ");
		puthex(i);
		puts(" next ");
		puthex(opt.setup_next[i]);
		puts("\n");
	}
	if (opt.set_setup_head) {
		bp->hdr.setup_data = opt.setup_head;
		puts("ldr: damage setup_data head ");
		puthex(opt.setup_head);
		puts("\n");
	}
	if (opt.set_init_size) {
		bp->hdr.init_size = (u32)opt.init_size;
		puts("ldr: damage init_size ");
		puthex(opt.init_size);
		puts("\n");
	}
	if (opt.set_kernel_alignment) {
		bp->hdr.kernel_alignment = (u32)opt.kernel_alignment;
		puts("ldr: damage kernel_alignment ");
		puthex(opt.kernel_alignment);
		puts("\n");
	}
	for (int i = 0; i < opt.poke_count; i++) {
		u64 v = opt.pokes[i].value;
		if (opt.pokes[i].width)
			memcpy((u8 *)bp + opt.pokes[i].offset, &v, opt.pokes[i].width);
		else
			v = ((u8 *)bp)[opt.pokes[i].offset] ^= (u8)v;
		puts("ldr: damage boot_params ");
		puthex(opt.pokes[i].offset);
		puts(" = ");
		puthex(v);
		puts("\n");
	}
	if (opt.set_ud2) {
		if (opt.ud2_at + 2 > pm_size)
			die("ud2= beyond the image");
		u8 *at = (u8 *)phys(opt.load) + opt.ud2_at;
		at[0] = 0x0f;
		at[1] = 0x0b;
		puts("ldr: ud2 at ");
		puthex(opt.ud2_at);
		puts("\n");
	}

	tramp_mode = opt.entry;
	tramp_bp = (u64)(uintptr_t)bp;
	if (opt.entry == 64) {
		u32 a, b, c, d;
		cpuid(0, 0, &a, &b, &c, &d);
		bool la57 = false;
		if (a >= 7) {
			cpuid(7, 0, &a, &b, &c, &d);
			la57 = c & (1u << 16);
		}
		if (opt.paging == 5 && !la57)
			die("paging=5 needs a processor with LA57");
		extern char __load_start[], __bss_end[];
		u32 align = bp->hdr.kernel_alignment;
		u64 start = (opt.load + align - 1) & ~(u64)(align - 1);
		if (start < 0x1000000)
			start = 0x1000000;
		u64 cmd = bp->hdr.cmd_line_ptr | ((u64)bp->ext_cmd_line_ptr << 32);
		range need[] = {
			{ opt.load, opt.load + pm_size },
			{ tramp_bp, tramp_bp + 4096 },
			{ cmd, cmd + 2048 },
			{ start, start + bp->hdr.init_size },
			{ (u64)(uintptr_t)__load_start, (u64)(uintptr_t)__bss_end },
		};
		tramp_cr3 = build_tables(opt.paging, opt.map_min ? need : nullptr, opt.map_min ? 5 : 0);
		tramp_cr4 = 0x20 | (opt.paging == 5 ? 0x1000 : 0);
		tramp_entry = opt.load + 0x200;
	} else {
		tramp_entry = opt.load;
	}
	puts("ldr: boot_params ");
	puthex(tramp_bp);
	puts(" load ");
	puthex(opt.load);
	puts(" entry ");
	puthex(tramp_entry);
	puts(opt.entry == 64 ? (opt.paging == 5 ? " long mode, 5-level\n" : " long mode, 4-level\n")
			     : " protected mode\n");
	enter_image();
}
