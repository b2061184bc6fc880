// Reports, on COM1, the state in which the real-mode setup entered 32-bit
// protected mode: registers, descriptor tables, interrupt masks, A20 and
// the whole boot_params page as hex lines for the scenario checker.
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;

struct entry_state {
	u32 eax, ebx, ecx, edx, esi, edi, ebp, esp, eflags;
	u16 cs, ds, es, fs, gs, ss;
	u16 gdt_limit;
	u32 gdt_base;
	u16 _pad0;
	u16 idt_limit;
	u32 idt_base;
	u16 _pad1;
	u16 tr, ldtr;
	u32 cr0;
} __attribute__((packed));

extern "C" struct entry_state entry_regs;

// clang-format off
static inline void outb(u8 v, u16 port) { asm volatile("outb %0,%1" : : "a"(v), "dN"(port)); }
static inline u8 inb(u16 port) { u8 v; asm volatile("inb %1,%0" : "=a"(v) : "dN"(port)); return v; }
// clang-format on

static void serial_putc(char c)
{
	for (int i = 0; i < 100000 && !(inb(0x3f8 + 5) & 0x20); i++)
		;
	outb(c, 0x3f8);
}

static void put(const char *s)
{
	while (*s) {
		if (*s == '\n')
			serial_putc('\r');
		serial_putc(*s++);
	}
}

static void hex(u32 v, int digits)
{
	char b[9];
	for (int i = digits - 1; i >= 0; i--) {
		b[i] = "0123456789abcdef"[v & 15];
		v >>= 4;
	}
	b[digits] = 0;
	put(b);
}

static void kv(const char *k, u32 v, int digits)
{
	put(" ");
	put(k);
	put("=");
	hex(v, digits);
}

extern "C" void pmstub_main(void)
{
	const entry_state &r = entry_regs;

	put("\npmstub: reached protected mode\n");
	put("pmstub: regs");
	kv("eax", r.eax, 8);
	kv("ebx", r.ebx, 8);
	kv("ecx", r.ecx, 8);
	kv("edx", r.edx, 8);
	kv("esi", r.esi, 8);
	kv("edi", r.edi, 8);
	kv("ebp", r.ebp, 8);
	kv("esp", r.esp, 8);
	kv("eflags", r.eflags, 8);
	put("\npmstub: segs");
	kv("cs", r.cs, 4);
	kv("ds", r.ds, 4);
	kv("es", r.es, 4);
	kv("fs", r.fs, 4);
	kv("gs", r.gs, 4);
	kv("ss", r.ss, 4);
	put("\npmstub: tables");
	kv("gdt_limit", r.gdt_limit, 4);
	kv("gdt_base", r.gdt_base, 8);
	kv("idt_limit", r.idt_limit, 4);
	kv("idt_base", r.idt_base, 8);
	kv("tr", r.tr, 4);
	kv("ldtr", r.ldtr, 4);
	kv("cr0", r.cr0, 8);
	put("\npmstub: gdt");
	const u32 *gdt = (const u32 *)r.gdt_base;
	for (int i = 0; i < 10; i += 2) {
		put(" ");
		hex(gdt[i + 1], 8);
		hex(gdt[i], 8);
	}
	put("\npmstub: pic");
	kv("master", inb(0x21), 2);
	kv("slave", inb(0xa1), 2);

	/* A20: with the line off, 0x100200 aliases 0x000200. */
	volatile u32 *lo = (volatile u32 *)0x200, *hi = (volatile u32 *)0x100200;
	u32 keep_lo = *lo, keep_hi = *hi;
	*lo = 0x11111111;
	*hi = 0x22222222;
	u32 a20 = *lo != *hi;
	*hi = keep_hi;
	*lo = keep_lo;
	put("\npmstub: a20");
	kv("on", a20, 1);
	/* Where the legacy test loader's realmode_swtch hook leaves its mark. */
	put("\npmstub: mark");
	kv("hook", *(volatile u8 *)0x7e00, 2);
	put("\n");

	/* boot_params, 32 bytes per line. */
	const u8 *bp = (const u8 *)r.esi;
	for (u32 off = 0; off < 4096; off += 32) {
		put("pmstub: bp ");
		hex(off, 3);
		put(" ");
		for (int i = 0; i < 32; i++)
			hex(bp[off + i], 2);
		put("\n");
	}
	/* The command line as the setup's boot_params names it. */
	u32 cl = *(const u32 *)(bp + 0x228);
	put("pmstub: cmdline [");
	if (cl) {
		const char *s = (const char *)cl;
		for (int i = 0; i < 2048 && s[i]; i++)
			serial_putc(s[i]);
	}
	put("]\n");
	/* The vertical timing the video mode selection programmed. */
	u16 crtc = (inb(0x3cc) & 1) ? 0x3d4 : 0x3b4;
	put("pmstub: vga");
	kv("misc", inb(0x3cc), 2);
	static const u8 crtc_regs[] = { 0x07, 0x11, 0x12 };
	for (u8 idx : crtc_regs) {
		outb(idx, crtc);
		const char name[] = { 'c', 'r', "0123456789abcdef"[idx >> 4], "0123456789abcdef"[idx & 15], 0 };
		kv(name, inb(crtc + 1), 2);
	}
	put("\n");
	/* The text screen as the setup left it (text modes only). */
	if (bp[0x0f] != 0x23) {
		u32 cols = bp[0x07], rows = bp[0x0e];
		const u8 *vram = (const u8 *)(bp[0x06] == 7 ? 0xb0000 : 0xb8000);
		for (u32 y = 0; y < rows && y < 60; y++) {
			put("pmstub: row ");
			hex(y, 2);
			put(" [");
			for (u32 x = 0; x < cols && x < 132; x++) {
				u8 c = vram[(y * cols + x) * 2];
				serial_putc(c >= 32 && c < 127 ? c : ' ');
			}
			put("]\n");
		}
	}
	put("pmstub: done\n");
	outb(0x10, 0xf4); /* isa-debug-exit: status 33 */
	for (;;)
		asm volatile("hlt");
}
