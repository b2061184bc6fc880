// decompress_and_load_kernel and handle_zstd_error on builder payloads (the
// test kernel proper, also in place inside a copy of the real image) and on
// small crafted ELF files.
#include <gtest/gtest.h>

#include <boot/bootparam.h>
#include <boot/extract.h>

#include "boot_fatal_trap.h"
#include "image_files.h"
#include "payload_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <boot_zstd_config.h>

#include <cpuid.h>

// Runs the whole load path, decompressing a payload, checking the ELF headers, moving segments and
// applying relocations, on a real test kernel and on small crafted ones. A test installs a payload
// with its sizes and relocation limit, provides an output buffer, and calls
// decompress_and_load_kernel with an address that decides the relocation delta: 0x1000000 is the
// link address and means none. Decompression failures come back through record_error and
// DECOMPRESS_FAILED, whereas bad ELF data or relocations stop fatally and are caught by
// boot_catch_fatal. Heap bounds, live-block count and g_messages are global, so the fixture resets
// them before each test.
extern "C" const unsigned long boot_zstd_dctx_size;

namespace {

std::vector<std::string> g_messages;
// The callback is a plain function pointer without a context argument, so the messages are
// gathered in a global.
void record_error(const char *m) { g_messages.push_back(m); }

class Extract : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_heap();
		g_messages.clear();
	}
};

// Parsed mkimage layout of the built image.
std::map<std::string, uint64_t> image_layout() { return read_image_layout(std::string(BOOTIMAGE_FILE) + ".layout"); }

void expect_segments_placed(const uint8_t *out, const std::vector<uint8_t> &elf)
{
	// A segment's place in the output is its physical address less the link base: one at 0x1200000
	// belongs at out + 0x200000.
	for (const load_segment &seg : load_segments(elf))
		EXPECT_EQ(memcmp(out + seg.paddr - 0x1000000, elf.data() + seg.offset, seg.filesz), 0)
			<< "segment at file offset 0x" << std::hex << seg.offset;
}

TEST(ZstdBuild, ContextFitsTheWorkspace)
{
	EXPECT_LE(boot_zstd_dctx_size, (unsigned long)BOOT_ZSTD_WORKSPACE_SIZE);
	// Static storage keeps the large workspace off the stack. ZSTD_initStaticDCtx returns null
	// when the workspace is too small or misaligned, so the second expectation confirms the size
	// the first one compares.
	alignas(64) static uint8_t workspace[BOOT_ZSTD_WORKSPACE_SIZE];
	EXPECT_NE(ZSTD_initStaticDCtx(workspace, sizeof workspace), nullptr);
}

// The decoder's BMI2 paths (compiled for BMI1, BMI2 and LZCNT) are taken
// exactly when the processor has all three.
TEST(ZstdBuild, ChoosesBmi2FromCpuid)
{
	alignas(64) static uint8_t workspace[BOOT_ZSTD_WORKSPACE_SIZE];
	ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, sizeof workspace);
	ASSERT_NE(dctx, nullptr);
	boot_zstd_match_cpu(dctx);
	unsigned a, b = 0, c = 0, d;
	// Leaf 7 reports BMI1 in EBX bit 3 and BMI2 in bit 8; LZCNT is bit 5 of ECX in the extended
	// leaf 0x80000001. If a leaf is not available the query returns 0 and the feature counts as
	// absent.
	const bool bmi = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 3)) && (b & (1u << 8));
	const bool lzcnt = __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 5));
	EXPECT_EQ(boot_zstd_dctx_uses_bmi2(dctx) != 0, bmi && lzcnt);
}

