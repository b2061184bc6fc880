// Structural check of a built image: the fixed offsets, the PE32+ headers
// and section table, the setup header fields that locate things, the
// .compat and kernel_info records, and the payload frame's parameters.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <elf.h>

#include "image_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boot/image_header.h>

namespace {

// File offsets of the header fields.
#define PE(f) IMAGE_PE_OFFSET(f)
#define HDR(f) IMAGE_HDR_OFFSET(f)
constexpr uint64_t kHead = IMAGE_HEAD_OFFSET;

// Filled from the command line in main before any test runs and only read afterwards. The three
// signing tool paths may be empty, which ToolsReadItAsAnEfiApplication reports as a failure.
std::string g_image, g_layout, g_stage_elf, g_objdump, g_sbsign, g_sbverify, g_openssl, g_tmp;

// A file that cannot be opened gives an empty vector and no error, so callers find out through
// their size checks.
std::vector<uint8_t> read_all(const std::string &p)
{
	std::ifstream f(p, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs cmd through the shell with stderr merged into the returned text, so a failing tool's
// message can be shown in the assertion. rc receives the wait status from pclose, not the bare
// exit code; 0 still means success.
std::string run(const std::string &cmd, int *rc = nullptr)
{
	std::string out;
	FILE *p = popen((cmd + " 2>&1").c_str(), "r");
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int r = pclose(p);
	if (rc)
		*rc = r;
	return out;
}

// A symbol's value in the linked boot stage (the linker's figure, not the
// builder's); 0 when absent.
uint64_t stage_symbol(const std::string &name)
{
	std::vector<uint8_t> f = read_all(g_stage_elf);
	if (f.size() < sizeof(Elf64_Ehdr) || memcmp(f.data(), ELFMAG, SELFMAG) != 0)
		return 0;
	Elf64_Ehdr eh;
	memcpy(&eh, f.data(), sizeof eh);
	// The table is copied below as an array of Elf64_Shdr, so the entry size must match exactly
	// and the whole table must lie inside the file.
	if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr) > f.size())
		return 0;
	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	memcpy(sh.data(), f.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
	for (const auto &s : sh) {
		// For a symbol table, sh_link is the index of the section holding its names, so it is
		// checked before it is used to index sh.
		if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_offset + s.sh_size > f.size())
			continue;
		const Elf64_Shdr &str = sh[s.sh_link];
		if (str.sh_offset + str.sh_size > f.size())
			continue;
		for (uint64_t o = s.sh_offset; o + sizeof(Elf64_Sym) <= s.sh_offset + s.sh_size; o += sizeof(Elf64_Sym)) {
			Elf64_Sym sym;
			memcpy(&sym, f.data() + o, sizeof sym);
			if (sym.st_name >= str.sh_size)
				continue;
			const char *n = reinterpret_cast<const char *>(f.data() + str.sh_offset + sym.st_name);
			// strnlen stopping short of the limit proves that the name is terminated inside the
			// string table; only then may it be compared as a C string.
			if (strnlen(n, str.sh_size - sym.st_name) < str.sh_size - sym.st_name && name == n)
				return sym.st_value;
		}
	}
	// An absent symbol and one whose value is 0 look the same, so callers treat 0 as missing.
	return 0;
}

// Every offset from the protected-mode start at which a complete zstd frame
// followed by its four-byte trailer lies inside the file.
std::vector<uint64_t> zstd_frames(const std::vector<uint8_t> &img)
{
	std::vector<uint64_t> found;
	static const uint8_t magic[4] = { 0x28, 0xb5, 0x2f, 0xfd };
	for (uint64_t o = kHead; o + 4 <= img.size(); o++) {
		if (memcmp(img.data() + o, magic, 4) != 0)
			continue;
		// The four magic bytes can also occur by chance. This call walks the block headers from
		// here to the end of the frame without decompressing, and returns an error when they don't
		// form a complete frame.
		size_t n = ZSTD_findFrameCompressedSize(img.data() + o, img.size() - o);
		if (!ZSTD_isError(n) && o + n + 4 <= img.size())
			found.push_back(o - kHead);
	}
	return found;
}

// Fixture whose image and layout are static: they are loaded once for the suite and shared by its
// tests, which must not modify them.
class Image : public ::testing::Test {
protected:
	static std::vector<uint8_t> img;
	static std::map<std::string, uint64_t> layout;
	static void SetUpTestSuite()
	{
		img = read_all(g_image);
		layout = read_image_layout(g_layout);
	}
	// Copies the value out because header offsets need not be aligned for T. A read past the end
	// records a failure and yields zero, so the test goes on without touching memory outside img.
	template <typename T> T at(uint64_t off) const
	{
		T v{};
		EXPECT_LE(off + sizeof(T), img.size());
		if (off + sizeof(T) <= img.size())
			memcpy(&v, img.data() + off, sizeof v);
		return v;
	}
	// Looks up a figure from the layout file; a missing key fails the test by name and yields 0.
	uint64_t L(const char *k) const
	{
		EXPECT_TRUE(layout.count(k)) << k;
		return layout.count(k) ? layout.at(k) : 0;
	}
	// image_end - _head as linked.
	static uint64_t image_size()
	{
		// Stage symbols count from the start of the protected-mode part, so kHead plus a symbol's
		// value is a file offset, and image_end's value is itself the size. A missing symbol
		// records a failure and returns 0.
		uint64_t v = stage_symbol("image_end");
		EXPECT_NE(v, 0u) << "image_end not in " << g_stage_elf;
		return v;
	}
};
std::vector<uint8_t> Image::img;
std::map<std::string, uint64_t> Image::layout;

TEST_F(Image, MzAndPeHeaders)
{
	// Must stop the test on failure: the checks below index img directly, without the bounds check
	// in at().
	ASSERT_GT(img.size(), 0x5200u);
	EXPECT_EQ(at<uint16_t>(PE(mz.magic)), 0x5a4d);
	for (unsigned i = PE(mz._zero); i < PE(mz.image_marker); i++)
		EXPECT_EQ(img[i], 0) << i;
	EXPECT_EQ(at<uint32_t>(PE(mz.image_marker)), 0x818223cdu);
	EXPECT_EQ(at<uint32_t>(PE(mz.pe_header_offset)), 0x40u);
	EXPECT_EQ(at<uint32_t>(PE(pe_signature)), 0x00004550u);
	EXPECT_EQ(at<uint16_t>(PE(coff.machine)), 0x8664);
	EXPECT_EQ(at<uint16_t>(PE(coff.number_of_sections)), 4);
	EXPECT_EQ(at<uint32_t>(PE(coff.pointer_to_symbol_table)), 0u);
	EXPECT_EQ(at<uint32_t>(PE(coff.number_of_symbols)), 1u);
	EXPECT_EQ(at<uint32_t>(PE(coff.time_date_stamp)), 0u);
	// 0xa0 is 160 bytes: the 112 fixed bytes of a PE32+ optional header plus six data directories
	// of 8 bytes, matching number_of_rva_and_sizes below.
	EXPECT_EQ(at<uint16_t>(PE(coff.size_of_optional_header)), 0xa0);
	EXPECT_EQ(at<uint16_t>(PE(coff.characteristics)), 0x206);
	EXPECT_EQ(at<uint16_t>(PE(opt.magic)), 0x20b);
	EXPECT_EQ(img[PE(opt.major_linker_version)], 2);
	EXPECT_EQ(img[PE(opt.minor_linker_version)], 20);
	EXPECT_EQ(at<uint32_t>(PE(opt.size_of_uninitialized_data)), 0u);
	EXPECT_EQ(at<uint32_t>(PE(opt.base_of_code)), 0x5000u);
	EXPECT_EQ(at<uint64_t>(PE(opt.image_base)), 0u);
	EXPECT_EQ(at<uint32_t>(PE(opt.section_alignment)), 0x1000u);
	EXPECT_EQ(at<uint32_t>(PE(opt.file_alignment)), 0x200u);
	EXPECT_EQ(at<uint32_t>(PE(opt.major_os_version)), 0u); // with the minor: 0.0
	EXPECT_EQ(at<uint16_t>(PE(opt.major_image_version)), 3);
	EXPECT_EQ(at<uint16_t>(PE(opt.minor_image_version)), 0);
	EXPECT_EQ(at<uint32_t>(PE(opt.major_subsystem_version)), 0u); // with the minor: 0.0
	EXPECT_EQ(at<uint32_t>(PE(opt.checksum)), 0u);
	for (unsigned i = PE(opt.size_of_stack_reserve); i < PE(opt.number_of_rva_and_sizes); i++)
		EXPECT_EQ(img[i], 0) << "stack and heap sizes, LoaderFlags: byte " << i;
	EXPECT_EQ(at<uint32_t>(PE(opt.size_of_image)), kHead + image_size());
	EXPECT_EQ(at<uint32_t>(PE(opt.size_of_headers)), 0x1000u);
	EXPECT_EQ(at<uint16_t>(PE(opt.subsystem)), 10);
	EXPECT_EQ(at<uint16_t>(PE(opt.dll_characteristics)), 0x100);
	EXPECT_EQ(at<uint32_t>(PE(opt.number_of_rva_and_sizes)), 6u);
	// Each directory is a 32-bit address and a 32-bit size; reading both as one 64-bit value
	// requires both to be zero.
	for (unsigned d = 0; d < 6; d++)
		EXPECT_EQ(at<uint64_t>(PE(opt.data_directory) + 8 * d), 0u) << "data directory " << d;
	// The gap between the PE headers and the setup header must hold nothing but 0xff filler, so
	// headers that grow or stray data show up here.
	for (unsigned i = sizeof(image_pe_headers); i < HDR(setup_sects); i++)
		EXPECT_EQ(img[i], 0xff) << i;
}

TEST_F(Image, SectionTableCoversTheImage)
{
	// Mirrors the on-disk section header in field order. The assertion below compares only the
	// sizes, 8 + 24 + 4 + 4 = 40 bytes, so the order has to be kept by hand.
	struct Sec {
		char name[8];
		uint32_t vsize, va, rawsize, rawptr, r1, r2;
		uint16_t n1, n2;
		uint32_t ch;
	};
	static_assert(sizeof(Sec) == sizeof(pe_section_header));
	Sec s[4];
	memcpy(s, img.data() + PE(sections), sizeof s);
	const char *names[4] = { ".setup", ".compat", ".text", ".data" };
	const uint32_t chars[4] = { 0x42000040, 0x42000040, 0x60000020, 0xc0000040 };
	for (int i = 0; i < 4; i++) {
		// A name that fills all 8 bytes has no terminator in the file; building a std::string of
		// length 8 supplies one.
		EXPECT_STREQ(std::string(s[i].name, 8).c_str(), names[i]);
		EXPECT_EQ(s[i].ch, chars[i]) << names[i];
		EXPECT_EQ(s[i].va, s[i].rawptr) << "RVA equals file offset in " << names[i];
		EXPECT_EQ(s[i].va % 0x1000, 0u);
		EXPECT_EQ(s[i].rawsize % 0x200, 0u);
		// Widened to 64 bits so that a huge raw size cannot wrap around and pass.
		EXPECT_LE((uint64_t)s[i].rawptr + s[i].rawsize, img.size());
	}
	EXPECT_EQ(s[0].va, 0x1000u);
	EXPECT_EQ(s[1].va, 0x4000u);
	EXPECT_EQ(s[2].va, 0x5000u);
	EXPECT_EQ(s[2].va + s[2].vsize, s[3].va) << ".text runs up to .data";
	// The raw size ends with the file while the virtual size runs to image_end. Memory past the
	// raw data is what a PE loader fills with zeros.
	EXPECT_EQ((uint64_t)s[3].rawptr + s[3].rawsize, img.size()) << ".data ends the file";
	EXPECT_EQ((uint64_t)s[3].va + s[3].vsize, kHead + image_size());
	EXPECT_EQ(at<uint32_t>(PE(opt.size_of_code)), s[2].vsize);
	EXPECT_EQ(at<uint32_t>(PE(opt.size_of_initialized_data)), s[3].vsize);
	uint32_t entry = at<uint32_t>(PE(opt.address_of_entry_point));
	EXPECT_GE(entry, s[2].va);
	EXPECT_LT(entry, s[2].va + s[2].vsize);
}

TEST_F(Image, SetupHeaderFields)
{
	// The boot protocol adds the boot sector to this count, so the protected-mode part starts at
	// (39 + 1) * 512 = 0x5000, the same as base_of_code.
	EXPECT_EQ(img[HDR(setup_sects)], 39);
	EXPECT_EQ(at<uint16_t>(HDR(boot_flag)), 0xaa55);
	EXPECT_EQ(img[HDR(jump)], 0xeb);
	// A short jump counts its signed displacement from the byte after the instruction, which is
	// where the header field starts: 0x202 + 0x6a = 0x26c.
	EXPECT_EQ(HDR(header) + (int8_t)img[HDR(jump) + 1], 0x26c) << "jump leads to the real-mode entry";
	EXPECT_EQ(at<uint32_t>(HDR(header)), 0x53726448u);
	EXPECT_EQ(at<uint16_t>(HDR(version)), 0x020f);
	// The remaining fixed fields of the image's header.
	// clang-format off
#define FIELD(f, v) { HDR(f), sizeof(setup_header::f), v }
	struct Field { unsigned off, width; uint64_t value; } fixed[] = {
		FIELD(root_flags, 1),       FIELD(ram_size, 0),          FIELD(vid_mode, 0xffff),
		FIELD(root_dev, 0),         FIELD(realmode_swtch, 0),    FIELD(start_sys_seg, 0x1000),
		FIELD(type_of_loader, 0),   FIELD(loadflags, 0x01),      FIELD(setup_move_size, 0x8000),
		FIELD(ramdisk_image, 0),    FIELD(ramdisk_size, 0),      FIELD(bootsect_kludge, 0),
		FIELD(ext_loader_ver, 0),   FIELD(ext_loader_type, 0),   FIELD(cmd_line_ptr, 0),
		FIELD(initrd_addr_max, 0x7fffffff), FIELD(hardware_subarch, 0), FIELD(hardware_subarch_data, 0),
		FIELD(setup_data, 0),
	};
	// clang-format on
#undef FIELD
	for (const auto &f : fixed) {
		// Cleared first because only the field's own width is copied into the low bytes; on this
		// little-endian machine the rest must be zero for the comparison to hold.
		uint64_t v = 0;
		memcpy(&v, img.data() + f.off, f.width);
		EXPECT_EQ(v, f.value) << "header field at " << std::hex << f.off;
	}
	EXPECT_EQ(at<uint32_t>(HDR(code32_start)), 0x100000u);
	EXPECT_EQ(at<uint32_t>(HDR(kernel_alignment)), 0x200000u);
	EXPECT_EQ(img[HDR(relocatable_kernel)], 1);
	// An exponent: 2^21 = 0x200000, the same as kernel_alignment above.
	EXPECT_EQ(img[HDR(min_alignment)], 21);
	EXPECT_EQ(at<uint16_t>(HDR(xloadflags)), 0x7f);
	EXPECT_EQ(at<uint32_t>(HDR(cmdline_size)), 0x7ffu);
	EXPECT_EQ(at<uint64_t>(HDR(pref_address)), 0x1000000u);
	// Counted in 16-byte units, rounded up: 33 bytes give (33 + 15) / 16 = 3.
	EXPECT_EQ(at<uint32_t>(HDR(syssize)), (img.size() - kHead + 15) / 16);
	// The payload fields name the one zstd frame in the file, trailer
	// included; init_size is checked against the decompressed kernel below.
	std::vector<uint64_t> frames = zstd_frames(img);
	ASSERT_EQ(frames.size(), 1u) << "zstd frames in the protected-mode part";
	EXPECT_EQ(at<uint32_t>(HDR(payload_offset)), frames[0]);
	size_t frame = ZSTD_findFrameCompressedSize(img.data() + kHead + frames[0], img.size() - kHead - frames[0]);
	EXPECT_EQ(at<uint32_t>(HDR(payload_length)), frame + 4);
	EXPECT_EQ(at<uint32_t>(HDR(init_size)) % 0x1000, 0u);
	EXPECT_GE(at<uint32_t>(HDR(init_size)), image_size());
	// The 64-bit handover entry lies 0x200 bytes after the offset stored in the header, so that
	// address is the one to check.
	EXPECT_LT(at<uint32_t>(HDR(handover_offset)) + kHead + 0x200, img.size()) << "handover entries inside the file";
	// Version text inside the setup area.
	uint64_t v = at<uint16_t>(HDR(kernel_version)) + 0x200;
	// The header stores the text's offset less 0x200. Staying below kHead also keeps kHead - v
	// from wrapping in the search for the terminator.
	ASSERT_LT(v, kHead);
	EXPECT_NE(memchr(img.data() + v, 0, kHead - v), nullptr);
	EXPECT_GT(strlen(reinterpret_cast<const char *>(img.data() + v)), 10u);
}

TEST_F(Image, CompatAndKernelInfo)
{
	EXPECT_EQ(img[IMAGE_COMPAT_FIELD_OFFSET(type)], 1);
	EXPECT_EQ(img[IMAGE_COMPAT_FIELD_OFFSET(size)], 8);
	EXPECT_EQ(at<uint16_t>(IMAGE_COMPAT_FIELD_OFFSET(machine)), 0x014c);
	uint32_t e32 = at<uint32_t>(IMAGE_COMPAT_FIELD_OFFSET(entry_point));
	// Comparing this address with file offsets works because the section table makes the two
	// equal.
	EXPECT_GE(e32, kHead);
	EXPECT_LT(e32, img.size());
	// A zero byte right after the single record ends the list.
	EXPECT_EQ(img[IMAGE_COMPAT_OFFSET + sizeof(image_compat_entry)], 0);
	uint64_t ki = kHead + at<uint32_t>(HDR(kernel_info_offset));
	EXPECT_EQ(memcmp(img.data() + ki, "KmRs", 4), 0);
	EXPECT_EQ(at<uint32_t>(ki + 4), 16u);
	// The total size equals the fixed size of four 32-bit fields, so no variable-length data
	// follows the record.
	EXPECT_EQ(at<uint32_t>(ki + 8), 16u);
	EXPECT_EQ(at<uint32_t>(ki + 12), 0x80000009u);
}

TEST_F(Image, PayloadFrameAndInPlaceMargin)
{
	const uint64_t po = kHead + at<uint32_t>(HDR(payload_offset)), plen = at<uint32_t>(HDR(payload_length));
	ASSERT_LE(po + plen, img.size());
	const uint8_t *p = img.data() + po;
	EXPECT_EQ(at<uint32_t>(po), 0xfd2fb528u) << "zstd magic";
	ZSTD_frameHeader fh;
	// Zero means the header was decoded completely; a positive result would mean that more input
	// is needed.
	ASSERT_EQ(ZSTD_getFrameHeader(&fh, p, plen), 0u);
	// The frame does not state its content size, so the four-byte trailer read below is the only
	// record of how large the output buffer must be.
	EXPECT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
	EXPECT_TRUE(fh.checksumFlag);
	EXPECT_EQ(fh.windowSize, 1ull << 27);
	size_t frame = ZSTD_findFrameCompressedSize(p, plen);
	ASSERT_FALSE(ZSTD_isError(frame));
	EXPECT_EQ(frame + 4, plen) << "one frame, then the trailer";
	uint32_t trailer;
	memcpy(&trailer, p + frame, 4);

	// A buffer of the trailer's size takes exactly the frame's content.
	std::vector<uint8_t> out(trailer);
	size_t n = ZSTD_decompress(out.data(), out.size(), p, frame);
	ASSERT_EQ(n, trailer);
	ASSERT_GE(out.size(), sizeof(Elf64_Ehdr));
	EXPECT_EQ(memcmp(out.data(), "\x7f"
				     "ELF",
			 4),
		  0);
	Elf64_Ehdr eh;
	memcpy(&eh, out.data(), sizeof eh);
	// The ELF file ends with its section headers; the table follows.
	const uint64_t elf_size = eh.e_shoff + (uint64_t)eh.e_shnum * eh.e_shentsize;
	ASSERT_LE(elf_size, out.size());
	ASSERT_EQ((out.size() - elf_size) % 4, 0u);
	// The kernel's memory image from its first loadable byte at 16 MiB.
	uint64_t footprint = 0, text_end = 0;
	// Keeps the program header loop inside the decompressed data.
	ASSERT_LE(eh.e_phoff + (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr), out.size());
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		memcpy(&ph, out.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
		if (ph.p_type != PT_LOAD)
			continue;
		// Uses the memory size, not the file size, so zero-initialised data counts. A segment at
		// 0x1200000 with 0x5000 bytes in memory ends at 0x205000.
		footprint = std::max<uint64_t>(footprint, ph.p_paddr - 0x1000000 + ph.p_memsz);
		if (ph.p_flags & PF_X)
			text_end = std::max<uint64_t>(text_end, ph.p_paddr - 0x1000000 + ph.p_memsz);
	}
	// The code the stub protects, to the end of its last page and no further.
	const uint64_t text_const = stage_symbol("kernel_text_span");
	ASSERT_NE(text_const, 0u) << "kernel_text_span not in " << g_stage_elf;
	// Together the two bounds accept only the page end at or just after text_end: for 0x1234, the
	// value 0x2000 passes and 0x3000 does not.
	EXPECT_GE(at<uint64_t>(kHead + text_const), text_end);
	EXPECT_LT(at<uint64_t>(kHead + text_const), text_end + 0x1000);
	EXPECT_GE((uint64_t)at<uint32_t>(HDR(init_size)), footprint);
	// The boot stage's own figure, by which the UEFI stub allocates.
	const uint64_t footprint_const = stage_symbol("kernel_image_footprint");
	ASSERT_NE(footprint_const, 0u) << "kernel_image_footprint not in " << g_stage_elf;
	EXPECT_GE(at<uint64_t>(kHead + footprint_const), footprint);
	// The constant built into the image and the figure in the layout file must be the same number,
	// since each has its own readers.
	EXPECT_EQ(at<uint64_t>(kHead + footprint_const), L("kernel_image_footprint"));
	// The table: three groups read from the end, each ended by 0.
	const uint32_t *t = reinterpret_cast<const uint32_t *>(out.data() + elf_size);
	size_t entries = (out.size() - elf_size) / 4, zeros = 0;
	for (size_t i = 0; i < entries; i++)
		zeros += t[i] == 0;
	EXPECT_EQ(zeros, 3u);
	// Reading goes from the end towards the start, so the last group's terminator is the very
	// first entry.
	EXPECT_EQ(t[0], 0u);

	// In place: the relocated copy's frame must end at least zstd's margin
	// beyond the end of the decompressed data: the margin of this frame and
	// the documented bound for any frame of this content size.
	uint64_t init = at<uint32_t>(HDR(init_size)), image = image_size();
	// The subtraction below is unsigned and would wrap if the image were larger than init_size.
	ASSERT_GE(init, image);
	// The image is moved so that its end meets the end of the init_size buffer. With init
	// 0x1000000, image 0x400000, payload at 0x1000 and a frame of 0x300000 bytes, the frame ends
	// at 0xc00000 + 0x1000 + 0x300000 = 0xf01000. With too small a margin, output would overwrite
	// input not yet read.
	uint64_t frame_end = init - image + (po - kHead) + frame;
	size_t margin = ZSTD_decompressionMargin(p, frame);
	ASSERT_FALSE(ZSTD_isError(margin));
	EXPECT_GE(frame_end, (uint64_t)trailer + margin);
	EXPECT_GE(frame_end, (uint64_t)trailer + ZSTD_DECOMPRESSION_MARGIN(trailer, ZSTD_BLOCKSIZE_MAX));
}

// Everything the file carries besides the payload (setup and PE headers,
// entries, boot stage, zstd, alignment) stays within its budget of 246,900
// bytes; the README's "Extraction speed" section itemises it.
TEST_F(Image, OverheadWithinBudget)
{
	const uint64_t plen = at<uint32_t>(0x24c);
	// Keeps the subtraction below from wrapping. Padding counts as overhead too, because
	// everything but the payload is measured.
	ASSERT_LE(plen, img.size());
	EXPECT_LE(img.size() - plen, 246900u) << "file " << img.size() << " bytes, payload " << plen;
}

// The builder's .layout file (read by the placement scenarios) describes
// this image.
TEST_F(Image, LayoutFileAgreesWithTheImage)
{
	EXPECT_EQ(L("payload_offset"), at<uint32_t>(HDR(payload_offset)));
	EXPECT_EQ(L("compressed_payload_size"), at<uint32_t>(HDR(payload_length)));
	EXPECT_EQ(L("init_size"), at<uint32_t>(HDR(init_size)));
	// Compared with the linker's symbol, not with a header field, so the layout file is checked
	// against a second source.
	EXPECT_EQ(L("image_size_from_head"), image_size());
}

TEST_F(Image, ToolsReadItAsAnEfiApplication)
{
	std::string out = run(g_objdump + " -p " + g_image);
	EXPECT_NE(out.find("pei-x86-64"), std::string::npos) << out;
	EXPECT_NE(out.find("(EFI application)"), std::string::npos);
	// A missing tool fails the test instead of skipping it, and FAIL returns here, so no command
	// is run with an empty program name.
	if (g_sbsign.empty() || g_sbverify.empty() || g_openssl.empty())
		FAIL() << "cannot sign the image: sbsigntool or openssl missing (scripts/install-deps.sh installs them)";
	std::string key = g_tmp + "/sign.key", crt = g_tmp + "/sign.crt", signed_img = g_tmp + "/signed.efi";
	int rc;
	// Makes a throwaway self-signed certificate; -nodes leaves the key without a passphrase, so
	// signing never waits for input.
	run(g_openssl + " req -new -x509 -newkey rsa:2048 -nodes -subj /CN=image-test -days 1 -keyout " +
		    key + " -out " + crt,
	    &rc);
	ASSERT_EQ(rc, 0);
	// The signature goes into a separate copy, leaving the image under test as built.
	out = run(g_sbsign + " --key " + key + " --cert " + crt + " --output " + signed_img + " " + g_image, &rc);
	ASSERT_EQ(rc, 0) << out;
	// Checking against the certificate just made shows that the signed copy still parses and that
	// its digest matches.
	out = run(g_sbverify + " --cert " + crt + " " + signed_img, &rc);
	EXPECT_EQ(rc, 0) << out;
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	// GoogleTest has already removed its own flags from argv, so nine means the program name and
	// eight positional arguments. A tool that was not found must still be passed, as an empty
	// string, to keep the later ones in place.
	if (argc != 9) {
		fprintf(stderr, "usage: image_structure_test <image> <layout> <bootstage.elf> <objdump> <sbsign> <sbverify> <openssl> <tmpdir>\n");
		return 2;
	}
	g_image = argv[1];
	g_layout = argv[2];
	g_stage_elf = argv[3];
	g_objdump = argv[4];
	g_sbsign = argv[5];
	g_sbverify = argv[6];
	g_openssl = argv[7];
	g_tmp = argv[8];
	return RUN_ALL_TESTS();
}
