// The stub's main flow against the fake firmware: the boot parameters it
// hands on, its failure paths (by injecting a failure into the k-th use of a
// firmware call) and the rule that no firmware is called after
// ExitBootServices succeeded.
#include <gtest/gtest.h>

#include "fake_firmware.h"

using namespace fake;

namespace fake {
// Knobs of the fake firmware: at use number grow_at of the call named grow_call, the memory map
// gains grow_by descriptors.
extern std::string grow_call;
extern int grow_at, grow_by;
}

namespace {

const char kErrGeneral[] = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

struct StubFlow : ::testing::Test {
	Firmware f;
	void SetUp() override
	{
		reset_stub_state();
		// The ranges are chosen to touch: the boot-services data ends at 0x808000 + 0x7f8000 =
		// 0x1000000, where the large RAM range starts. Both count as RAM and should merge although
		// the type 20 descriptor is listed between them.
		f.map = {
			{ EfiConventionalMemory, 0x0, 0xa0 },
			{ EfiConventionalMemory, 0x100000, 0x700 },
			{ EfiACPIMemoryNVS, 0x800000, 0x8 },
			{ EfiBootServicesData, 0x808000, 0x7f8 },
			{ 20, 0xe0000000, 0x10 }, // unknown type: no entry, no merge barrier
			{ EfiConventionalMemory, 0x1000000, 0x10000 },
			{ EfiRuntimeServicesData, 0x11000000, 0x100 },
			{ EfiMemoryMappedIO, 0xffc00000, 0x400 },
		};
	}
	boot_params *bp() { return f.jump_bp; }
};

// Every descriptor of a known type lies inside one e820 entry of its type.
void expect_map_covered(const Firmware &f, const boot_params *bp, const boot_e820_entry *ext = nullptr,
			unsigned ext_n = 0)
{
	// The entries from the boot_params table and those from the extension are searched as one
	// list.
	std::vector<boot_e820_entry> e(bp->e820_table, bp->e820_table + bp->e820_entries);
	for (unsigned i = 0; i < ext_n; i++)
		e.push_back(ext[i]);
	for (const Desc &d : f.map) {
		if (d.type > 15)
			continue;
		// The expected type comes from the stub's own conversion, so this checks coverage and not
		// the type mapping; MemoryTypesToE820 checks that.
		u32 want = efi_memory_type_to_e820(d.type, d.attr);
		// One entry has to hold the whole descriptor. An entry may be larger, since merged
		// neighbours share it, but a descriptor split over two entries counts as missing.
		bool found = false;
		for (const auto &x : e)
			if (x.addr <= d.start && d.start + d.pages * 4096 <= x.addr + x.size && x.type == want)
				found = true;
		EXPECT_TRUE(found) << "descriptor at 0x" << std::hex << d.start;
	}
}

TEST_F(StubFlow, PeEntryBootsToKernelWithFilledBootParams)
{
	f.load_options = u"nokaslr console=ttyS0";
	ASSERT_EQ(run_pe_entry(f), JUMPED) << messages(f);

	boot_params *p = bp();
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->hdr.type_of_loader, 0x21);
	EXPECT_EQ(p->hdr.root_flags, 1);
	EXPECT_EQ(p->hdr.vid_mode, 0xffff);
	EXPECT_EQ(p->hdr.initrd_addr_max, 0x7fffffffu);
	EXPECT_STREQ((const char *)(uintptr_t)boot_params_cmd_line_addr(p), "nokaslr console=ttyS0");
	EXPECT_EQ(p->hdr.cmdline_size, 0u);

	// Placement: first 2 MiB slot at or above 16 MiB, linked virtual address.
	EXPECT_EQ(f.kernel_output, 0x1000000u);
	EXPECT_EQ(f.kernel_virt, 0x1000000u);
	EXPECT_EQ(f.jump_target, 0x1000000u + 0xc4a);
	EXPECT_EQ(p->hdr.loadflags & KASLR_FLAG, 0);

