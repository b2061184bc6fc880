// boot_stage_main with fake placement, TDX, ACPI and exception-handling
// services and the real extractor on the test kernel's payload.
#include <gtest/gtest.h>

#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/extract.h>

#include "boot_fatal_trap.h"
#include "payload_fixture.h"

#include <cstring>
#include <string>

namespace {
u64 fake_output, fake_virt;
bool fake_unaccepted;
std::vector<std::pair<u64, u64>> accepted;
int teardowns, tdx_calls;
u64 placement_output_size;

// A UART at 0x3f8 that is always ready and keeps what is sent to it,
// installed the way a TDX guest replaces the port routines.
bool fake_uart;
std::string uart_out;
u8 uart_lcr;
u8 uart_in(u16 port)
{
	if (port == 0x3f8 + UART_LCR)
		return uart_lcr;
	return port == 0x3f8 + UART_LSR ? UART_LSR_THRE : 0;
}
void uart_out_byte(u8 v, u16 port)
{
	if (port == 0x3f8 + UART_LCR)
		uart_lcr = v;
	else if (port == 0x3f8 + UART_TX && !(uart_lcr & UART_LCR_DLAB))
		uart_out += (char)v;
}
void uart_out_word(u16, u16) {}
}

extern "C" {
u32 spurious_nmi_count;
void tdx_detect_early(void)
{
	tdx_calls++;
	if (fake_uart)
		port_access_ops = { uart_in, uart_out_byte, uart_out_word };
}
bool find_unaccepted_table(void) { return fake_unaccepted; }
void accept_memory_range(u64 start, u64 end) { accepted.emplace_back(start, end); }
void teardown_exception_handling(void) { teardowns++; }
u64 find_acpi_rsdp(void) { return 0xe0000; }
void choose_kernel_location(u64, u64, u64 *output, u64 output_size, u64 *virt_addr)
{
	placement_output_size = output_size;
	if (fake_output)
		*output = fake_output;
	if (fake_virt)
		*virt_addr = fake_virt;
}
}

