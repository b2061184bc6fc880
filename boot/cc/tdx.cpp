// TDX guest: detection and port I/O through TDVMCALL.  In a TD the port
// instructions themselves would raise #VE, so once detected every console and
// serial access asks the host through the TDX module.
#include <arch/x86/cpuid.h>
#include <boot/console.h>
#include <boot/cpu.h>
#include <boot/tdx.h>

extern "C" {

// Set while the failure report runs: its own output goes through TDVMCALL
// too, and a second failure must not report again (endless recursion).
static u8 tdvmcall_reporting;

bool tdx_cpuid_signature(void)
{
	u32 eax, ebx, ecx, edx;
	cpuid_count(0x21, 0, &eax, &ebx, &ecx, &edx);
	// "Inte" "lTDX" "    "
	return ebx == 0x65746e49 && edx == 0x5844546c && ecx == 0x20202020;
}

void tdx_detect_early(void)
{
	if (!tdx_cpuid_signature())
		return;
	port_access_ops.in_byte = tdx_port_inb;
	port_access_ops.out_byte = tdx_port_outb;
	port_access_ops.out_word = tdx_port_outw;
}

void tdvmcall_failed(void)
{
	tdvmcall_reporting = 1;
	boot_fatal_error("TDVMCALL failed. TDX module bug?");
}

u64 __tdx_hypercall(struct tdx_module_args *args)
{
	args->rcx = TDVMCALL_EXPOSE_REGS_MASK;
	if (__tdcall_saved_ret(TDG_VP_VMCALL, args)) {
		// Inside the report: drop this access like a refused one, so
		// the report ends in its halt.
		if (tdvmcall_reporting)
			return ~0ull;
		tdvmcall_failed();
	}
	return args->r10;
}

static u64 tdx_io(u64 size, u64 direction, u16 port, u64 value, u64 *read)
{
	struct tdx_module_args args = {};
	args.r11 = TDVMCALL_INSTRUCTION_IO;
	args.r12 = size;
	args.r13 = direction;
	args.r14 = port;
	args.r15 = value;
	u64 status = __tdx_hypercall(&args);
	if (read)
		*read = args.r11;
	return status;
}

u8 tdx_port_inb(u16 port)
{
	u64 value;
	if (tdx_io(1, TDVMCALL_IO_READ, port, 0, &value))
		return 0xff;
	return (u8)value;
}

void tdx_port_outb(u8 value, u16 port)
{
	tdx_io(1, TDVMCALL_IO_WRITE, port, value, nullptr);
}

void tdx_port_outw(u16 value, u16 port)
{
	tdx_io(2, TDVMCALL_IO_WRITE, port, value, nullptr);
}
}