	// efi_info and the published final map.
	EXPECT_EQ(p->efi_info.efi_loader_signature, EFI64_LOADER_SIGNATURE);
	// The 64-bit addresses are stored as two 32-bit halves and are put together again before
	// comparing.
	EXPECT_EQ((u64)p->efi_info.efi_systab | (u64)p->efi_info.efi_systab_hi << 32, f.systab_addr());
	EXPECT_EQ(p->efi_info.efi_memdesc_size, 48u);
	EXPECT_EQ(p->efi_info.efi_memdesc_version, 1u);
	EXPECT_EQ(p->efi_info.efi_memmap_size, f.map.size() * 48);
	u64 mm = (u64)p->efi_info.efi_memmap | (u64)p->efi_info.efi_memmap_hi << 32;
	const efi_guid_t memmap_guid = BOOT_MEMMAP_TABLE_GUID;
	ASSERT_FALSE(f.installed.empty());
	EXPECT_EQ(memcmp(&f.installed.back().first, &memmap_guid, 16), 0);
	// The installed table is the whole map record; the descriptors that efi_memmap names start 40
	// bytes into it.
	EXPECT_EQ(f.installed.back().second + 40, mm);

	// e820: merged RAM across boot-services data, unknown type skipped.
	EXPECT_EQ(p->alt_mem_k, 0x8000u);
	// Eight descriptors give six entries: the type 20 one is dropped, and the boot-services data
	// joins the RAM behind it as entry 3.
	ASSERT_EQ(p->e820_entries, 6);
	EXPECT_EQ(p->e820_table[3].addr, 0x808000u);
	EXPECT_EQ(p->e820_table[3].size, 0x11000000u - 0x808000u);
	EXPECT_EQ(p->e820_table[3].type, (u32)E820_TYPE_RAM);
	EXPECT_EQ(p->e820_table[2].type, (u32)E820_TYPE_NVS);
	EXPECT_EQ(p->e820_table[4].type, (u32)E820_TYPE_RESERVED);
	expect_map_covered(f, p);

	EXPECT_TRUE(f.calls_after_exit.empty());
	EXPECT_TRUE(f.interrupts_disabled);
	EXPECT_EQ(p->hdr.setup_data, 0u);
}

