// A start that fails late, with everything a boot sets aside in flight (boot
// parameters, command line, trampoline, kernel with read-only text, initrd,
// seed table, a PCI ROM record, e820 extension, unaccepted-memory table,
// published memory map), gives all of it back before Exit.
#include <gtest/gtest.h>
#include <malloc.h>

#include "services_fake.h"

using namespace fake;

namespace {

constexpr efi_status_t kDenied = EFI_ERR(15);

struct FailedStart : svc::ServicesTest {
	// Everything below is written to f and s before the closing reinstall(), so a new setting
	// belongs above that call. EveryFailureGivesEverythingBack also calls this by hand, so it must
	// stand being run repeatedly within one test.
	void SetUp() override
	{
		// Pages of the fake firmware come from the heap: keep them low,
		// like the limits the stub asks for.
		mallopt(M_MMAP_THRESHOLD, 256 << 20);
		ServicesTest::SetUp();
		fake_cpu_reset();
		fake_cpu.set_leaf(0, 0, { 7, 0, 0, 0 });
		fake_cpu.set_leaf(7, 0, { 0, 0, 1u << 16, 0 }); // LA57: the trampoline is copied
		// Sizes are in 4 KiB pages: 0x700 pages from 1 MiB end at 8 MiB, and 0x10000 pages are 256
		// MiB. The loop below adds one-page entries 0x2000 apart with alternating types, so no two
		// touch and none can be merged; the map ends up with 133 descriptors.
		f.map = { { EfiConventionalMemory, 0x100000, 0x700 },
			  { EfiConventionalMemory, 0x1000000, 0x10000 },
			  { EfiUnacceptedMemoryType, 0x100000000ull, 0x10000 } };
		// More descriptors than boot_params holds: the e820 extension.
		for (int i = 0; i < 130; i++)
			f.map.push_back({ (u32)(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory),
					  0x200000000ull + (u64)i * 0x2000, 1 });
		f.load_options = u"nokaslr initrd=\\a.img initrd=\\b.img";
		s.files[u"a.img"] = { std::vector<u8>(5000, 0xa) };
		s.files[u"b.img"] = { std::vector<u8>(3000, 0xb) };
		s.rng = true;
		s.memattr = true;
		s.pci_rom = std::vector<u8>(64, 0x55);
		reinstall();
	}
};

TEST_F(FailedStart, TheWorldBootsKeepingWhatItHandsOn)
{
	ASSERT_EQ(run_pe_body(f), JUMPED) << f.console;
	// The jump frees nothing, so the fake still lists what the kernel inherits. 15360 pages are
	// 0x3c00000 bytes, which is the payload size 0x3b86288 rounded up to 2 MiB. Pool and table
	// lines are matched by prefix only, because their addresses vary.
	const std::string kept = leftovers(f);
	for (const char *what : { "pages: 15360 at 0x1000000", "pool: ", "table: " })
		EXPECT_NE(kept.find(what), std::string::npos) << what << " in " << kept;
	EXPECT_EQ(s.read_only.size(), 2u); // trampoline and kernel text
	ASSERT_NE(f.jump_bp->hdr.setup_data, 0u);
	EXPECT_NE(f.jump_bp->hdr.ramdisk_size, 0u);
}

TEST_F(FailedStart, EveryFailureGivesEverythingBack)
{
	struct Case {
		const char *what;
		void (*tweak)(svc::Services &);
		// The number counts uses of that service over the whole run, and only that exact use
		// fails. Adding or removing an earlier allocation, map read or table install in the stub
		// shifts these numbers. One entry per service name is possible, since f.inject is a map.
		std::vector<std::pair<const char *, Injection>> inject;
		// Not always the injected status: the failed third GetMemoryMap ends as EFI_LOAD_ERROR.
		efi_status_t exit_status;
		const char *message;
		bool handover;
	} cases[] = {
		{ "second initrd missing", [](svc::Services &s) { s.files.erase(u"b.img"); }, {}, EFI_NOT_FOUND, "ERROR: Failed to open file: b.img", false },
		{ "text protection refused", [](svc::Services &s) { s.memattr_clear_status = kDenied; }, {}, kDenied, "ERROR: Failed to decompress kernel", false },
		{ "initrd table not installed", nullptr, { { "InstallConfigurationTable", { 1, EFI_OUT_OF_RESOURCES } } }, EFI_OUT_OF_RESOURCES, "ERROR: Failed to load initrd", false },
		{ "exit_boot: map not read", nullptr, { { "GetMemoryMap", { 3, EFI_DEVICE_ERROR } } }, EFI_LOAD_ERROR, "ERROR: exit_boot() failed!", false },
		{ "exit_boot: e820 extension not allocated", nullptr, { { "AllocatePool", { 9, EFI_OUT_OF_RESOURCES } } }, EFI_OUT_OF_RESOURCES, "ERROR: exit_boot() failed!", false },
		{ "exit_boot: unaccepted table not installed", nullptr, { { "InstallConfigurationTable", { 3, EFI_OUT_OF_RESOURCES } } }, EFI_OUT_OF_RESOURCES, "ERROR: Failed to install unaccepted memory config table!", false },
		{ "exit_boot: memory map not published", nullptr, { { "InstallConfigurationTable", { 4, EFI_OUT_OF_RESOURCES } } }, EFI_OUT_OF_RESOURCES, "ERROR: exit_boot() failed!", false },
		{ "ExitBootServices refused", nullptr, { { "ExitBootServices", { 1, EFI_DEVICE_ERROR } } }, EFI_DEVICE_ERROR, "ERROR: exit_boot() failed!", false },
		{ "map changed, re-read fails", nullptr, { { "ExitBootServices", { 1, EFI_INVALID_PARAMETER } }, { "GetMemoryMap", { 7, EFI_DEVICE_ERROR } } }, EFI_DEVICE_ERROR, "ERROR: exit_boot() failed!", false },
		{ "handover: loader's record kept", nullptr, { { "ExitBootServices", { 1, EFI_DEVICE_ERROR } } }, EFI_DEVICE_ERROR, "ERROR: exit_boot() failed!", true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// gtest runs SetUp once per test, not per row, so each case starts it again; otherwise
		// call counts and injections of the previous case would carry over.
		SetUp();
		if (c.tweak)
			c.tweak(s);
		for (auto &i : c.inject)
			f.inject[i.first] = i.second;
		reinstall();

		// Static storage lets the captureless lambda below name page, which run() needs because it
		// takes a plain function pointer.
		static boot_params page;
		static setup_data loader_record;
		Outcome o;
		if (c.handover) {
			memset(&page, 0, sizeof(page));
			loader_record = { 0, 0x7777, 0 };
			page.hdr.setup_data = (u64)(uintptr_t)&loader_record;
			// Static as well, because its address has to survive the cast to the 32-bit
			// cmd_line_ptr.
			static char cmdline[] = "nokaslr";
			page.hdr.cmd_line_ptr = (u32)(uintptr_t)cmdline;
			o = run([](void *p) {
				Firmware *x = (Firmware *)p;
				efi_stub_entry(x->image_handle(), x->systab_addr(), &page);
			},
				&f);
		} else {
			o = run_pe_body(f);
		}
		ASSERT_EQ(o, EXITED) << f.console;
		EXPECT_EQ(f.exit_status, c.exit_status);
		EXPECT_NE(f.console.find(c.message), std::string::npos) << f.console;
		// Exit must have been reached with boot services still running, as nothing can be given
		// back through them later.
		EXPECT_FALSE(f.boot_services_gone);

		// An empty string also rules out a FreePages call with the wrong start or count, which
		// leftovers() reports as its own line.
		EXPECT_EQ(leftovers(f), "");
		EXPECT_TRUE(s.read_only.empty());
		EXPECT_EQ(s.open_handles, 0);
		if (c.handover) {
			// Both ends of the chain are checked: a record left in front would change setup_data,
			// and one left behind the loader's would change its next.
			EXPECT_EQ(page.hdr.setup_data, (u64)(uintptr_t)&loader_record);
			EXPECT_EQ(loader_record.next, 0u);
		}
	}
}

// A record too full to note more says so once: what it drops would stay
// behind after a failed start.
TEST_F(FailedStart, AFullRecordSaysSoOnce)
{
	const std::string warning = "WARNING: Undo record full";
	auto warnings = [&] {
		size_t n = 0;
		for (size_t at = f.console.find(warning); at != std::string::npos;
		     at = f.console.find(warning, at + 1))
			n++;
		return n;
	};
	static u64 link;
	// The second round shows that stub_undo_reset() empties the record and lets the warning appear
	// again.
	for (int start = 0; start < 2; start++) {
		SCOPED_TRACE(start);
		stub_undo_reset();
		f.console.clear();
		// Exactly 24 entries fit without a warning; the same address counts anew each time. Of the
		// three further calls the first warns and the other two stay silent.
		for (int i = 0; i < 24; i++)
			stub_undo_setup_data((u64)(uintptr_t)&link);
		EXPECT_EQ(warnings(), 0u) << f.console;
		for (int i = 0; i < 3; i++)
			stub_undo_setup_data((u64)(uintptr_t)&link);
		EXPECT_EQ(warnings(), 1u) << f.console;
		link = 0;
		stub_undo_all();
		EXPECT_EQ(link, 0u);
	}
}

} // namespace