// The boot path: the image copied to the end of an init_size buffer, the
// payload decompressed from inside the copy into the buffer's start.
TEST_F(Extract, InPlaceInsideTheRealImageWithItsMargin)
{
	auto lay = image_layout();
	std::ifstream f(BOOTIMAGE_FILE, std::ios::binary);
	std::vector<uint8_t> file(std::istreambuf_iterator<char>(f), {});
	// The image head lies 0x5000 bytes into the file; the header reads and the copy below rely on
	// the file being longer than that.
	ASSERT_GT(file.size(), 0x5000u);
	uint32_t init_size, payload_offset;
	// The image starts with the setup header at its boot_params offsets.
	memcpy(&init_size, &file[BP_OFF(hdr.init_size)], 4);
	memcpy(&payload_offset, &file[BP_OFF(hdr.payload_offset)], 4);
	const uint64_t image = lay.at("image_size_from_head");
	Buffer buf(init_size);
	// Places the copy so that it ends exactly where the buffer ends. The output grows from the
	// start towards the compressed bytes still to be read, so init_size must leave enough margin
	// for the writer never to overtake the reader.
	uint8_t *copy = buf.p + init_size - image;
	memcpy(copy, file.data() + 0x5000, file.size() - 0x5000);
	install_payload(copy + payload_offset, (uint32_t)lay.at("compressed_payload_size"),
			(uint32_t)lay.at("decompressed_payload_size"), lay.at("kernel_relocation_limit"));

	u64 entry = decompress_and_load_kernel(buf.addr(), 0x1000000, record_error);
	// The message argument is evaluated only when the expectation fails, that is when g_messages
	// has an element to show.
	EXPECT_TRUE(g_messages.empty()) << g_messages[0];
	EXPECT_EQ(entry, lay.at("kernel_entry_offset"));
	expect_segments_placed(buf.p, test_kernel_elf());
	EXPECT_EQ(heap_live_blocks, 0);
}

// Relocating changes exactly the fields of the three groups, by +delta,
// -delta and +delta.
TEST_F(Extract, RelocationTouchesOnlyTheTableFields)
{
	const auto &p = test_kernel_payload();
	install_payload(p.compressed.data(), (uint32_t)p.compressed.size(), (uint32_t)p.decompressed.size(),
			p.kernel.relocation_limit);
	const size_t n = p.decompressed.size();
	Buffer a(n), b(n);
	// Loading at the link address gives the reference: segments in place, no field relocated. The
	// second run differs from it only in the delta.
	ASSERT_EQ(decompress_and_load_kernel(a.addr(), 0x1000000, record_error), p.kernel.entry_offset);
	const uint64_t delta = 0x2a400000;
	ASSERT_EQ(decompress_and_load_kernel(b.addr(), 0x1000000 + delta, record_error), p.kernel.entry_offset);
	ASSERT_TRUE(g_messages.empty());

	const uint32_t *t = reinterpret_cast<const uint32_t *>(p.decompressed.data() + p.kernel.elf_size);
	size_t entries = (n - p.kernel.elf_size) / 4;
	// Starts from the reference bytes and applies the table independently; any byte the loader
	// changes beyond the listed fields then breaks the final comparison.
	std::vector<uint8_t> expect(a.p, a.p + n);
	// Entry 0 is the zero in front of group 3, so the walk starts after it in group 3, and each
	// further zero moves to the next lower group.
	int group = 3, seen = 0;
	for (size_t i = 1; i < entries; i++) { // memory order: 0, g3, 0, g2, 0, g1
		if (t[i] == 0) {
			group--;
			continue;
		}
		// Turns a sign-extended link address into an output offset: 0x81000100 becomes
		// 0xffffffff81000100, and adding 0x7f000000 wraps round to 0x100.
		uint64_t off = (uint64_t)(int64_t)(int32_t)t[i] + 0x7f000000;
		seen++;
		if (group == 3) {
			uint64_t v;
			memcpy(&v, &expect[off], 8);
			v += delta;
			memcpy(&expect[off], &v, 8);
		} else {
			uint32_t v;
			memcpy(&v, &expect[off], 4);
			// Group 2 holds inverse relocations, which shrink by the delta as the kernel moves up.
			// Both forms wrap at 32 bits.
			v = group == 2 ? v - (uint32_t)delta : v + (uint32_t)delta;
			memcpy(&expect[off], &v, 4);
		}
	}
	// Two separators must have been passed after the leading zero; any other count means the table
	// was misread.
	EXPECT_EQ(group, 1);
	EXPECT_EQ((size_t)seen, p.kernel.group1 + p.kernel.group2 + p.kernel.group3);
	EXPECT_GT(p.kernel.group1 * p.kernel.group2 * p.kernel.group3, 0u) << "all three groups present";
	EXPECT_EQ(memcmp(expect.data(), b.p, n), 0);
}

