// Shared declarations of the 16-bit real-mode setup.
//
// The setup runs in one real-mode segment: every pointer is an offset in it
// (DS = ES = SS = CS) unless a segment is named.  It is linked on its own and
// shares nothing with the boot stage.  Hardware access (segment registers,
// far memory, ports, CPUID, MSRs) goes through the accessors below so that
// the logic can be compiled for the host and driven by a scripted machine.
#pragma once

#include <boot/types.h>
#include <boot/bootparam.h>
#include <boot/cpu.h>
#include <stdarg.h>

#ifdef BOOT_HOST
/* Host tests: keep the setup's C-library names apart from the host's. */
#define memcpy setup_memcpy
#define memset setup_memset
#define strcmp setup_strcmp
#define strncmp setup_strncmp
#define strnlen setup_strnlen
#define strlen setup_strlen
#define putchar setup_putchar
#define puts setup_puts
#define printf setup_printf
#define sprintf setup_sprintf
#define vsprintf setup_vsprintf
#endif

#define SETUP_STACK_SIZE 0x400
#define SETUP_SIGNATURE 0x5a5aaa55u

extern "C" {

/* ---- linker symbols and global state ---- */
/*
 * Offsets in the setup segment.  In the setup a pointer is the offset; the
 * host tests map the segment onto a buffer at host_segment_base.
 */
#ifdef BOOT_HOST
/* Offsets inside the scripted segment are real; other objects get handles
   that the scripted BIOS resolves. */
extern char *host_image_end;
u32 host_seg_off(const void *p);
char *host_seg_ptr(u32 off);
#define SEG_OFF(p) host_seg_off(p)
#define SEG_PTR(o) host_seg_ptr(o)
#define SETUP_IMAGE_END host_image_end
#else
extern char _end[]; /* end of the setup image: the heap starts here */
#define SEG_OFF(p) ((u32)(size_t)(p))
#define SEG_PTR(o) ((char *)(size_t)(o))
#define SETUP_IMAGE_END _end
#endif
extern struct boot_params boot_params;
extern char *setup_heap_cursor;
extern char *setup_heap_limit;

/* ---- BIOS calls ---- */
struct bios_register_block {
	union {
		struct {
			u32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
			u32 _fsgs, _dses;
			u32 eflags;
		};
		struct {
			u16 di, hdi, si, hsi, bp, hbp, _sp, _hsp;
			u16 bx, hbx, dx, hdx, cx, hcx, ax, hax;
			u16 gs, fs, es, ds;
			u16 flags, hflags;
		};
		struct {
			u8 dil, dih, edi2, edi3, sil, sih, esi2, esi3;
			u8 bpl, bph, ebp2, ebp3, _spl, _sph, _esp2, _esp3;
			u8 bl, bh, ebx2, ebx3, dl, dh, edx2, edx3;
			u8 cl, ch, ecx2, ecx3, al, ah, eax2, eax3;
		};
	};
};
static_assert(sizeof(struct bios_register_block) == 44, "register block");

#define X86_EFLAGS_CF 0x0001u
#define X86_EFLAGS_ZF 0x0040u

void bios_register_block_init(struct bios_register_block *reg);
void bios_intcall(u8 int_no, const struct bios_register_block *in, struct bios_register_block *out);

/* ---- port I/O: everything goes through this table ---- */
struct setup_port_ops {
	u8 (*in_byte)(u16 port);
	void (*out_byte)(u8 v, u16 port);
	void (*out_word)(u16 v, u16 port);
};
extern struct setup_port_ops setup_port_ops;
void setup_port_ops_init(void);
void port80_delay(void);
u8 port_in_byte(u16 port);
void port_out_byte(u8 v, u16 port);
void port_out_word(u16 v, u16 port);

static inline u8 in_byte(u16 port) { return setup_port_ops.in_byte(port); }
static inline void out_byte(u8 v, u16 port) { setup_port_ops.out_byte(v, port); }
static inline void out_word(u16 v, u16 port) { setup_port_ops.out_word(v, port); }

/* ---- heap ---- */
static inline char *setup_heap_alloc(size_t size, size_t align)
{
	setup_heap_cursor = (char *)(((size_t)setup_heap_cursor + (align - 1)) & ~(align - 1));
	char *p = setup_heap_cursor;
	setup_heap_cursor += size;
	return p;
}
#define SETUP_GET_HEAP(type, n) ((type *)setup_heap_alloc(sizeof(type) * (n), __alignof__(type)))
/* Signed and 32-bit: a heap that ends at 0x10000 is not free space 0. */
static inline s32 setup_heap_free(void)
{
	return (s32)(size_t)setup_heap_limit - (s32)(size_t)setup_heap_cursor;
}

/* ---- string and memory (strings: boot/lib/string_routines.cpp) ---- */
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
void far_copy_in(void *dst, u32 src_off, size_t n);        /* from FS:src_off */
void far_copy_out(u32 dst_off, const void *src, size_t n); /* to FS:dst_off */
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
size_t strnlen(const char *s, size_t maxlen);
size_t strlen(const char *s);
u64 simple_strtoull(const char *s, char **end, unsigned int base);

static inline int setup_isdigit(int c) { return c >= '0' && c <= '9'; }

/* ---- console ---- */
extern u32 serial_port_base;
void putchar(int c);
void puts(const char *s);
int printf(const char *fmt, ...) __printf(1, 2);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int vsprintf(char *buf, const char *fmt, va_list args);
char *format_number(char *out, u32 value, int base, int width, int precision, int flags);
void setup_console_init(void);
void early_serial_setup(int port, int baud);

/* ---- command line ---- */
int cmdline_scan_option_value(u32 cmdline_ptr, const char *option, char *buffer, int bufsize);
int cmdline_scan_option_bool(u32 cmdline_ptr, const char *option);
int cmdline_get_option(const char *option, char *buffer, int bufsize);
int cmdline_has_option(const char *option);

/* ---- processor (the record and its load: boot/cpu.h) ---- */
extern u32 missing_cpu_flags[CPU_FLAG_WORDS];
extern const u32 required_cpu_flags[CPU_FLAG_WORDS];
u32 compute_missing_cpu_flags(void);
int setup_check_processor(int *level, int *required_level, u32 **missing);
int setup_validate_cpu(void);

/* ---- probes ---- */
extern struct boot_e820_entry e820_scratch_entry;
void setup_detect_memory(void);
void setup_query_edd(void);
int enable_a20_line(void);
u32 a20_wraparound_test(u32 iterations);
int kbc_wait_empty(void);
void setup_set_video(void);
void setup_keyboard_init(void);
void setup_query_ist(void);
void setup_announce_long_mode(void);

/* ---- flow ---- */
__noreturn void setup_main(void);
__noreturn void setup_go_protected(void);
__noreturn void setup_die(void);
void setup_heap_init(void);
void setup_enter_protected_mode(u32 entry, u32 boot_params_linear) __noreturn;
void setup_call_realmode_hook(u32 far_ptr);
void setup_old_cmdline(void);
void setup_copy_header(void);
u32 setup_stack_pointer(void);

/* ---- hardware accessors ---- */
#ifdef BOOT_HOST
/* Provided by the host tests' scripted machine. */
u16 hw_ds(void);
u16 hw_fs(void);
u16 hw_gs(void);
void set_fs(u16 seg);
void set_gs(u16 seg);
u8 rdfs8(u32 off);
u16 rdfs16(u32 off);
u32 rdfs32(u32 off);
void wrfs32(u32 v, u32 off);
u32 rdgs32(u32 off);
void cpu_relax(void);
u32 hw_read_eflags(void);
void hw_write_eflags(u32 v);
void hw_fpu_probe(u16 *status, u16 *control);
#else
// clang-format off
static inline u16 hw_ds(void) { u16 s; asm volatile("movw %%ds,%0" : "=rm"(s)); return s; }
static inline u16 hw_fs(void) { u16 s; asm volatile("movw %%fs,%0" : "=rm"(s)); return s; }
static inline u16 hw_gs(void) { u16 s; asm volatile("movw %%gs,%0" : "=rm"(s)); return s; }
static inline void set_fs(u16 seg) { asm volatile("movw %0,%%fs" : : "rm"(seg)); }
static inline void set_gs(u16 seg) { asm volatile("movw %0,%%gs" : : "rm"(seg)); }
/* Offsets may be 0x10000 and above only within 16 bits of the segment;
   callers keep them below 0x10000. */
static inline u8 rdfs8(u32 off) { u8 v; asm volatile("movb %%fs:%1,%0" : "=q"(v) : "m"(*(u8 *)(size_t)off)); return v; }
static inline u16 rdfs16(u32 off) { u16 v; asm volatile("movw %%fs:%1,%0" : "=r"(v) : "m"(*(u16 *)(size_t)off)); return v; }
static inline u32 rdfs32(u32 off) { u32 v; asm volatile("movl %%fs:%1,%0" : "=r"(v) : "m"(*(u32 *)(size_t)off)); return v; }
static inline void wrfs32(u32 v, u32 off) { asm volatile("movl %1,%%fs:%0" : "+m"(*(u32 *)(size_t)off) : "ri"(v)); }
static inline u32 rdgs32(u32 off) { u32 v; asm volatile("movl %%gs:%1,%0" : "=r"(v) : "m"(*(u32 *)(size_t)off)); return v; }
static inline void cpu_relax(void) { asm volatile("rep; nop"); }
static inline u32 hw_read_eflags(void) { u32 f; asm volatile("pushfl; popl %0" : "=r"(f)); return f; }
static inline void hw_write_eflags(u32 f) { asm volatile("pushl %0; popfl" : : "r"(f) : "cc"); }
// clang-format on
static inline void hw_fpu_probe(u16 *status, u16 *control)
{
	u16 fsw = 0xffff, fcw = 0xffff;
	asm volatile("fninit; fnstsw %0; fnstcw %1"
		     : "+m"(fsw), "+m"(fcw));
	*status = fsw;
	*control = fcw;
}
#endif

} /* extern "C" */
