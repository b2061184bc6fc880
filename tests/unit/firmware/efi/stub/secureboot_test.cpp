// Secure Boot state from the firmware variables, and the memory-overwrite
// request.
#include <gtest/gtest.h>

#include "services_fake.h"

using namespace fake;

namespace {

using SecureBoot = svc::ServicesTest;

const char kEnabled[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char kUnknown[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// The modes seen here are 1 for undetermined, 2 for disabled and 3 for enabled; 1 and 3 each print
// a message, 2 prints none.
TEST_F(SecureBoot, StateFromVariables)
{
	using V = std::vector<u8>;
	struct Case {
		const char *what;
		// A variable is given as its bytes and, optionally, its attributes, 7 by default.
		// MokSBStateRT counts only with value 1 and without the non-volatile bit: attributes 6
		// turn the result to 2, while 7 leaves it at 3.
		std::map<std::u16string, svc::Var> vars;
		efi_status_t secureboot_fails;
		u8 mode;
		const char *message;
	} cases[] = {
		{ "no SecureBoot variable", {}, 0, 2, nullptr },
		{ "SecureBoot off", { { u"SecureBoot", { V{ 0 } } } }, 0, 2, nullptr },
		{ "setup mode", { { u"SecureBoot", { V{ 1 } } }, { u"SetupMode", { V{ 1 } } } }, 0, 2, nullptr },
		{ "user mode", { { u"SecureBoot", { V{ 1 } } }, { u"SetupMode", { V{ 0 } } } }, 0, 3, kEnabled },
		{ "no SetupMode", { { u"SecureBoot", { V{ 1 } } } }, 0, 3, kEnabled },
		{ "shim validation off (volatile)",
		  { { u"SecureBoot", { V{ 1 } } }, { u"MokSBStateRT", { V{ 1 }, 6 } } },
		  0,
		  2,
		  nullptr },
		{ "shim state non-volatile",
		  { { u"SecureBoot", { V{ 1 } } }, { u"MokSBStateRT", { V{ 1 }, 7 } } },
		  0,
		  3,
		  kEnabled },
		{ "shim state 0", { { u"SecureBoot", { V{ 1 } } }, { u"MokSBStateRT", { V{ 0 }, 6 } } }, 0, 3, kEnabled },
		{ "two-byte SecureBoot", { { u"SecureBoot", { V{ 1, 0 } } } }, 0, 1, kUnknown },
		{ "read error", {}, EFI_DEVICE_ERROR, 1, kUnknown },
		{ "two-byte SetupMode ignored",
		  { { u"SecureBoot", { V{ 1 } } }, { u"SetupMode", { V{ 1, 1 } } } },
		  0,
		  3,
		  kEnabled },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		s.vars = c.vars;
		if (c.secureboot_fails)
			s.get_fails[u"SecureBoot"] = c.secureboot_fails;
		EXPECT_EQ(get_secure_boot_mode(), c.mode);
		EXPECT_EQ(f.console, c.message ? c.message : "");
		// One-byte reads only.
		for (auto &l : s.var_log)
			EXPECT_EQ(l.substr(l.size() - 2), " 1") << l;
	}
}

TEST_F(SecureBoot, LoaderValueKeptAndStateReachesBootParams)
{
	// Read from the variables, the state would be 3. The loader's 1 must win, and the log must
	// show that SecureBoot was not even queried.
	s.vars[u"SecureBoot"] = { { 1 } };
	boot_params bp = {};
	bp.secure_boot = 1;
	f.map = { { EfiConventionalMemory, 0x1000000, 0x10000 } };
	reinstall();
	// The lambda is passed as a plain function and cannot capture, so both pointers travel through
	// its void argument.
	struct Arg {
		Firmware *f;
		boot_params *bp;
	} arg = { &f, &bp };
	ASSERT_EQ(run([](void *p) {
			  Arg *a = (Arg *)p;
			  efi_stub_entry(a->f->image_handle(), a->f->systab_addr(), a->bp);
		  },
		      &arg),
		  JUMPED);
	EXPECT_EQ(bp.secure_boot, 1);
	for (auto &l : s.var_log)
		EXPECT_EQ(l.find("SecureBoot"), std::string::npos) << l;

	Firmware g;
	g.map = f.map;
	g.load_options = u"nokaslr";
	// The second half boots through the PE entry with its own firmware. Reset comes first, then
	// install(), then attach(), which patches the tables install() has built.
	reset_stub_state();
	install(g);
	svc::Services t;
	t.vars[u"SecureBoot"] = { { 1 } };
	svc::attach(g, t);
	ASSERT_EQ(run_pe_body(g), JUMPED);
	EXPECT_EQ(g.jump_bp->secure_boot, 3);
	EXPECT_NE(g.console.find(kEnabled), std::string::npos);
}

TEST_F(SecureBoot, MemoryOverwriteRequestOnlyWhereOffered)
{
	request_memory_overwrite_on_reset();
	EXPECT_EQ(f.calls["SetVariable"], 0);
	ASSERT_EQ(s.var_log.size(), 1u);
	// The probe asks with size 0, so it learns whether the variable exists without reading it. Not
	// found means no write.
	EXPECT_EQ(s.var_log[0], "get MemoryOverwriteRequestControl 0");

	// The one stored byte exceeds the probe's size 0, so the fake answers "buffer too small",
	// which the stub takes as present. It then writes one byte with attributes 7.
	s.vars[u"MemoryOverwriteRequestControl"] = { { 0 }, 7 };
	s.set_fails[u"MemoryOverwriteRequestControl"] = EFI_WRITE_PROTECTED; // ignored
	request_memory_overwrite_on_reset();
	EXPECT_EQ(s.var_log.back(), "set MemoryOverwriteRequestControl 7 1");

	s.set_fails.clear();
	request_memory_overwrite_on_reset();
	EXPECT_EQ(s.vars[u"MemoryOverwriteRequestControl"].data, std::vector<u8>{ 1 });
	EXPECT_EQ(s.vars[u"MemoryOverwriteRequestControl"].attr, 7u);
}

} // namespace