TEST_F(StubFlow, RandomPlacementAndBlockers)
{
	// The virtual address scales with the upper half of the random value: 0 gives 0x1000000 and
	// nearly all ones gives 0x3ce00000. Halfway between is 0x1ef00000, cut to the 2 MiB multiple
	// 0x1ee00000. The third case shows that the low bits change nothing.
	struct Case {
		const char16_t *options;
		u64 random;
		u64 virt;
		const char *message; // substring expected (or nullptr: no blocker message)
	} cases[] = {
		{ u"", 0xffffffff00000000ull, 0x3ce00000, nullptr },
		{ u"", 0x8000000000000000ull, 0x1ee00000, nullptr },
		{ u"root=/dev/sda mem=2G", 0x8000000012345678ull, 0x1ee00000,
		  "EFI stub: mem= detected on the kernel command line - disabling physical KASLR" },
		{ u"hugepages=4", 0, 0x1000000,
		  "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.options, c.options + std::char_traits<char16_t>::length(c.options)).c_str());
		// The stub keeps its state in globals, so each boot in the loop needs them reset; f then
		// just supplies a fresh copy of the map.
		SetUp();
		Firmware g;
		g.map = f.map;
		g.load_options = c.options;
		g.random_long = c.random;
		ASSERT_EQ(run_pe_entry(g), JUMPED) << g.console;
		EXPECT_EQ(g.kernel_virt, c.virt);
		// A blocker affects the physical address alone, so the flag and the random virtual address
		// are expected in the blocked cases too.
		EXPECT_EQ(g.jump_bp->hdr.loadflags & KASLR_FLAG, KASLR_FLAG);
		if (c.message)
			EXPECT_NE(g.console.find(c.message), std::string::npos) << g.console;
		else
			EXPECT_EQ(g.console.find("disabling physical KASLR"), std::string::npos);
	}

	// Only the first occurrence counts: "xmem=1 mem=2" has no blocker.
	SetUp();
	Firmware g;
	g.map = f.map;
	// The first "mem=" is found inside "xmem=", where it does not start a word. The search does
	// not go on to the real mem=2 behind it.
	g.load_options = u"xmem=1 mem=2";
	ASSERT_EQ(run_pe_entry(g), JUMPED);
	EXPECT_EQ(physical_kaslr_blocker, nullptr);
}

TEST_F(StubFlow, OldAmiFirmwareLosesPhysicalRandomisationOnly)
{
	f.vendor = u"American Megatrends";
	f.random_long = 0xffffffff00000000ull;
	// efi=debug raises the log level so that the DEBUG message is printed at all; mem=1G adds a
	// second blocker, to show which one is reported.
	f.load_options = u"efi=debug mem=1G";
	install(f);
	u32 rev = 0x20000;
	// The revision sits 8 bytes into the system table, and 0x20000 is version 2.0. It is patched
	// after install, and run_pe_body then boots from the tables as they stand.
	memcpy(f.systab + 8, &rev, 4);
	ASSERT_EQ(run_pe_body(f), JUMPED);
	EXPECT_NE(f.console.find("EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR"),
		  std::string::npos)
		<< f.console;
	// The firmware check wins over the command line, so mem= is not reported as well.
	EXPECT_EQ(f.console.find("mem= detected"), std::string::npos);
	EXPECT_EQ(f.kernel_virt, 0x3ce00000u);
}

TEST_F(StubFlow, FailureInjection)
{
	// "at" counts the uses of the call from 1. The exit status is mostly the injected one, but a
	// failed first GetMemoryMap ends as EFI_LOAD_ERROR. Cases without lines fail before the stub
	// prints anything.
	struct Case {
		const char *call;
		int at;
		efi_status_t status;
		efi_status_t exit_status;
		std::vector<std::string> lines; // in order
	} cases[] = {
		{ "HandleProtocol", 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED, { "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n" } },
		{ "AllocatePages", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, {} },
		{ "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, {} },
		{ "AllocatePool", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, { "EFI stub: ERROR: Failed to parse options\r\n", kErrGeneral } },
		{ "GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, { "EFI stub: ERROR: Failed to decompress kernel\r\n", kErrGeneral } },
		{ "AllocatePages", 2, EFI_NOT_FOUND, EFI_NOT_FOUND, { "EFI stub: ERROR: Failed to decompress kernel\r\n", kErrGeneral } },
		{ "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, { "EFI stub: ERROR: exit_boot() failed!\r\n", kErrGeneral } },
		{ "ExitBootServices", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, { "EFI stub: ERROR: exit_boot() failed!\r\n", kErrGeneral } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.at));
		SetUp();
		Firmware g;
		g.map = f.map;
		g.inject[c.call] = { c.at, c.status };
		ASSERT_EQ(run_pe_entry(g), EXITED) << g.console;
		EXPECT_EQ(g.exit_status, c.exit_status);
		size_t pos = 0;
		// pos moves behind each line found, so the lines must also appear in the listed order. A
		// missing line leaves pos where it was, and the later ones are still looked for.
		for (const std::string &l : c.lines) {
			size_t q = g.console.find(l, pos);
			EXPECT_NE(q, std::string::npos) << "missing " << l << " in " << g.console;
			pos = q == std::string::npos ? pos : q + l.size();
		}
		if (c.lines.empty())
			EXPECT_EQ(g.console, "");
		EXPECT_FALSE(g.boot_services_gone);
		// A failed start gives everything back before Exit.
		EXPECT_EQ(leftovers(g), "");
	}
}

TEST_F(StubFlow, CommandLinePoolFailureFreesTheBootParamsPage)
{
	// The first pool allocation is the command line's. By then one page is held, the boot
	// parameters', and it has to go back before Exit.
	f.inject["AllocatePool"] = { 1, EFI_OUT_OF_RESOURCES };
	ASSERT_EQ(run_pe_entry(f), EXITED);
	ASSERT_EQ(f.freed_pages.size(), 1u);
	EXPECT_EQ(f.freed_pages[0].first, f.real_pages.at(0));
	EXPECT_EQ(f.freed_pages[0].second, 1u);
}

TEST_F(StubFlow, DecompressionFailureReleasesKernelPages)
{
	f.decompress_error = "ZSTD error: corrupted block";
	f.load_options = u"nokaslr";
	ASSERT_EQ(run_pe_entry(f), EXITED);
	EXPECT_EQ(f.exit_status, EFI_LOAD_ERROR);
	EXPECT_NE(f.console.find("EFI stub: WARNING: Decompression failed: ZSTD error: corrupted block\r\n"
				 "EFI stub: ERROR: Failed to decompress kernel\r\n"
				 "EFI stub: ERROR: efi_stub_entry() failed!\r\n"),
		  std::string::npos)
		<< f.console;
	// The kernel's pages first, then the boot parameters page.
	ASSERT_EQ(f.freed_pages.size(), 2u);
	// With nokaslr the kernel lands at 0x1000000, and 0x3c00000 bytes make 0x3c00 pages. The whole
	// allocation has to be freed, not just the part already written.
	EXPECT_EQ(f.freed_pages[0].first, 0x1000000u);
	EXPECT_EQ(f.freed_pages[0].second, 0x3c00000u / 4096);
	EXPECT_EQ(f.freed_pages[1].first, f.real_pages.at(0));
}

TEST_F(StubFlow, ExitBootServicesRetriesOnceAfterMapChange)
{
	// EFI_INVALID_PARAMETER is how the firmware says that the map key is out of date, which a
	// fresh map can cure.
	f.inject["ExitBootServices"] = { 1, EFI_INVALID_PARAMETER };
	ASSERT_EQ(run_pe_entry(f), JUMPED) << f.console;
	// Between the two attempts: exactly one GetMemoryMap, nothing else.
	std::vector<std::string> tail;
	// Recording starts at the first ExitBootServices. If two calls came between the attempts, the
	// second of them would take tail[2], where the second attempt is expected.
	for (size_t i = 0; i < f.log.size(); i++)
		if (f.log[i] == "ExitBootServices")
			tail.push_back("EBS");
		else if (!tail.empty() && tail.size() < 3)
			tail.push_back(f.log[i]);
	ASSERT_GE(tail.size(), 3u);
	EXPECT_EQ(tail[0], "EBS");
	EXPECT_EQ(tail[1], "GetMemoryMap");
	EXPECT_EQ(tail[2], "EBS");
	EXPECT_EQ(f.calls["ExitBootServices"], 2);
	EXPECT_TRUE(f.calls_after_exit.empty());

	// The map grows between the attempts: efi_info and e820 describe the
	// map of the second attempt.
	SetUp();
	Firmware h;
	h.map = f.map;
	h.load_options = u"nokaslr";
	h.inject["ExitBootServices"] = { 1, EFI_INVALID_PARAMETER };
	ASSERT_EQ(run([](void *p) {
			  Firmware *x = (Firmware *)p;
			  install(*x);
			  grow_call = "ExitBootServices";
			  grow_at = 1;
			  grow_by = 2; // RAM at 8 GiB, then ACPI reclaim apart from it
			  pe_entry_body(x->image_handle(), x->systab_addr());
		  },
		      &h),
		  JUMPED)
		<< h.console;
	// The 8 descriptors of the fixture plus the 2 added ones. Neither new one merges, so the e820
	// table grows from 6 entries to 8.
	ASSERT_EQ(h.map.size(), 10u);
	EXPECT_EQ(h.jump_bp->efi_info.efi_memmap_size, 10u * 48);
	ASSERT_EQ(h.jump_bp->e820_entries, 8);
	EXPECT_EQ(h.jump_bp->e820_table[6].addr, 0x200000000u);
	EXPECT_EQ(h.jump_bp->e820_table[7].type, (u32)E820_TYPE_ACPI);
	expect_map_covered(h, h.jump_bp);

	// Two refusals: the second status is final.
	SetUp();
	Firmware g;
	g.map = f.map;
	g.inject["ExitBootServices"] = { 1, EFI_INVALID_PARAMETER };
	// The read fails after the first refusal, so the exit status must be this newer error and not
	// EFI_INVALID_PARAMETER.
	g.inject["GetMemoryMap"] = { 7, EFI_DEVICE_ERROR }; // the retry's re-read
	ASSERT_EQ(run_pe_entry(g), EXITED);
	EXPECT_EQ(g.exit_status, EFI_DEVICE_ERROR);
	EXPECT_NE(g.console.find("exit_boot() failed!"), std::string::npos);
}

TEST_F(StubFlow, FailureAfterExitBootServicesHaltsWithoutFirmware)
{
	// 120 descriptors at sizing (no extension), then the map grows by 10
	// before the final read: 130 distinct entries do not fit.
	f.map.clear();
	// RAM and ACPI reclaim alternate, with holes between the ranges, so nothing merges and each
	// descriptor needs its own entry.
	for (int i = 0; i < 120; i++)
		f.map.push_back({ (u32)(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory),
				  0x1000000ull + (u64)i * 0x8000000, 0x4000 });
	grow_call = "FreePool";
	f.load_options = u"nokaslr";
	ASSERT_EQ(run([](void *p) {
			  Firmware *x = (Firmware *)p;
			  install(*x);
			  // Grow when exit_boot frees its sizing map: FreePool #3
			  // (after the option copy and random_allocate_pages' map).
			  grow_at = 3;
			  grow_by = 10;
			  pe_entry_body(x->image_handle(), x->systab_addr());
		  },
		      &f),
		  HALTED)
		<< f.console;
	EXPECT_TRUE(f.boot_services_gone);
	EXPECT_TRUE(f.interrupts_disabled);
	EXPECT_TRUE(f.calls_after_exit.empty()) << f.calls_after_exit[0];
	// With boot services gone the console is firmware that may no longer be called, so the failure
	// stays silent and the stub halts instead of exiting.
	EXPECT_EQ(f.console.find("exit_boot() failed"), std::string::npos);
}

// The extension is sized from the map before exit: room for the descriptors
// beyond 120, which leaves the final map 8 more than 128 entries' worth.
TEST_F(StubFlow, ExtensionSizedFromTheMapBeforeExit)
{
	// Above 120 descriptors the extension gets one entry for each further one. 200 descriptors
	// reserve 80, which with the table's 128 makes 208: growing by 8 fits and by 9 halts. Likewise
	// 121 reserve a single entry, enough for 129 in the end but not for 136.
	struct Case {
		int descriptors, grow;
		int extensions; // AllocatePool calls beyond those of a 100-descriptor map
		Outcome outcome;
		u32 ext_entries;
	} cases[] = {
		{ 100, 0, 0, JUMPED, 0 },
		{ 120, 0, 0, JUMPED, 0 },
		{ 121, 0, 1, JUMPED, 0 },
		{ 120, 8, 0, JUMPED, 0 },
		{ 200, 8, 1, JUMPED, 80 },
		{ 200, 9, 1, HALTED, 0 },
		{ 121, 15, 1, HALTED, 0 },
		{ 121, 8, 1, JUMPED, 1 },
	};
	// The first case sets the baseline, so it must stay one that needs no extension; the others
	// are counted against it.
	int base = -1;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.descriptors) + " + " + std::to_string(c.grow));
		Firmware g;
		for (int i = 0; i < c.descriptors; i++)
			g.map.push_back({ (u32)(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory),
					  0x1000000ull + (u64)i * 0x8000000, 0x4000 });
		g.load_options = u"nokaslr";
		reset_stub_state();
		grow_call = "FreePool";
		// Static so that the lambda, which captures nothing, can read the value of the current
		// case.
		static int grow;
		grow = c.grow;
		ASSERT_EQ(run([](void *p) {
				  Firmware *x = (Firmware *)p;
				  install(*x);
				  // Grown when exit_boot frees its sizing map (FreePool #3).
				  grow_at = 3;
				  grow_by = grow;
				  pe_entry_body(x->image_handle(), x->systab_addr());
			  },
			      &g),
			  c.outcome)
			<< g.console;
		if (base < 0)
			base = g.calls["AllocatePool"];
		EXPECT_EQ(g.calls["AllocatePool"] - base, c.extensions);
		// A halted boot hands no boot parameters on, so there is nothing more to compare.
		if (c.outcome != JUMPED)
			continue;
		const boot_params *p = g.jump_bp;
		EXPECT_EQ(p->e820_entries, std::min(c.descriptors + c.grow, 128));
		// An extension that was allocated but not needed, as with 121 descriptors and no growth,
		// must not be linked into setup_data.
		if (!c.ext_entries) {
			EXPECT_EQ(p->hdr.setup_data, 0u);
			continue;
		}
		ASSERT_NE(p->hdr.setup_data, 0u);
		const setup_data *ext = (const setup_data *)(uintptr_t)p->hdr.setup_data;
		EXPECT_EQ(ext->len, c.ext_entries * 20);
		expect_map_covered(g, p, (const boot_e820_entry *)ext->data, c.ext_entries);
	}
}

