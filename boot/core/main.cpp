// boot_stage_main: the boot-protocol path after the image has moved itself
// to the end of its buffer.  Cleans up boot_params, brings up the consoles,
// has the kernel placed, extracts it and returns its entry address.
#include <boot/bootcheck.h>
#include <boot/bootparam.h>
#include <boot/cmdline.h>
#include <boot/console.h>
#include <boot/extract.h>
#include <boot/kaslr.h>
#include <boot/acpi.h>
#include <boot/idt.h>
#include <boot/image_contract.h>
#include <boot/string.h>
#include <boot/tdx.h>
#include <boot/unaccepted.h>

extern "C" {

u8 boot_params_scratch[4096] __aligned(16);

// Read by loaders only: "KmRs", header and total size 16, newest setup_data
// type accepted.
__attribute__((used, section(".rodata.kernel_info")))
const struct kernel_info_record kernel_info = { 0x73526d4b, 16, 16, SETUP_TYPE_MAX_ACCEPTED };

u64 boot_stage_main(struct boot_params *bp, u64 output)
{
	bp->hdr.loadflags = bp->hdr.loadflags & ~KASLR_FLAG;
	current_boot_params = bp;
	u64 virt_addr = KERNEL_LINK_ADDRESS;

	// "mem_encrypt=on" counts when "=off" is absent or first appears earlier.
	int on = cmdline_has_option("mem_encrypt=on");
	int off = cmdline_has_option("mem_encrypt=off");
	if (on > off)
		bp->hdr.xloadflags = bp->hdr.xloadflags | XLF_MEM_ENCRYPTION;

	sanitize_boot_params(bp, boot_params_scratch);

	if (bp->screen_info.orig_video_mode == 7) {
		crtc_port = 0x3b4;
		text_video_base = reinterpret_cast<u8 *>(0xb0000);
	} else {
		crtc_port = 0x3d4;
		text_video_base = reinterpret_cast<u8 *>(0xb8000);
	}
	screen_rows = bp->screen_info.orig_video_lines;
	screen_cols = bp->screen_info.orig_video_cols;

	port_access_ops.in_byte = port_in_byte;
	port_access_ops.out_byte = port_out_byte;
	port_access_ops.out_word = port_out_word;
	tdx_detect_early();

	early_console_setup();
	check_boot_data(bp, output);

	bp->acpi_rsdp_addr = find_acpi_rsdp();

	heap_start = (u64)boot_heap_area;
	heap_end = heap_start + BOOT_HEAP_SIZE;

	u64 needed = kernel_output_size();

	choose_kernel_location((u64)compressed_payload, compressed_payload_size, &output, needed,
			       &virt_addr);

	if (output & (KERNEL_ALIGNMENT - 1))
		boot_fatal_error("Destination physical address inappropriately aligned");
	if (virt_addr & (KERNEL_ALIGNMENT - 1))
		boot_fatal_error("Destination virtual address inappropriately aligned");
	if ((u64)boot_heap_area >= (1ull << 46))
		boot_fatal_error("Destination address too large");
	if (virt_addr + needed > KERNEL_MAPPING_SIZE)
		boot_fatal_error("Destination virtual address is beyond the kernel mapping area");

	if (find_unaccepted_table())
		accept_memory_range(output, output + needed);

	u64 entry = decompress_and_load_kernel(output, virt_addr, boot_fatal_error);

	teardown_exception_handling();

	if (spurious_nmi_count) {
		console_write_string("Spurious early NMIs ignored: ");
		console_write_number(spurious_nmi_count, 10, 1);
		console_write_string("\n");
	}
	return output + entry;
}
}