// One way to spoil the input. The callback may alter the frame bytes, the recorded output size or
// the compressed size, and message is the text that must follow.
struct ZstdFailure {
	const char *name;
	void (*corrupt)(std::vector<uint8_t> &frame, uint32_t &decompressed, uint32_t &compressed_size);
	const char *message;
};

const ZstdFailure kZstdFailures[] = {
	{ "wrong_magic", [](std::vector<uint8_t> &f, uint32_t &, uint32_t &) { f[0] ^= 0xff; },
	  "Input is not in the ZSTD format (wrong magic bytes)" },
	{ "checksum", [](std::vector<uint8_t> &f, uint32_t &, uint32_t &) { f[f.size() - 5] ^= 0x55; },
	  "ZSTD-compressed data is corrupt" },
	{ "destination_too_small", [](std::vector<uint8_t> &, uint32_t &d, uint32_t &) { d -= 1; },
	  "ZSTD-compressed data is corrupt" },
	{ "truncated", [](std::vector<uint8_t> &, uint32_t &, uint32_t &c) { c = 100; },
	  "ZSTD-compressed data is probably corrupt" },
	// zstd stops short of the recorded size: the tail would be stale bytes.
	{ "short_output", [](std::vector<uint8_t> &, uint32_t &d, uint32_t &) { d += 4096; },
	  "ZSTD-compressed data is corrupt" },
};

class ZstdErrors : public Extract, public ::testing::WithParamInterface<ZstdFailure> {};

TEST_P(ZstdErrors, ReportedThroughTheCallbackWithTheHeapRestored)
{
	const auto &p = test_kernel_payload();
	// Works on a copy, because the test kernel payload is shared by other tests.
	std::vector<uint8_t> frame = p.compressed;
	uint32_t dsize = (uint32_t)p.decompressed.size(), csize = (uint32_t)frame.size();
	GetParam().corrupt(frame, dsize, csize);
	install_payload(frame.data(), csize, dsize, p.kernel.relocation_limit);
	// The slack covers the short_output case, which claims 4096 bytes more than the frame yields.
	Buffer out(p.decompressed.size() + 8192);
	heap_start = (u64)boot_heap_area;
	heap_end = heap_start + BOOT_HEAP_SIZE;
	void *held = boot_heap_alloc(24); // a block that stays live across the call
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(decompress_and_load_kernel(out.addr(), 0x1000000, record_error), DECOMPRESS_FAILED);
	ASSERT_EQ(g_messages.size(), 1u);
	EXPECT_EQ(g_messages[0], GetParam().message);
	// Only the block held by the test is left, so the workspace was released on the failure path
	// too.
	EXPECT_EQ(heap_live_blocks, 1);
}

// Case names become part of the test names, where only letters, digits and underscores are
// allowed.
INSTANTIATE_TEST_SUITE_P(Cases, ZstdErrors, ::testing::ValuesIn(kZstdFailures),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Extract, WorkspaceAllocationFailureLeavesTheHeapAlone)
{
	const auto &p = test_kernel_payload();
	install_payload(p.compressed.data(), (uint32_t)p.compressed.size(), (uint32_t)p.decompressed.size(),
			p.kernel.relocation_limit);
	heap_start = (u64)boot_heap_area;
	// One byte short of success: an allocation has to end below heap_end, not at it.
	heap_end = heap_start + BOOT_ZSTD_WORKSPACE_SIZE; // ending exactly at heap_end fails
	Buffer out(p.decompressed.size());
	EXPECT_EQ(decompress_and_load_kernel(out.addr(), 0x1000000, record_error), DECOMPRESS_FAILED);
	ASSERT_EQ(g_messages.size(), 1u);
	EXPECT_EQ(g_messages[0], "Out of memory while allocating zstd_dctx");
	EXPECT_EQ(heap_live_blocks, 0);
}