namespace {

class BootStageMain : public ::testing::Test {
protected:
	boot_params *bp = nullptr;
	char cmdline[256] = {};
	void SetUp() override
	{
		reset_heap();
		const auto &p = test_kernel_payload();
		install_payload(p.compressed.data(), (uint32_t)p.compressed.size(),
				(uint32_t)p.decompressed.size(), p.kernel.relocation_limit);
		bp = static_cast<boot_params *>(aligned_alloc(4096, 4096));
		memset(bp, 0, 4096);
		bp->hdr.header = SETUP_HEADER_MAGIC;
		bp->hdr.loadflags = 0x83;
		fake_output = fake_virt = 0;
		fake_unaccepted = false;
		accepted.clear();
		teardowns = tdx_calls = 0;
		spurious_nmi_count = 0;
		fake_uart = false;
		uart_out.clear();
		serial_port_base = 0;
	}
	void TearDown() override { free(bp); }
	void set_cmdline(const char *s)
	{
		strcpy(cmdline, s);
		bp->hdr.cmd_line_ptr = (u32)(u64)cmdline;
		ASSERT_EQ((u64)cmdline >> 32, 0u) << "position-dependent test binary keeps data low";
	}
	// Runs boot_stage_main into a fresh 2 MiB-aligned buffer.
	std::string run(u64 *result = nullptr, u64 virt = 0, u64 misalign = 0)
	{
		static Buffer out(0x3200000);
		fake_output = out.addr() + misalign;
		fake_virt = virt;
		std::string msg;
		u64 r = 0;
		bool halted = boot_catch_fatal([&] { r = boot_stage_main(bp, out.addr()); }, &msg);
		if (result)
			*result = r;
		return halted ? msg : "";
	}
};

TEST_F(BootStageMain, ExtractsAndReturnsTheEntry)
{
	set_cmdline("console=ttyS0");
	u64 entry = 0;
	ASSERT_EQ(run(&entry), "");
	EXPECT_EQ(entry, fake_output + test_kernel_payload().kernel.entry_offset);
	EXPECT_EQ(bp->hdr.loadflags & KASLR_FLAG, 0) << "cleared before placement";
	EXPECT_EQ(current_boot_params, bp);
	EXPECT_EQ(bp->acpi_rsdp_addr, 0xe0000u);
	EXPECT_EQ(heap_start, (u64)boot_heap_area);
	EXPECT_EQ(heap_end, (u64)boot_heap_area + BOOT_HEAP_SIZE);
	EXPECT_EQ(placement_output_size, 0x3200000u) << "footprint 0x3030000 rounded to 2 MiB";
	EXPECT_EQ(teardowns, 1);
	EXPECT_EQ(tdx_calls, 1);
	EXPECT_EQ(port_access_ops.in_byte, &port_in_byte);
	EXPECT_TRUE(accepted.empty());
}

TEST_F(BootStageMain, NeededCoversTheLargerOfPayloadAndFootprint)
{
	const u64 saved = kernel_image_footprint;
	kernel_image_footprint = 0x100000;
	ASSERT_EQ(run(), "");
	kernel_image_footprint = saved;
	EXPECT_EQ(placement_output_size, (test_kernel_payload().decompressed.size() + 0x1fffff) & ~0x1fffffull);
}

TEST_F(BootStageMain, MemoryEncryptionRequest)
{
	struct Case {
		const char *cmdline;
		bool set;
	} cases[] = {
		{ "mem_encrypt=on", true },
		{ "quiet mem_encrypt=on mem_encrypt=off", false },
		{ "mem_encrypt=off mem_encrypt=on", true },
		{ "mem_encrypt=offx mem_encrypt=on", true },
		{ "nokaslr", false },
		{ nullptr, false },
	};
	for (const auto &c : cases) {
		bp->hdr.xloadflags = 0x7f;
		if (c.cmdline)
			set_cmdline(c.cmdline);
		else
			bp->hdr.cmd_line_ptr = 0;
		ASSERT_EQ(run(), "");
		EXPECT_EQ((bp->hdr.xloadflags & XLF_MEM_ENCRYPTION) != 0, c.set) << (c.cmdline ? c.cmdline : "(none)");
	}
}

TEST_F(BootStageMain, MonochromeSelectsTheMonoCrtc)
{
	bp->screen_info.orig_video_mode = 7;
	ASSERT_EQ(run(), "");
	EXPECT_EQ(crtc_port, 0x3b4u);
	EXPECT_EQ((u64)text_video_base, 0xb0000u);
	bp->screen_info.orig_video_mode = 3;
	ASSERT_EQ(run(), "");
	EXPECT_EQ(crtc_port, 0x3d4u);
	EXPECT_EQ((u64)text_video_base, 0xb8000u);
}

TEST_F(BootStageMain, PlacementChecks)
{
	EXPECT_EQ(run(nullptr, 0, 0x1000), "Destination physical address inappropriately aligned");
	EXPECT_EQ(run(nullptr, 0x1001000), "Destination virtual address inappropriately aligned");
	EXPECT_EQ(run(nullptr, 0x40000000 - 0x3200000), "") << "ending exactly at 1 GiB is allowed";
	EXPECT_EQ(run(nullptr, 0x40000000 - 0x3200000 + 0x200000),
		  "Destination virtual address is beyond the kernel mapping area");
}

TEST_F(BootStageMain, AcceptsTheTargetWhenMemoryIsUnaccepted)
{
	fake_unaccepted = true;
	ASSERT_EQ(run(), "");
	ASSERT_EQ(accepted.size(), 1u);
	EXPECT_EQ(accepted[0].first, fake_output);
	EXPECT_EQ(accepted[0].second, fake_output + 0x3200000);
}

TEST_F(BootStageMain, ReportsSpuriousNmis)
{
	fake_uart = true;
	set_cmdline("earlyprintk=serial,ttyS0,115200");
	ASSERT_EQ(run(), "");
	EXPECT_EQ(uart_out, "") << "nothing to report";
	spurious_nmi_count = 12;
	ASSERT_EQ(run(), "");
	EXPECT_EQ(uart_out, "Spurious early NMIs ignored: 12\r\n");
}

TEST_F(BootStageMain, SanitisesWhenTheSentinelIsSet)
{
	bp->sentinel = 0xff;
	bp->acpi_rsdp_addr = 0x1234;  // not preserved, then set from find_acpi_rsdp
	bp->ext_ramdisk_image = 0x55; // zeroed by sanitising
	bp->e820_entries = 3;         // preserved
	ASSERT_EQ(run(), "");
	EXPECT_EQ(bp->sentinel, 0);
	EXPECT_EQ(bp->ext_ramdisk_image, 0u);
	EXPECT_EQ(bp->e820_entries, 3);
	EXPECT_EQ(bp->hdr.header, SETUP_HEADER_MAGIC);
}

} // namespace