TEST_F(StubFlow, LargeMapGoesIntoExtensionRecord)
{
	f.map.clear();
	for (int i = 0; i < 200; i++)
		f.map.push_back({ (u32)(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory),
				  0x1000000ull + (u64)i * 0x8000000, 0x4000 });
	f.load_options = u"nokaslr";
	ASSERT_EQ(run_pe_entry(f), JUMPED) << f.console;
	boot_params *p = bp();
	EXPECT_EQ(p->e820_entries, 128);
	ASSERT_NE(p->hdr.setup_data, 0u);
	setup_data *ext = (setup_data *)(uintptr_t)p->hdr.setup_data;
	EXPECT_EQ(ext->type, SETUP_TYPE_E820_EXTENSION);
	// 200 descriptors less the 128 in the table leave 72 entries of 20 bytes. The length counts
	// the data alone, without the record's header.
	EXPECT_EQ(ext->len, 72u * 20);
	EXPECT_EQ(ext->next, 0u);
	expect_map_covered(f, p, (const boot_e820_entry *)ext->data, 72);
}

TEST_F(StubFlow, BadSystemTableSignatureExitsSilently)
{
	install(f);
	// One flipped bit in the first byte breaks the signature. It is done after install, so that
	// the tables are not built again before the boot.
	f.systab[0] ^= 1;
	ASSERT_EQ(run_pe_body(f), EXITED);
	EXPECT_EQ(f.exit_status, EFI_INVALID_PARAMETER);
	EXPECT_EQ(f.console, "");
}