// A block that stays live keeps the heap from being reclaimed when the
// workspace is released, so the program headers no longer fit.
TEST_F(Extract, PhdrAllocationFailureIsFatal)
{
	const auto &p = test_kernel_payload();
	install_payload(p.compressed.data(), (uint32_t)p.compressed.size(), (uint32_t)p.decompressed.size(),
			p.kernel.relocation_limit);
	heap_start = (u64)boot_heap_area;
	// Room for the small block and the workspace, with 16 bytes over. Those cannot hold even one
	// 56-byte program header, so the second allocation fails although the workspace has been
	// freed.
	heap_end = heap_start + 8 + BOOT_ZSTD_WORKSPACE_SIZE + 16;
	ASSERT_NE(boot_heap_alloc(8), nullptr);
	Buffer out(p.decompressed.size());
	std::string msg;
	EXPECT_TRUE(boot_catch_fatal([&] { decompress_and_load_kernel(out.addr(), 0x1000000, record_error); }, &msg));
	EXPECT_EQ(msg, "Failed to allocate space for phdrs");
	EXPECT_TRUE(g_messages.empty()) << "not reported through the callback";
}

TEST_F(Extract, SetsUpTheHeapWhenTheCallerDidNot)
{
	const auto &p = test_kernel_payload();
	install_payload(p.compressed.data(), (uint32_t)p.compressed.size(), (uint32_t)p.decompressed.size(),
			p.kernel.relocation_limit);
	Buffer out(p.decompressed.size());
	// No heap bounds are set in this test, so the call has to establish them itself, covering the
	// whole of boot_heap_area.
	EXPECT_EQ(decompress_and_load_kernel(out.addr(), 0x1000000, record_error), p.kernel.entry_offset);
	EXPECT_EQ(heap_start, (u64)boot_heap_area);
	EXPECT_EQ(heap_end, (u64)boot_heap_area + BOOT_HEAP_SIZE);
}

TEST_F(Extract, TrailerIsNotRead)
{
	const auto &p = test_kernel_payload();
	std::vector<uint8_t> c = p.compressed;
	// Garbage in the last four bytes must make no difference, as the decompressed size is handed
	// over separately. Loading at 0x1200000 also makes the relocation table necessary, so the size
	// used to find it is tested too.
	memset(&c[c.size() - 4], 0x5a, 4);
	install_payload(c.data(), (uint32_t)c.size(), (uint32_t)p.decompressed.size(), p.kernel.relocation_limit);
	Buffer out(p.decompressed.size());
	EXPECT_EQ(decompress_and_load_kernel(out.addr(), 0x1200000, record_error), p.kernel.entry_offset);
	EXPECT_TRUE(g_messages.empty());
}

TEST(HandleZstdError, MapsCodesToMessages)
{
	// zstd returns an error as the negated code in a size_t. Only values above (size_t)-120 are
	// errors, so -119 is one while -120 and -121 count as byte counts. Codes without a text of
	// their own get the "probably corrupt" message.
	struct Case {
		size_t result;
		int ret;
		const char *message;
	} cases[] = {
		{ 0, 0, nullptr },
		{ 12345, 0, nullptr },
		{ (size_t)-120, 0, nullptr }, // the largest non-error result
		{ (size_t)-10, -1, "Input is not in the ZSTD format (wrong magic bytes)" },
		{ (size_t)-64, -1, "ZSTD decompressor ran out of memory" },
		{ (size_t)-20, -1, "ZSTD-compressed data is corrupt" },
		{ (size_t)-22, -1, "ZSTD-compressed data is corrupt" },
		{ (size_t)-70, -1, "ZSTD-compressed data is corrupt" },
		{ (size_t)-72, -1, "ZSTD-compressed data is probably corrupt" },
		{ (size_t)-121, 0, nullptr },
		{ (size_t)-119, -1, "ZSTD-compressed data is probably corrupt" },
	};
	for (const auto &c : cases) {
		g_messages.clear();
		EXPECT_EQ(handle_zstd_error(c.result, record_error), c.ret) << c.result;
		if (c.message) {
			ASSERT_EQ(g_messages.size(), 1u);
			EXPECT_EQ(g_messages[0], c.message);
		} else {
			EXPECT_TRUE(g_messages.empty());
		}
	}
}

// Crafted kernels: one segment of `body` bytes behind the headers, then the
// table; fields are addressed by their offset from the output start.
struct Crafted {
	std::vector<uint8_t> data, frame;
	// Keeps the low 32 bits of the link address: offset 0x100 is stored as 0x81000100, which the
	// loader sign-extends again.
	static uint32_t entry(uint64_t offset) { return (uint32_t)(0xffffffff81000000ull + offset); }
};

