// The initrd: a loader's LoadFile2 instance first, else every "initrd="
// file concatenated; the table handed on; memory given back on failures.
#include <gtest/gtest.h>
#include <malloc.h>

#include "services_fake.h"

using namespace fake;

namespace {

// Checks where load_initrd() takes an initrd from, how it puts it in memory and how it publishes
// it as a configuration table. A test describes files or LoadFile2 data in s, gives the command
// line through options(), may inject a failing service call in f, and then calls load(). It
// compares the loaded bytes, the console text and what is left of pages, pool and open handles.
// Tests with several cases call SetUp() again for a fresh start, so a case's files and options
// have to be set after it.
const efi_guid_t kInitrdGuid = OSTRI_EFI_INITRD_MEDIA_GUID;

struct Initrd : svc::ServicesTest {
	void SetUp() override
	{
		// Pages of the fake firmware come from the heap: keep them low,
		// like the limits the stub asks for.
		mallopt(M_MMAP_THRESHOLD, 256 << 20);
		ServicesTest::SetUp();
	}
	void options(const std::u16string &o)
	{
		f.load_options = o;
		reinstall();
	}
	u64 image() { return (u64)(uintptr_t)f.loaded_image; }
	// The first limit, just below 2 GiB, is the soft one; the second lets any address pass.
	efi_status_t load(ostri_efi_initrd **t) { return load_initrd(image(), 0x7fffffff, ~0ull, t); }
	std::vector<u8> bytes(const ostri_efi_initrd *t)
	{
		const u8 *p = (const u8 *)(uintptr_t)t->base;
		return std::vector<u8>(p, p + t->size);
	}
	int tables()
	{
		int n = 0;
		// Goes through the recorded installs and counts those with the initrd GUID, so a double
		// publication shows as 2.
		for (auto &t : f.installed)
			n += memcmp(&t.first, &kInitrdGuid, 16) == 0;
		return n;
	}
};

// Without the i >> 12 term the bytes would repeat every 256, and swapped or repeated pages would
// look right. With it, offsets 0 and 4096 differ: seed 1 gives 1 and 2.
std::vector<u8> pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(i * 7 + seed + (i >> 12));
	return v;
}

