// Acceptance of unaccepted memory on the guest's platform (TDX or SEV-SNP),
// and the boot-protocol lookup of the table an earlier stage installed.
#include <boot/acpi.h>
#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/sev.h>
#include <boot/tdx.h>
#include <boot/unaccepted.h>

extern "C" {

// The answer is cached in two flags, so that "not TDX" can be told from "not asked yet".
u8 tdx_present;
u8 tdx_present_known;

static const u8 unaccepted_table_guid[16] = UNACCEPTED_MEMORY_TABLE_GUID_BYTES;

static bool tdx_try_accept(u64 start, u64 len, u64 size, u64 level)
{
	// Refuses before calling the module when the page would start unaligned or run past the range.
	// The alignment also leaves the low bits of start clear for the level.
	if ((start & (size - 1)) || len < size)
		return false;
	struct tdx_module_args args = {};
	args.rcx = start | level;
	return __tdcall(TDG_MEM_PAGE_ACCEPT, &args) == 0;
}

// Largest page first; a size the module refuses is retried one size smaller
// at the same address.
bool tdx_accept_memory(u64 start, u64 end)
{
	// From 0x1ff000 to 0x401000 this accepts one 4 KiB page, one 2 MiB page and one 4 KiB page. A
	// tail shorter than 4 KiB fits no size and makes the call fail.
	while (start < end) {
		u64 len = end - start;
		if (tdx_try_accept(start, len, 1ull << 30, TDX_PS_1G))
			start += 1ull << 30;
		else if (tdx_try_accept(start, len, 1ull << 21, TDX_PS_2M))
			start += 1ull << 21;
		else if (tdx_try_accept(start, len, 1ull << 12, TDX_PS_4K))
			start += 1ull << 12;
		else
			return false;
	}
	return true;
}

void platform_accept_memory(u64 start, u64 end)
{
	if (!tdx_present_known) {
		tdx_present = tdx_cpuid_signature();
		tdx_present_known = 1;
	}
	if (tdx_present) {
		if (!tdx_accept_memory(start, end))
			boot_fatal_errorf("TDX: Failed to accept memory\n");
		return;
	}
	if (snp_is_enabled()) {
		snp_accept_memory(start, end);
		return;
	}
	boot_fatal_error("Cannot accept memory: unknown platform\n");
}

bool find_unaccepted_table(void)
{
	const struct boot_params *bp = current_boot_params;
	if (efi_loader_type(bp) == EFI_LOADER_NONE)
		return false;

	u64 tables;
	u32 count;
	// A nonzero return means the lookup failed, and tables and count must not be used.
	if (efi_config_table_location(bp, &tables, &count)) {
		boot_warn("EFI config table not found.");
		return false;
	}
	u64 table = efi_lookup_vendor_table(bp, tables, count, unaccepted_table_guid);
	if (!table)
		return false;
	struct efi_unaccepted_memory *t = (struct efi_unaccepted_memory *)(uintptr_t)table;
	// The version is checked before the pointer is published, so unaccepted_memory_table is not
	// set here to a layout this code doesn't know.
	if (t->version != UNACCEPTED_TABLE_VERSION)
		boot_fatal_error("Unknown version of unaccepted memory table\n");
	unaccepted_memory_table = t;
	return true;
}
}