Crafted crafted(const std::vector<uint32_t> &table, size_t body = 0x2000, uint64_t align = 0x200000)
{
	Crafted c;
	// The single segment covers the 64-byte ELF header, one 56-byte program header and the body,
	// and is loaded at the base. It is already in place, so file offsets equal output offsets and
	// the entry 0x1000040 comes back as 0x40.
	c.data = craft_elf(0x1000040, { { 1, 0, 0x1000000, 64 + 56 + body, align } }, body);
	size_t at = c.data.size();
	// The table must be the last thing in the data, since the loader looks for it at the end of
	// the output.
	c.data.resize(at + table.size() * 4);
	memcpy(&c.data[at], table.data(), table.size() * 4);
	c.frame = zstd_frame(c.data);
	return c;
}

// The highest offset a relocation may name, itself included. It lies inside the default body,
// which ends at 0x2078.
const uint64_t kLimit = 0x1800;

// Loads a kernel whose table has a single entry, in the given group, and returns the fatal message
// or an empty string. The load address 0x1200000 gives a delta of 0x200000.
std::string relocate_crafted(int group, uint64_t offset, std::vector<uint8_t> *out_bytes = nullptr)
{
	Crafted c;
	uint32_t e = Crafted::entry(offset);
	// Each group is preceded by its own zero, so the three zeros stay in every variant and only
	// the place of the entry selects the group.
	std::vector<uint32_t> t = { 0, 0, 0, 0 };
	// memory order: 0, g3, 0, g2, 0, g1
	if (group == 3)
		t = { 0, e, 0, 0 };
	else if (group == 2)
		t = { 0, 0, e, 0 };
	else
		t = { 0, 0, 0, e };
	c = crafted(t);
	install_payload(c.frame.data(), (uint32_t)c.frame.size(), (uint32_t)c.data.size(), kLimit);
	Buffer out(c.data.size() + 16);
	std::string msg;
	bool halted = boot_catch_fatal([&] { decompress_and_load_kernel(out.addr(), 0x1200000, record_error); }, &msg);
	if (out_bytes)
		out_bytes->assign(out.p, out.p + c.data.size());
	return halted ? msg : "";
}

TEST_F(Extract, RelocationBoundsAreInclusive)
{
	const char *msgs[4] = { nullptr, "32-bit relocation outside of kernel!\n",
				"inverse 32-bit relocation outside of kernel!\n", "64-bit relocation outside of kernel!\n" };
	for (int g = 1; g <= 3; g++) {
		std::vector<uint8_t> bytes;
		EXPECT_EQ(relocate_crafted(g, kLimit, &bytes), "") << "group " << g << " at the limit";
		uint32_t before;
		// The temporary lives until the end of this statement, long enough for the copy. Its table
		// differs, but the bytes at the limit belong to the body and are the same.
		memcpy(&before, &crafted({ 0, 0, 0 }).data[kLimit], 4);
		uint32_t after;
		memcpy(&after, &bytes[kLimit], 4);
		// Comparing the low four bytes serves the 64-bit group as well, because a delta of
		// 0x200000 shows there.
		EXPECT_EQ(after - before, g == 2 ? (uint32_t)-0x200000 : 0x200000u) << "group " << g;
		EXPECT_EQ(relocate_crafted(g, kLimit + 1), msgs[g]) << "group " << g << " one past";
		// An offset of -1 yields the entry 0x80ffffff, one byte below the link base, which covers
		// the lower bound.
		EXPECT_EQ(relocate_crafted(g, (uint64_t)-1), msgs[g]) << "group " << g << " below the output";
	}
}

TEST_F(Extract, LinkAddressNeverReadsTheTable)
{
	// Garbage where the table should be: no terminators, all out of range.
	Crafted c = crafted(std::vector<uint32_t>(16, 0x7fffffff));
	install_payload(c.frame.data(), (uint32_t)c.frame.size(), (uint32_t)c.data.size(), kLimit);
	Buffer out(c.data.size());
	std::string msg;
	u64 entry = 0;
	// With a delta of zero there is nothing to relocate; reading any of these entries would end in
	// a fatal stop.
	EXPECT_FALSE(boot_catch_fatal([&] { entry = decompress_and_load_kernel(out.addr(), 0x1000000, record_error); }, &msg)) << msg;
	EXPECT_EQ(entry, 0x40u);
}

