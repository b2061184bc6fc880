// The boot stage's per-vector stubs for unexpected exceptions: each must
// hand its own vector to the report, and the frame must line up whether or
// not the processor pushed an error code for that vector.
#include <gtest/gtest.h>

#include <boot/idt.h>

#include <csetjmp>

extern "C" {
void enter_unexpected_stub(void (*stub)(void), u64 error, int push_error, u64 rdi);
void unexpected_stub_resume(void);

// The other stubs' handlers; none of them is entered here.
void handle_boot_page_fault(struct pt_regs *, u64) { abort(); }
void count_spurious_nmi(struct pt_regs *, u64) { abort(); }
void do_vc_no_ghcb(struct pt_regs *, u64) { abort(); }
void vc_handler_with_ghcb(struct pt_regs *, u64) { abort(); }
void precopy_exception_report(void) { abort(); }
}

namespace {
jmp_buf back;
pt_regs seen;
u64 seen_vector;
}

extern "C" void handle_unexpected_exception(struct pt_regs *regs, u64 vector)
{
	seen = *regs;
	seen_vector = vector;
	longjmp(back, 1);
}

namespace {

TEST(UnexpectedStubs, EachVectorReportsItselfWithItsErrorCode)
{
	const bool has_error[BOOT_IDT_ENTRIES] = {
		false, false, false, false, false, false, false, false, true, false, true,
		true, true, true, true, false, false, true, false, false, false, true,
		false, false, false, false, false, false, false, true, true, false
	};
	for (int v = 0; v < BOOT_IDT_ENTRIES; v++) {
		auto stub = (void (*)(void))((uintptr_t)unexpected_exception_stubs +
					     (uintptr_t)v * UNEXPECTED_STUB_SIZE);
		const u64 error = 0xe0000 + v, rdi = 0xd1d1d1d100000000ull + v;
		memset(&seen, 0, sizeof(seen));
		seen_vector = ~0ull;
		if (!setjmp(back))
			enter_unexpected_stub(stub, error, has_error[v], rdi);
		EXPECT_EQ(seen_vector, (u64)v);
		EXPECT_EQ(seen.orig_ax, has_error[v] ? error : 0) << "vector " << v;
		EXPECT_EQ(seen.ip, (u64)(uintptr_t)unexpected_stub_resume) << "vector " << v;
		EXPECT_EQ(seen.di, rdi) << "vector " << v;
		u16 cs;
		asm("mov %%cs, %0"
		    : "=r"(cs));
		EXPECT_EQ(seen.cs, cs) << "vector " << v;
	}
}

} // namespace