TEST_F(Initrd, LoaderProvidedInitrdWinsAndIsPublished)
{
	s.lf2 = true;
	s.lf2_data = pattern(10000, 1);
	// This file is there and named on the command line, yet must not be opened, since the loader's
	// initrd takes precedence.
	s.files[u"a.img"] = { pattern(100, 2) };
	options(u"initrd=\\a.img");
	ostri_efi_initrd *t = nullptr;
	ASSERT_EQ(load(&t), EFI_SUCCESS) << f.console;
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(bytes(t), s.lf2_data);
	EXPECT_EQ(tables(), 1);
	// The table that is published is the very one handed back to the caller.
	EXPECT_EQ(f.installed.back().second, (u64)(uintptr_t)t);
	EXPECT_TRUE(s.opened.empty());
	EXPECT_EQ(f.console, "EFI stub: Loaded initrd from OSTRI_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_F(Initrd, LoaderProvidedFailures)
{
	// The probe asks for the size without a buffer, so EFI_BUFFER_TOO_SMALL is its one good
	// answer; even success counts as a load error. Only EFI_NOT_FOUND leads on to the files,
	// wherever it comes from; other errors end the search.
	struct Case {
		const char *what;
		efi_status_t probe, load;
		const char *inject;
		efi_status_t injected, result;
		bool files_tried;
	} cases[] = {
		{ "probe answers success", EFI_SUCCESS, 0, nullptr, 0, EFI_LOAD_ERROR, false },
		{ "probe fails", EFI_DEVICE_ERROR, 0, nullptr, 0, EFI_LOAD_ERROR, false },
		{ "load fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, nullptr, 0, EFI_LOAD_ERROR, false },
		{ "no pages", EFI_BUFFER_TOO_SMALL, 0, "AllocatePages", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false },
		{ "pages not found: files", EFI_BUFFER_TOO_SMALL, 0, "AllocatePages", EFI_NOT_FOUND, EFI_SUCCESS, true },
		{ "handle lookup error", EFI_BUFFER_TOO_SMALL, 0, "LocateDevicePath", EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false },
		{ "table pool", EFI_BUFFER_TOO_SMALL, 0, "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false },
		{ "table install", EFI_BUFFER_TOO_SMALL, 0, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
		  EFI_OUT_OF_RESOURCES, false },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		s.lf2 = true;
		s.lf2_data = pattern(5000, 3);
		s.lf2_probe_status = c.probe;
		s.lf2_load_status = c.load;
		s.files[u"b.img"] = { pattern(10, 4) };
		options(u"initrd=b.img");
		// Only the first call of the service fails, so in the "pages not found" case the file's
		// own allocation, the second, succeeds.
		if (c.inject)
			f.inject[c.inject] = { 1, c.injected };
		ostri_efi_initrd *t = nullptr;
		EXPECT_EQ(load(&t), c.result);
		EXPECT_EQ(!s.opened.empty(), c.files_tried);
		if (c.result != EFI_SUCCESS) {
			EXPECT_EQ(t, nullptr);
			EXPECT_EQ(tables(), 0);
			char msg[80];
			snprintf(msg, sizeof msg, "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n",
				 (unsigned long long)c.result);
			// The table steps fail after the load message.
			std::string before = !c.inject || strncmp(c.inject, "AllocatePool", 12) &&
								     strncmp(c.inject, "InstallConfigurationTable", 25)
						     ? ""
						     : "EFI stub: Loaded initrd from OSTRI_EFI_INITRD_MEDIA_GUID device path\r\n";
			EXPECT_EQ(f.console, before + msg);
		}
		EXPECT_EQ(svc::outstanding_pages(f), c.result == EFI_SUCCESS ? 1u : 0u);
		// A failed AllocatePool is counted as a call but gave nothing to free. On success one
		// block stays allocated: the published table.
		int pool_failed = c.inject && !strcmp(c.inject, "AllocatePool");
		EXPECT_EQ(f.calls["AllocatePool"] - pool_failed, f.calls["FreePool"] + (c.result == EFI_SUCCESS));
	}
}

// A LoadFile2 instance with no data still yields a table, of size 0, unlike an empty file on the
// command line.
TEST_F(Initrd, EmptyLoaderInitrdIsPublishedUnmeasured)
{
	s.lf2 = true;
	ostri_efi_initrd *t = nullptr;
	ASSERT_EQ(load(&t), EFI_SUCCESS);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->size, 0u);
	EXPECT_EQ(tables(), 1);
	EXPECT_EQ(f.console.find("Measured"), std::string::npos);
}

TEST_F(Initrd, FilesConcatenatedInOrder)
{
	// The sizes cover a file that ends inside a page, one of several read pieces with an odd tail,
	// and one of exactly a page.
	auto a = pattern(5000, 1), b = pattern(3 * 1024 * 1024 + 17, 2), c = pattern(4096, 3);
	s.files[u"a.img"] = { a };
	s.files[u"EFI\\boot\\b.img"] = { b };
	s.files[u"c.img"] = { c };
	// The option name is found even inside "xinitrd=". Slashes become backslashes and leading
	// separators are dropped, so all three names match the keys above.
	options(u"root=x initrd=\\a.img xinitrd=/EFI/boot/b.img quiet initrd=//\\c.img");
	ostri_efi_initrd *t = nullptr;
	ASSERT_EQ(load(&t), EFI_SUCCESS) << f.console;
	std::vector<u8> want = a;
	want.insert(want.end(), b.begin(), b.end());
	want.insert(want.end(), c.begin(), c.end());
	EXPECT_EQ(bytes(t), want);
	// The last byte, not just the start, must lie within the soft limit.
	EXPECT_LE(t->base + t->size - 1, 0x7fffffffu);
	EXPECT_EQ(f.console, "EFI stub: Loaded initrd from command line option\r\n");
	EXPECT_EQ(s.open_handles, 0);
	// 1 MiB pieces, and one copy per growth (three growths: two old buffers freed).
	for (u64 r : s.reads)
		EXPECT_LE(r, 0x100000u);
	// The middle file takes three full 1 MiB pieces and one of 17 bytes; the others fit in one
	// read each.
	EXPECT_EQ(s.reads.size(), 1u + 4u + 1u);
	// This counts allocations, not pages: the 3 MiB buffer is one.
	EXPECT_EQ(svc::outstanding_pages(f), 1u);

	// "nochunk": one read per file.
	SetUp();
	s.files[u"EFI\\boot\\b.img"] = { b };
	options(u"initrd=/EFI/boot/b.img");
	stub_nochunk = 1;
	ASSERT_EQ(load(&t), EFI_SUCCESS);
	EXPECT_EQ(bytes(t), b);
	ASSERT_EQ(s.reads.size(), 1u);
	EXPECT_EQ(s.reads[0], b.size());
}

TEST_F(Initrd, ShortReadsAreContinued)
{
	auto a = pattern(5000, 1);
	s.files[u"a.img"] = { a };
	s.read_limit = 1000;
	options(u"initrd=a.img");
	ostri_efi_initrd *t = nullptr;
	ASSERT_EQ(load(&t), EFI_SUCCESS) << f.console;
	EXPECT_EQ(bytes(t), a);
	// At most 1000 bytes come back per read, so 5000 bytes take five.
	EXPECT_EQ(s.reads.size(), 5u);
}

TEST_F(Initrd, SmallFilesShareTheirLastPage)
{
	s.files[u"a"] = { pattern(100, 1) };
	s.files[u"b"] = { pattern(200, 2) };
	options(u"initrd=a initrd=b");
	ostri_efi_initrd *t = nullptr;
	ASSERT_EQ(load(&t), EFI_SUCCESS);
	EXPECT_EQ(t->size, 300u);
	// 100 and 200 bytes fit into the one 4096-byte page that the first file already got.
	EXPECT_EQ(f.calls["AllocatePages"], 1); // the second file fit without growing
}

TEST_F(Initrd, OptionSearchAndPathRules)
{
	// The opened list shows each name as the file system received it. In the last case the empty
	// name cannot be opened, which ends the loading before "a" is reached.
	struct Case {
		std::u16string options;
		std::vector<std::u16string> opened;
	} cases[] = {
		{ u"initrd=a", { u"a" } },
		{ u"x initrd=", {} },                        // nothing behind the name
		{ u"initrd=a\nb initrd=c", { u"a", u"c" } }, // LF ends a path
		{ u"initrd=d/e\\f", { u"d\\e\\f" } },
		{ u"initrd=/\\/a", { u"a" } },
		{ u"initrd=  initrd=a", { u"" } }, // an empty name is opened as it is
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.options.begin(), c.options.end()));
		SetUp();
		s.files[u"a"] = { pattern(10, 1) };
		options(c.options);
		ostri_efi_initrd *t = nullptr;
		// The status differs from case to case and is ignored; only the names count here.
		load(&t);
		EXPECT_EQ(s.opened, c.opened);
	}
}

// The name buffer holds 255 units: a path that fits is opened whole; a
// longer one is refused, even when its first 255 units name a file.
TEST_F(Initrd, PathLengthLimit)
{
	// Each of the 16 directories takes 15 units, 240 in all. The 15 units of "rrrrrrrreal.img"
	// bring the path to exactly 255, so cutting it there would name a different file.
	std::u16string dirs;
	for (int i = 0; i < 16; i++)
		dirs += u"d" + std::u16string(i < 10 ? u"0" : u"1") + char16_t(u'0' + i % 10) + u"_pppppppppp\\";
	const std::u16string example = dirs + u"rrrrrrrreal.img_not_this_one.img";
	struct Case {
		const char *what;
		std::u16string path;
		bool opened;
	} cases[] = {
		{ "255 units", std::u16string(250, u'x') + u".img1", true },
		{ "256 units", std::u16string(250, u'x') + u".img12", false },
		{ "272 units, a file at the first 255", example, false },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		// Puts a file at the cut name as bait. For the path of 255 units both keys are the same,
		// and the next line replaces the bait's contents.
		s.files[c.path.substr(0, 255)] = { pattern(20, 2) };
		s.files[c.path] = { pattern(10, 1) };
		options(u"initrd=\\" + c.path + u" initrd=a");
		s.files[u"a"] = { pattern(30, 3) };
		ostri_efi_initrd *t = nullptr;
		efi_status_t st = load(&t);
		if (c.opened) {
			ASSERT_EQ(st, EFI_SUCCESS) << f.console;
			EXPECT_EQ(s.opened, (std::vector<std::u16string>{ c.path, u"a" }));
			// 10 bytes from the long path and 30 from "a".
			EXPECT_EQ(t->size, 40u);
			continue;
		}
		EXPECT_EQ(st, EFI_INVALID_PARAMETER);
		// The refusal comes before any open, and it also keeps the following "initrd=a" from being
		// loaded.
		EXPECT_TRUE(s.opened.empty());
		EXPECT_EQ(f.console, "EFI stub: ERROR: File path too long (more than 255 characters): " +
					     std::string(c.path.begin(), c.path.begin() + 64) +
					     "...\r\n"
					     "EFI stub: ERROR: Failed to load initrd: 0x8000000000000002\r\n");
		EXPECT_EQ(svc::outstanding_pages(f), 0u);
		EXPECT_EQ(tables(), 0);
	}
	EXPECT_EQ(example.size(), 272u);
}

// Names in messages: control characters escaped; a directory said to be one.
TEST_F(Initrd, NamesInMessages)
{
	// A carriage return does not end a path, so it stays in the name and has to be escaped.
	// Printed raw, the escape sequence in the second case would clear the terminal.
	struct Case {
		std::u16string options;
		bool directory;
		std::string message;
	} cases[] = {
		{ u"initrd=\\a.img\r", false, "EFI stub: ERROR: Failed to open file: a.img\\x0d\r\n" },
		{ u"initrd=b\x1b[2Jc\x7f\x9f", false, "EFI stub: ERROR: Failed to open file: b\\x1b[2Jc\\x7f\\x9f\r\n" },
		{ u"initrd=\\EFI", true, "EFI stub: ERROR: File is a directory: EFI\r\n" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		SetUp();
		s.files[u"EFI"] = { pattern(4096, 1), true };
		options(c.options);
		ostri_efi_initrd *t = nullptr;
		efi_status_t st = load(&t);
		// A directory opens without error and is refused afterwards, so its status differs from
		// that of a missing name.
		EXPECT_EQ(st, c.directory ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND);
		char tail[80];
		snprintf(tail, sizeof tail, "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n", (unsigned long long)st);
		EXPECT_EQ(f.console, c.message + tail);
		EXPECT_TRUE(s.reads.empty());
		EXPECT_EQ(s.open_handles, 0);
	}
}

TEST_F(Initrd, NoInitrdCases)
{
	// "noinitrd", no image, only empty files, no file system: success, no table.
	stub_noinitrd = 1;
	s.lf2 = true;
	ostri_efi_initrd *t = nullptr;
	EXPECT_EQ(load(&t), EFI_SUCCESS);
	// "noinitrd" stops the search before the loader's instance is even looked for.
	EXPECT_EQ(f.calls["LocateDevicePath"], 0);
	stub_noinitrd = 0;

	SetUp();
	EXPECT_EQ(load_initrd(0, 0x7fffffff, ~0ull, &t), EFI_SUCCESS);

	SetUp();
	s.files[u"e"] = { {} };
	options(u"initrd=e");
	EXPECT_EQ(load(&t), EFI_SUCCESS);
	// Success without a table: the caller has to check the pointer, not just the status.
	EXPECT_EQ(t, nullptr);
	// Both start at 1 so that the zeroing on the way out can be seen.
	u64 addr = 1, size = 1;
	// The length is in bytes: seven UTF-16 units make 14.
	EXPECT_EQ(load_cmdline_files(image(), u"initrd=", 14, 0x7fffffff, ~0ull, &addr, &size), EFI_NOT_READY);
	EXPECT_EQ(addr, 0u);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(load_cmdline_files(image(), u"initrd=", 14, 0, ~0ull, nullptr, &size), EFI_INVALID_PARAMETER);

	SetUp();
	s.image_fs = false;
	options(u"initrd=e");
	EXPECT_EQ(load(&t), EFI_SUCCESS);
	// The missing file system is reported on the console but does not fail the load.
	EXPECT_EQ(f.console, "EFI stub: ERROR: Failed to handle fs_proto\r\n");
	EXPECT_EQ(tables(), 0);
}

TEST_F(Initrd, FileFailuresReleaseEverything)
{
	// The number says which call of the service fails. Most fail only once the first file is under
	// way or loaded, so there is something to give back. That file, 2 MiB and 5 bytes long, needs
	// three reads, so the third read fails on its last piece.
	struct Case {
		const char *inject;
		int at;
		const char *message;
	} cases[] = {
		{ "OpenVolume", 1, "EFI stub: ERROR: Failed to open volume\r\n" },
		{ "Open", 2, "EFI stub: ERROR: Failed to open file: missing\r\n" },
		{ "GetInfo", 2, "EFI stub: ERROR: Failed to get file info\r\n" },
		{ "AllocatePages", 2, "EFI stub: ERROR: Failed to allocate memory for files\r\n" },
		{ "Read", 3, "EFI stub: ERROR: Failed to read file\r\n" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.inject);
		SetUp();
		s.files[u"a"] = { pattern(2 * 1024 * 1024 + 5, 1) };
		s.files[u"missing"] = { pattern(9000, 2) };
		options(u"initrd=a initrd=missing");
		f.inject[c.inject] = { c.at, EFI_DEVICE_ERROR };
		ostri_efi_initrd *t = nullptr;
		EXPECT_EQ(load(&t), EFI_DEVICE_ERROR);
		EXPECT_EQ(f.console, std::string(c.message) + "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n");
		EXPECT_EQ(svc::outstanding_pages(f), 0u);
		EXPECT_EQ(s.open_handles, 0);
		EXPECT_EQ(tables(), 0);
	}

	// A read that delivers nothing ends instead of spinning.
	SetUp();
	s.files[u"a"] = { pattern(100, 1) };
	s.zero_read = true;
	options(u"initrd=a");
	ostri_efi_initrd *t = nullptr;
	EXPECT_EQ(load(&t), EFI_LOAD_ERROR);
	// One empty read is enough to give up, although 100 bytes were still expected.
	EXPECT_EQ(s.reads.size(), 1u);
	EXPECT_EQ(svc::outstanding_pages(f), 0u);
}

// Running out of memory under the soft limit leads to a second try with the hard one. Any other
// error, here EFI_NOT_FOUND, is returned after the first try.
TEST_F(Initrd, SoftLimitFirstThenHardLimit)
{
	s.files[u"a"] = { pattern(100, 1) };
	options(u"initrd=a");
	f.inject["AllocatePages"] = { 1, EFI_OUT_OF_RESOURCES };
	ostri_efi_initrd *t = nullptr;
	ASSERT_EQ(load(&t), EFI_SUCCESS);
	EXPECT_EQ(f.calls["AllocatePages"], 2);

	SetUp();
	s.files[u"a"] = { pattern(100, 1) };
	options(u"initrd=a");
	f.inject["AllocatePages"] = { 1, EFI_NOT_FOUND };
	EXPECT_EQ(load(&t), EFI_NOT_FOUND);
	EXPECT_EQ(f.calls["AllocatePages"], 1);
}

TEST_F(Initrd, DevicePathRoute)
{
	s.devpath_text = true;
	s.files[u"\\from_devpath.img"] = { pattern(64, 9) };
	options(u"initrd=PciRoot(0)/Pci(1,0)/HD(1)/\\whatever");
	ostri_efi_initrd *t = nullptr;
	ASSERT_EQ(load(&t), EFI_SUCCESS) << f.console;
	EXPECT_EQ(bytes(t), pattern(64, 9));
	ASSERT_EQ(s.opened.size(), 1u);
	// Here the path comes from the device path node and keeps its leading backslash, which the
	// plain route would strip.
	EXPECT_EQ(s.opened[0], u"\\from_devpath.img");

	// A node that is not a file path.
	SetUp();
	s.devpath_text = true;
	s.node_type = 3;
	s.node_subtype = 1;
	options(u"initrd=x");
	EXPECT_EQ(load(&t), EFI_LOAD_ERROR);
	EXPECT_EQ(f.console, "EFI stub: WARNING: Unexpected device path node type: (3, 1)\r\n"
			     "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
	EXPECT_EQ(leftovers(f), ""); // the converted path given back

	// A file-path node longer than the name buffer is refused, not cut;
	// one of 255 units is opened whole.
	SetUp();
	s.devpath_text = true;
	s.node_path = u"\\" + std::u16string(400, u'n');
	// The file at the first 255 of 401 units would be found if the path were cut.
	s.files[s.node_path.substr(0, 255)] = { pattern(8, 1) };
	options(u"initrd=x");
	EXPECT_EQ(load(&t), EFI_INVALID_PARAMETER);
	EXPECT_TRUE(s.opened.empty());
	EXPECT_EQ(f.console.find("EFI stub: ERROR: File path too long (more than 255 characters): \\nnn"), 0u)
		<< f.console;
	SetUp();
	s.devpath_text = true;
	// One backslash and 254 letters fill the buffer's 255 units exactly.
	s.node_path = u"\\" + std::u16string(254, u'n');
	s.files[s.node_path] = { pattern(8, 1) };
	options(u"initrd=x");
	EXPECT_EQ(load(&t), EFI_SUCCESS);
	EXPECT_EQ(s.opened, std::vector<std::u16string>{ s.node_path });
}

TEST_F(Initrd, RamdiskFieldsFromTheTable)
{
	s.lf2 = true;
	s.lf2_data = pattern(12345, 5);
	// One free region of 0x10000 pages, 256 MiB starting at 16 MiB, has to hold all that this boot
	// allocates.
	f.map = { { EfiConventionalMemory, 0x1000000, 0x10000 } };
	f.load_options = u"nokaslr";
	reinstall();
	ASSERT_EQ(run_pe_body(f), JUMPED)
		<< f.console;
	const boot_params *bp = f.jump_bp;
	ASSERT_EQ(tables(), 1);
	const ostri_efi_initrd *t = nullptr;
	for (auto &x : f.installed)
		if (memcmp(&x.first, &kInitrdGuid, 16) == 0)
			t = (const ostri_efi_initrd *)(uintptr_t)x.second;
	// Address and size are split into a low half in hdr and a high half in the ext field, so they
	// are joined before comparing.
	EXPECT_EQ(bp->hdr.ramdisk_image | (u64)bp->ext_ramdisk_image << 32, t->base);
	EXPECT_EQ(bp->hdr.ramdisk_size | (u64)bp->ext_ramdisk_size << 32, 12345u);

	// An initrd failure ends the boot.
	reset_stub_state();
	// The first firmware has already been through a jump, so the failing boot gets a new one that
	// takes over only the memory map.
	Firmware g;
	g.map = f.map;
	g.load_options = u"nokaslr";
	install(g);
	svc::Services t2;
	t2.lf2 = true;
	// A probe that answers success is a load error, and here it has to carry through to the
	// firmware's Exit.
	t2.lf2_probe_status = EFI_SUCCESS;
	svc::attach(g, t2);
	ASSERT_EQ(run_pe_body(g), EXITED);
	EXPECT_EQ(g.exit_status, EFI_LOAD_ERROR);
	EXPECT_NE(g.console.find("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"
				 "EFI stub: ERROR: efi_stub_entry() failed!\r\n"),
		  std::string::npos)
		<< g.console;
}

} // namespace
