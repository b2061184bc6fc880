// Intel TDX guest support of the boot stage: TDCALL wrappers, TDVMCALL port
// I/O and the early detection that routes the console's port operations
// through the TDX module.
#pragma once

#include <boot/types.h>

// TDCALL leaves.
#define TDG_VP_VMCALL 0ull
#define TDG_MEM_PAGE_ACCEPT 6ull

// TDVMCALL: registers exposed to the host (RDX, RBX, RSI, RDI, R8-R15).
#define TDVMCALL_EXPOSE_REGS_MASK 0xffccull
#define TDVMCALL_INSTRUCTION_IO 30ull
#define TDVMCALL_IO_READ 0ull
#define TDVMCALL_IO_WRITE 1ull

// Page levels of TDG.MEM.PAGE.ACCEPT, ORed into the address in RCX.
#define TDX_PS_4K 0ull
#define TDX_PS_2M 1ull
#define TDX_PS_1G 2ull

// Registers passed to and returned from TDCALL, in this order.
struct tdx_module_args {
	u64 rcx;
	u64 rdx;
	u64 r8;
	u64 r9;
	u64 r10;
	u64 r11;
	u64 r12;
	u64 r13;
	u64 r14;
	u64 r15;
	u64 rbx;
	u64 rdi;
	u64 rsi;
};
static_assert(sizeof(struct tdx_module_args) == 104);

extern "C" {

// True when CPUID leaf 0x21 carries "IntelTDX    " in EBX, EDX, ECX.
bool tdx_cpuid_signature(void);
void tdx_detect_early(void);

u8 tdx_port_inb(u16 port);
void tdx_port_outb(u8 value, u16 port);
void tdx_port_outw(u16 value, u16 port);

u64 __tdx_hypercall(struct tdx_module_args *args);
__noreturn void tdvmcall_failed(void);

// The TDCALL instruction itself (boot/cc/tdx_hw.S); each returns RAX.
// __tdcall passes RCX, RDX, R8-R11; __tdcall_ret also writes them back;
// __tdcall_saved_ret passes and writes back all thirteen.
u64 __tdcall(u64 leaf, struct tdx_module_args *args);
u64 __tdcall_ret(u64 leaf, struct tdx_module_args *args);
u64 __tdcall_saved_ret(u64 leaf, struct tdx_module_args *args);
}
