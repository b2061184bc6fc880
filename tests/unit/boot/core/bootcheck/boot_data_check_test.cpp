// The messages boot_stage_main stops with on damaged loader data, on
// boot_params pages whose e820 table describes host buffers.
#include <gtest/gtest.h>

#include <boot/bootcheck.h>
#include <boot/console.h>

#include "boot_fatal_trap.h"
#include "host_boot_params.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
// Damages one loader-supplied field at a time on a boot_params page and compares the text
// check_boot_data stops with against the expected wording. stop_message runs the check under
// boot_catch_fatal and turns a normal return into an empty string, so a comparison with "" asserts
// that nothing was fatal. NamesTheDamagedField keeps one Chain for its whole length, so each fault
// has to be cleared or repaired before the next is planted, or the earlier one could still be the
// one reported. The globals outlive a test, which is why the flag deciding whether header values
// are judged is put back to zero.
const u8 *boot_host_payload;
u32 compressed_payload_size;
u32 decompressed_payload_size;
extern u64 boot_check_image_size, boot_check_payload_offset;
}

namespace {

using host_pages::Chain;
using host_pages::Params;

// The messages boot_stage_main stops with once the consoles are up.
std::string stop_message(const boot_params *bp, u64 output = 0)
{
	std::string msg;
	if (!boot_catch_fatal([&] { check_boot_data(bp, output); }, &msg))
		return "";
	return msg;
}

TEST(Report, NamesTheDamagedField)
{
	Chain ch;
	EXPECT_EQ(stop_message(ch.bp), "");

	ch.link({ 0x100, 0x800 });
	// A record that links to itself gets its own wording; the link back to record 0 further down
	// is reported as a loop instead.
	ch.rec(0x800)->next = ch.at(0x800);
	EXPECT_EQ(
		stop_message(ch.bp),
		"setup_data record 1 at 0x" + [&] {
			char b[32];
			snprintf(b, sizeof(b), "%llx", (unsigned long long)ch.at(0x800));
			return std::string(b);
		}() + ": next points at itself");
	ch.rec(0x800)->next = ch.at(0x100);
	EXPECT_NE(stop_message(ch.bp).find(": repeats record 0 (the chain loops)"), std::string::npos);
	// The index names the record that cannot be read, not the one holding the bad link: record 1
	// holds this value, so the message says record 2.
	ch.rec(0x800)->next = 0x8000000000001000ull;
	EXPECT_EQ(stop_message(ch.bp), "setup_data record 2 at 0x8000000000001000: non-canonical address");
	ch.bp->hdr.setup_data = 0;

	// The command line must end (NUL) before memory does.
	u64 cl = ch.at(0x10000 - 8);
	memset(ch.mem.data() + 0x10000 - 8, 'a', 8);
	ch.bp->hdr.cmd_line_ptr = (u32)cl;
	ch.bp->ext_cmd_line_ptr = (u32)(cl >> 32);
	EXPECT_NE(stop_message(ch.bp).find(": runs past the end of memory at 0x"), std::string::npos);
	ch.mem[0x10000 - 1] = 0;
	EXPECT_EQ(stop_message(ch.bp), "");
	ch.bp->hdr.cmd_line_ptr = 0x7f000000;
	// The previous case left the upper half of a host address here; unless it is cleared, the
	// address would not be the 0x7f000000 the message quotes.
	ch.bp->ext_cmd_line_ptr = 0;
	EXPECT_EQ(stop_message(ch.bp), "Command line at 0x7f000000: outside the memory the e820 table describes");
	ch.bp->hdr.cmd_line_ptr = 0;

	// The initrd range.
	ch.bp->hdr.ramdisk_image = 0x7f000000;
	ch.bp->hdr.ramdisk_size = 0x100000;
	EXPECT_EQ(stop_message(ch.bp), "initrd [0x7f000000, +0x100000): outside the memory the e820 table describes");
	ch.bp->hdr.ramdisk_size = 0;
	EXPECT_EQ(stop_message(ch.bp), "") << "no initrd: the address alone is not used";

	// Firmware-table pointers a loader passed on.
	ch.bp->acpi_rsdp_addr = 0x344ffe83c8ac5639ull;
	EXPECT_EQ(stop_message(ch.bp), "ACPI RSDP address 0x344ffe83c8ac5639: non-canonical address");
	ch.bp->acpi_rsdp_addr = ch.at(0x3000);
	EXPECT_EQ(stop_message(ch.bp), "");
	ch.bp->efi_info.efi_loader_signature = EFI64_LOADER_SIGNATURE;
	ch.bp->efi_info.efi_systab = 0x7f000000;
	EXPECT_EQ(stop_message(ch.bp),
		  "EFI system table at 0x7f000000: outside the memory the e820 table describes");
	ch.bp->efi_info.efi_loader_signature = 0;
	EXPECT_EQ(stop_message(ch.bp), "") << "no EFI loader: the field is not used";
}

TEST(Report, HeaderValuesOnlyWhenTheEntriesFlaggedThem)
{
	Params p;
	p.add(0x100000, 0x1ff00000);
	boot_check_image_size = 0x9e000;
	p.bp->hdr.kernel_alignment = 0x200000;
	p.bp->hdr.init_size = 0x6f9008;
	boot_header_fault = 0;
	// 0x6f9008 is 8 bytes past a 4 KiB boundary and is refused further down, yet it passes here
	// because boot_header_fault is 0.
	EXPECT_EQ(stop_message(p.bp, 0x1000000), "") << "the entries placed the copy: nothing to say";

	boot_header_fault = 1;
	// In the last row the buffer runs from 0x1000000 to 0x1000000 + 0x40000000 = 0x41000000, while
	// the RAM entry ends at 0x100000 + 0x1ff00000 = 0x20000000.
	struct {
		u32 align, init_size;
		const char *msg;
	} cases[] = {
		{ 0x300000, 0x6f9000, "Setup header: kernel_alignment 0x300000 is not a power of two" },
		{ 0, 0x6f9000, "Setup header: kernel_alignment 0x0 is not a power of two" },
		{ 0x200000, 0x6f9008, "Setup header: init_size 0x6f9008 is not a multiple of 4 KiB" },
		{ 0x200000, 0x1000, "Setup header: init_size 0x1000 is smaller than the image (0x9e000)" },
		{ 0x200000, 0x40000000,
		  "Setup header: init_size 0x40000000: buffer [0x1000000, 0x41000000) is not in RAM" },
	};
	for (auto &c : cases) {
		p.bp->hdr.kernel_alignment = c.align;
		p.bp->hdr.init_size = c.init_size;
		EXPECT_EQ(stop_message(p.bp, 0x1000000), c.msg);
	}
	boot_header_fault = 0;
}

TEST(Report, PayloadFieldsThatDoNotDescribeTheImageOnlyWarn)
{
	Params p;
	boot_check_payload_offset = 0x484;
	compressed_payload_size = 0x964d;
	p.bp->hdr.payload_offset = 0x484;
	p.bp->hdr.payload_length = 0x964d;
	EXPECT_EQ(stop_message(p.bp), "");
	// One byte more than compressed_payload_size is enough to make the field disagree with the
	// image.
	p.bp->hdr.payload_length = 0x964e;
	EXPECT_EQ(stop_message(p.bp), "") << "a warning, not a stop";
}

} // namespace