TEST_F(Extract, EmptyGroupsChangeNothing)
{
	Crafted c = crafted({ 0, 0, 0 });
	install_payload(c.frame.data(), (uint32_t)c.frame.size(), (uint32_t)c.data.size(), kLimit);
	Buffer out(c.data.size());
	// The delta is 0x2000000 here, so the table is read, but its three zeros enclose no entries
	// and the output equals the input.
	EXPECT_EQ(decompress_and_load_kernel(out.addr(), 0x3000000, record_error), 0x40u);
	EXPECT_EQ(memcmp(out.p, c.data.data(), c.data.size()), 0);
}

// Without a recorded size, the table is found at the end of what zstd wrote.
TEST_F(Extract, UnknownDecompressedSizeUsesZstdsCount)
{
	Crafted c = crafted({ 0, 0, 0, Crafted::entry(0x100) });
	// A recorded size of 0 means unknown. The buffer is larger than the data, so looking for the
	// table at the buffer's end would miss it.
	install_payload(c.frame.data(), (uint32_t)c.frame.size(), 0, kLimit);
	Buffer out(c.data.size() + 0x10000);
	std::string msg;
	EXPECT_FALSE(boot_catch_fatal([&] { decompress_and_load_kernel(out.addr(), 0x1400000, record_error); }, &msg)) << msg;
	uint32_t before, after;
	memcpy(&before, &c.data[0x100], 4);
	memcpy(&after, &out.p[0x100], 4);
	// The field moves by the load address less the link base, 0x1400000 - 0x1000000.
	EXPECT_EQ(after - before, 0x400000u);
}

TEST_F(Extract, ElfChecksAreFatal)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> data;
		const char *message;
	};
	std::vector<Case> cases;
	{
		auto d = craft_elf(0x1000040, { { 1, 0, 0x1000000, 0x100, 0x200000 } }, 0x100);
		d[0] = 0x7e;
		cases.push_back({ "magic", d, "Kernel is not a valid ELF file" });
	}
	// Any of the low 21 bits: a page, 1 MiB alone, 1 MiB above 2 MiB.
	for (uint64_t align : { 0x201000ull, 0x100000ull, 0x300000ull })
		cases.push_back({ "align", craft_elf(0x1000040, { { 1, 0, 0x1000000, 0x100, align } }, 0x100),
				  "Alignment of LOAD segment isn't multiple of 2MB" });
	for (auto &c : cases) {
		// Twelve zero bytes are three empty relocation groups, which completes the payload without
		// adding relocations.
		c.data.insert(c.data.end(), 12, 0);
		auto frame = zstd_frame(c.data);
		install_payload(frame.data(), (uint32_t)frame.size(), (uint32_t)c.data.size(), kLimit);
		Buffer out(c.data.size());
		// The previous case ended in a fatal stop partway through loading, so the heap is put back
		// before the next one.
		reset_heap();
		std::string msg;
		EXPECT_TRUE(boot_catch_fatal([&] { decompress_and_load_kernel(out.addr(), 0x1000000, record_error); }, &msg)) << c.name;
		EXPECT_EQ(msg, c.message) << c.name;
		EXPECT_TRUE(g_messages.empty()) << "ELF checks do not use the callback";
	}
}

