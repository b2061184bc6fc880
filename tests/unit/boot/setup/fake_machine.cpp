#include "fake_machine.h"

namespace fake {

machine *m;

machine::machine() : phys(0x110000, 0), segment(0x10000, 0) {}

u32 machine::linear(u16 seg, u32 off) const
{
	u32 a = ((u32)seg << 4) + off;
	if (!a20)
		a &= ~0x100000u;
	return a;
}

void machine::put_cmdline(u32 addr, const std::string &s)
{
	__builtin_memcpy(&phys[addr], s.c_str(), s.size() + 1);
}

std::string machine::serial_bytes(u16 base) const
{
	std::string out;
	for (auto &w : writes)
		if (w.port == base && !(lcr & 0x80))
			out += (char)w.value;
	return out;
}

int machine::count_calls(u8 intno, int ah) const
{
	int n = 0;
	for (auto &c : calls)
		if (c.first == intno && (ah < 0 || c.second.ah == ah))
			n++;
	return n;
}

void reset()
{
	delete m;
	m = new machine();
	fake_cpu_reset();
	fake_cpu.cr[0] = 0x10; // ET, as after reset
	__builtin_memset(&boot_params, 0, sizeof(boot_params));
	__builtin_memset(&cpu_identity, 0, sizeof(cpu_identity));
	__builtin_memset(cpu_vendor, 0, sizeof(cpu_vendor));
	__builtin_memset(&e820_scratch_entry, 0, sizeof(e820_scratch_entry));
	cpu_flags_loaded = 0;
	serial_port_base = 0;
	host_image_end = m->segment.data() + 0x6530;
	setup_heap_cursor = host_image_end;
	setup_heap_limit = host_image_end;
	setup_port_ops.in_byte = port_in_byte;
	setup_port_ops.out_byte = port_out_byte;
	setup_port_ops.out_word = port_out_word;
}

} // namespace fake

using fake::m;

extern "C" {

char *host_image_end;
struct setup_port_ops setup_port_ops;

u32 host_seg_off(const void *p)
{
	const char *c = (const char *)p;
	if (c >= m->segment.data() && c <= m->segment.data() + m->segment.size())
		return (u32)(c - m->segment.data());
	// Not in the scripted segment: hand out a handle the BIOS resolves.
	for (size_t i = 0; i < m->handle_ptrs.size(); i++)
		if (m->handle_ptrs[i] == p)
			return 0xf000 + (u32)i * 0x100;
	m->handle_ptrs.push_back(p);
	return 0xf000 + (u32)(m->handle_ptrs.size() - 1) * 0x100;
}

char *host_seg_ptr(u32 off)
{
	if (off >= 0xf000 && off < 0x10000 && (off - 0xf000) / 0x100 < m->handle_ptrs.size())
		return (char *)m->handle_ptrs[(off - 0xf000) / 0x100];
	return m->segment.data() + off;
}

u16 x86_host_read_ds(void) { return m->ds; }
u16 x86_host_read_fs(void) { return m->fs; }
u16 x86_host_read_gs(void) { return m->gs; }
void x86_host_set_fs(u16 seg) { m->fs = seg; }
void x86_host_set_gs(u16 seg) { m->gs = seg; }
u8 x86_host_rdfs8(u32 off) { return m->phys[m->linear(m->fs, off)]; }
u16 x86_host_rdfs16(u32 off) { return rdfs8(off) | rdfs8(off + 1) << 8; }
u32 x86_host_rdfs32(u32 off) { return rdfs16(off) | (u32)rdfs16(off + 2) << 16; }
void x86_host_wrfs32(u32 v, u32 off)
{
	for (int i = 0; i < 4; i++)
		m->phys[m->linear(m->fs, off + i)] = v >> (8 * i);
}
u32 x86_host_rdgs32(u32 off)
{
	u32 v = 0;
	for (int i = 0; i < 4; i++)
		v |= (u32)m->phys[m->linear(m->gs, off + i)] << (8 * i);
	return v;
}

u32 x86_host_read_eflags(void) { return m->eflags; }
void x86_host_write_eflags(u32 v)
{
	m->eflags = (m->eflags & ~m->toggleable_eflags) | (v & m->toggleable_eflags);
}
void x86_host_fpu_probe(u16 *status, u16 *control)
{
	*status = m->fpu ? 0 : 0xffff;
	*control = m->fpu ? 0x037f : 0xffff;
}

u32 setup_stack_pointer(void) { return m->stack_pointer; }

u8 port_in_byte(u16 port)
{
	if (m->in_handler)
		return m->in_handler(port);
	u16 b = serial_port_base ? (u16)serial_port_base : 0x3f8;
	if (port == b + 5) {
		m->lsr_reads++;
		return m->lsr;
	}
	if (port == b + 3)
		return m->lcr;
	if (port == b && (m->lcr & 0x80))
		return m->dll;
	if (port == b + 1 && (m->lcr & 0x80))
		return m->dlh;
	if (port == 0x64)
		return 0x00;
	if (port == 0x92)
		return 0x00;
	return 0xff;
}

void port_out_byte(u8 v, u16 port)
{
	m->writes.push_back({ port, v });
	if (port == 0x92 && (v & 2))
		m->a20 = true;
	// UART line control as seen on the two serial bases used in tests
	if (port == 0x3fb || port == 0x2fb || port == 0x2eb)
		m->lcr = v;
}

void port_out_word(u16 v, u16 port) { m->writes.push_back({ port, v }); }

void port80_delay(void) { port_out_byte(0, 0x80); }

void bios_intcall(u8 int_no, const struct bios_register_block *in, struct bios_register_block *out)
{
	bios_register_block o = *in;
	m->calls.push_back({ int_no, *in });
	bool handled = m->bios && m->bios(int_no, *in, o);
	if (!handled && int_no == 0x10 && in->ah == 0x0e)
		m->screen += (char)in->al;
	if (out)
		*out = o;
}

void *setup_memcpy(void *d, const void *s, size_t n) { return __builtin_memcpy(d, s, n); }
void *setup_memset(void *d, int c, size_t n) { return __builtin_memset(d, c, n); }
void far_copy_in(void *dst, u32 src_off, size_t n)
{
	for (size_t i = 0; i < n; i++)
		((u8 *)dst)[i] = m->phys[m->linear(m->fs, src_off + i)];
}
void far_copy_out(u32 dst_off, const void *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		m->phys[m->linear(m->fs, dst_off + i)] = ((const u8 *)src)[i];
}

} // extern "C"