TEST_F(StubFlow, HandoverKeepsLoaderFields)
{
	// The loader's page is static so that the lambda without captures can reach it.
	static boot_params page;
	memset(&page, 0, sizeof(page));
	page.secure_boot = 3;
	page.hdr.ramdisk_image = 0x7000000;
	page.hdr.ramdisk_size = 0x1000;
	static char cmdline[] = "nokaslr mem_encrypt=on";
	page.hdr.cmd_line_ptr = (u32)(uintptr_t)cmdline;
	// The command line address is split: the low half goes in the header and the upper half in
	// ext_cmd_line_ptr, so it may lie above 4 GiB.
	page.ext_cmd_line_ptr = (u32)((uintptr_t)cmdline >> 32);
	install(f);
	ASSERT_EQ(run([](void *p) {
			  Firmware *x = (Firmware *)p;
			  efi_stub_entry(x->image_handle(), x->systab_addr(), &page);
		  },
		      &f),
		  JUMPED)
		<< f.console;
	// The stub has to work on the loader's own page and pass that same page on, not a copy.
	EXPECT_EQ(f.jump_bp, &page);
	EXPECT_EQ(page.secure_boot, 3);
	EXPECT_EQ(page.hdr.ramdisk_image, 0x7000000u);
	EXPECT_EQ(page.hdr.ramdisk_size, 0x1000u);
	// This bit comes from mem_encrypt=on, which shows that the loader's command line was parsed.
	EXPECT_EQ(page.hdr.xloadflags & XLF_MEM_ENCRYPTION, XLF_MEM_ENCRYPTION);
	// The loader already supplied the command line, so the loaded image protocol is not asked for.
	EXPECT_EQ(f.calls["HandleProtocol"], 0);
	EXPECT_EQ(current_boot_params, &page);
}

} // namespace
