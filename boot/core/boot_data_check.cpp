// What a loader hands over is checked before anything reads through it: a
// damaged setup_data chain, command line or initrd range, or header values
// the entries could not use, end the boot with a message naming the field,
// instead of a fault nothing can report or a walk that never ends.
#include <boot/bootcheck.h>
#include <boot/console.h>
#include <boot/extract.h>

#include <boot/phys_access.h>

extern "C" {
// Initialised data: the entries set it before the image copies itself.
__section(".data.boot_header_fault") u8 boot_header_fault = 0;

#ifdef BOOT_HOST
// Host tests have no linked image: they set what the image would tell.
u64 boot_check_image_size = 0x100000, boot_check_payload_offset;
#else
extern char _head[], image_end[];
#define boot_check_image_size ((u64)(uintptr_t)image_end - (u64)(uintptr_t)_head)
#define boot_check_payload_offset ((u64)(uintptr_t)compressed_payload - (u64)(uintptr_t)_head)
#endif

static void check_header_values(const struct boot_params *bp, u64 output)
{
	u32 align = bp->hdr.kernel_alignment;
	u32 init_size = bp->hdr.init_size;
	u64 image_size = boot_check_image_size;

	if (!align || (align & (align - 1)))
		boot_fatal_errorf("Setup header: kernel_alignment 0x%x is not a power of two", align);
	if (init_size & 0xfff)
		boot_fatal_errorf("Setup header: init_size 0x%x is not a multiple of 4 KiB", init_size);
	if (init_size < image_size)
		boot_fatal_errorf("Setup header: init_size 0x%x is smaller than the image (0x%llx)",
				  init_size, (unsigned long long)image_size);
	u64 end = output + init_size;
	if (!phys_range_in_memory(bp, end - image_size, 1, true) ||
	    !phys_range_in_memory(bp, end - 1, 1, true))
		boot_fatal_errorf("Setup header: init_size 0x%x: buffer [0x%llx, 0x%llx) is not in RAM",
				  init_size, (unsigned long long)output, (unsigned long long)end);
	boot_fatal_errorf("Setup header: kernel_alignment 0x%x or init_size 0x%x unusable", align,
			  init_size);
}

static void check_cmdline(const struct boot_params *bp)
{
	u64 addr = boot_params_cmd_line_addr(bp);
	if (!addr)
		return;
	const char *why = phys_address_problem(bp, addr, 1);
	if (why)
		boot_fatal_errorf("Command line at 0x%llx: %s", (unsigned long long)addr, why);
	// The scanners read up to the NUL, at most to the end of their window.
	u64 window_end = (addr & ~0xfull) + 0x10000;
	u64 extent = phys_memory_extent(bp, addr, false);
	u64 limit = extent < window_end ? extent : window_end;
	for (u64 a = addr; a < limit; a++)
		if (!phys_read8(a))
			return;
	if (limit < window_end)
		boot_fatal_errorf("Command line at 0x%llx: runs past the end of memory at 0x%llx",
				  (unsigned long long)addr, (unsigned long long)limit);
}

static void check_initrd(const struct boot_params *bp)
{
	u64 addr = boot_params_ramdisk_addr(bp);
	u64 size = boot_params_ramdisk_size(bp);
	if (!size)
		return;
	const char *why = phys_address_problem(bp, addr, size);
	if (why)
		boot_fatal_errorf("initrd [0x%llx, +0x%llx): %s", (unsigned long long)addr,
				  (unsigned long long)size, why);
}

static void check_setup_data(const struct boot_params *bp)
{
	struct setup_data_fault f;
	if (setup_data_chain_ok(bp, &f))
		return;
	if (!f.repeats)
		boot_fatal_errorf("setup_data record %u at 0x%llx: %s", f.index,
				  (unsigned long long)f.address, f.why);
	if (f.earlier + 1 == f.index)
		boot_fatal_errorf("setup_data record %u at 0x%llx: next points at itself", f.earlier,
				  (unsigned long long)f.address);
	boot_fatal_errorf("setup_data record %u at 0x%llx: repeats record %u (the chain loops)",
			  f.index, (unsigned long long)f.address, f.earlier);
}

void check_boot_data(const struct boot_params *bp, u64 output)
{
	if (boot_header_fault)
		check_header_values(bp, output);
	u64 payload_offset = boot_check_payload_offset;
	if ((bp->hdr.payload_offset || bp->hdr.payload_length) &&
	    (bp->hdr.payload_offset != payload_offset ||
	     bp->hdr.payload_length != compressed_payload_size))
		boot_warn("Setup header: payload_offset/payload_length do not describe this image; "
			  "using the image's own payload");
	check_cmdline(bp);
	check_initrd(bp);
	check_setup_data(bp);
	// Pointers into firmware tables the loader passed on.
	const char *why;
	if (bp->acpi_rsdp_addr && (why = phys_address_problem(bp, bp->acpi_rsdp_addr, 20)))
		boot_fatal_errorf("ACPI RSDP address 0x%llx: %s", (unsigned long long)bp->acpi_rsdp_addr,
				  why);
	u64 systab = boot_params_efi_systab(bp);
	u32 sig = bp->efi_info.efi_loader_signature;
	if ((sig == EFI64_LOADER_SIGNATURE || sig == EFI32_LOADER_SIGNATURE) && systab &&
	    (why = phys_address_problem(bp, systab, 120)))
		boot_fatal_errorf("EFI system table at 0x%llx: %s", (unsigned long long)systab, why);
}
}