TEST_F(Extract, PhdrsReadWithFixedStrideAndNoneWhenPhnumZero)
{
	// Two segments, e_phentsize claims 64: the 56-byte stride still applies.
	// The second segment's bytes move from file offset 0x4000 to 0x2000.
	auto d = craft_elf(0x1000080, { { 1, 0, 0x1000000, 0x1000, 0x200000 }, { 1, 0x4000, 0x1002000, 0x800, 0x200000 } },
			   0x5000, 64);
	d.insert(d.end(), 12, 0);
	auto frame = zstd_frame(d);
	install_payload(frame.data(), (uint32_t)frame.size(), (uint32_t)d.size(), kLimit);
	Buffer out(d.size());
	// The returned entry is an offset from the link base: 0x1000080 gives 0x80.
	EXPECT_EQ(decompress_and_load_kernel(out.addr(), 0x1000000, record_error), 0x80u);
	EXPECT_EQ(memcmp(out.p + 0x2000, d.data() + 0x4000, 0x800), 0);

	// With no program headers nothing is moved, yet the entry offset is still returned from the
	// ELF header.
	auto z = craft_elf(0x1000123, {}, 0x100);
	z.insert(z.end(), 12, 0);
	auto zf = zstd_frame(z);
	install_payload(zf.data(), (uint32_t)zf.size(), (uint32_t)z.size(), kLimit);
	Buffer out2(z.size());
	reset_heap();
	EXPECT_EQ(decompress_and_load_kernel(out2.addr(), 0x1000000, record_error), 0x123u);
	EXPECT_EQ(memcmp(out2.p, z.data(), z.size()), 0) << "nothing moved";
	EXPECT_EQ(heap_live_blocks, 0);
}

// Segment moves behave as memmove in program-header order whatever the
// distance and overlap: a segment already in place, forward moves closer
// than one word, odd lengths, a move that overlaps its source from above
// (outside the builder's contract, still exact), and a move clear of it.
struct SegmentCase {
	const char *name;
	std::vector<Phdr> phdrs;
};
// clang-format off
const SegmentCase kSegmentCases[] = {
	{"in place", {{1, 0x1000, 0x1001000, 0x2345, 0x200000}}},
	{"down by 1", {{1, 0x1001, 0x1001000, 0x2345, 0x200000}}},
	{"down by 7", {{1, 0x1007, 0x1001000, 0x1fff, 0x200000}}},
	{"down by 9", {{1, 0x1009, 0x1001000, 0x2001, 0x200000}}},
	{"down by a page", {{1, 0x2000, 0x1001000, 0x3003, 0x200000}}},
	{"up by 3", {{1, 0x1000, 0x1001003, 0x2345, 0x200000}}},
	{"clear of its source", {{1, 0x4000, 0x1000400, 0x101, 0x200000}}},
	{"one word and less", {{1, 0x1008, 0x1001000, 8, 0x200000}, {1, 0x1105, 0x1001100, 5, 0x200000},
			       {1, 0x1200, 0x1001200, 0, 0x200000}}},
	{"consecutive, one shift", {{1, 0x2000, 0x1000000, 0x1234, 0x200000}, {1, 0x4000, 0x1002000, 0x1003, 0x200000},
				    {1, 0x6000, 0x1004000, 0x777, 0x200000}}},
};
// clang-format on

void PrintTo(const SegmentCase &c, std::ostream *os) { *os << c.name; }

// Pairs the fixture's clean heap and message list with one SegmentCase for each run.
class SegmentMoves : public Extract, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(SegmentMoves, MatchMemmoveInOrder)
{
	const SegmentCase &c = GetParam();
	auto d = craft_elf(0x1000000, c.phdrs, 0x8000);
	d.insert(d.end(), 12, 0);
	auto frame = zstd_frame(d);
	install_payload(frame.data(), (uint32_t)frame.size(), (uint32_t)d.size(), kLimit);
	std::vector<uint8_t> want = d;
	// Builds the expected image by the same rule, one segment after another on a single buffer.
	// Order matters, because an earlier move can overwrite bytes that a later one reads.
	for (const Phdr &ph : c.phdrs)
		memmove(&want[ph.paddr - 0x1000000], &want[ph.offset], ph.filesz);
	Buffer out(d.size());
	EXPECT_EQ(decompress_and_load_kernel(out.addr(), 0x1000000, record_error), 0u);
	EXPECT_EQ(memcmp(out.p, want.data(), d.size()), 0);
	EXPECT_TRUE(g_messages.empty());
}
INSTANTIATE_TEST_SUITE_P(Cases, SegmentMoves, ::testing::ValuesIn(kSegmentCases),
			 [](const auto &info) {
				 std::string n = info.param.name;
				 // Spaces and commas are not allowed in test names, so "down by 1" is registered
				 // as "down_by_1". The results must still differ from one another.
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

} // namespace
