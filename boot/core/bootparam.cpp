// Sanitising of a boot parameters page that a loader filled carelessly, and
// finding the tail of its setup_data list and appending there.
#include <boot/bootparam.h>
#include <boot/string.h>

#define KEEP(field)                                                                                     \
	{                                                                                               \
		__builtin_offsetof(struct boot_params, field), sizeof(((struct boot_params *)0)->field) \
	}

extern "C" {

const struct boot_params_to_save boot_params_preserve_list[BOOT_PARAMS_PRESERVE_COUNT] = {
	KEEP(screen_info),
	KEEP(apm_bios_info),
	KEEP(tboot_addr),
	KEEP(ist_info),
	KEEP(hd0_info),
	KEEP(hd1_info),
	KEEP(sys_desc_table),
	KEEP(olpc_ofw_header),
	KEEP(efi_info),
	KEEP(alt_mem_k),
	KEEP(scratch),
	KEEP(e820_entries),
	KEEP(eddbuf_entries),
	KEEP(edd_mbr_sig_buf_entries),
	KEEP(edd_mbr_sig_buffer),
	KEEP(secure_boot),
	KEEP(hdr),
	KEEP(e820_table),
	KEEP(eddbuf),
	KEEP(cc_blob_address),
};

int sanitize_boot_params(struct boot_params *bp, void *scratch)
{
	// A loader that copied the image's first sector over the page without
	// clearing it leaves sentinel set (the image holds 0xff there).
	if (!bp->sentinel)
		return 0;

	u8 *page = (u8 *)bp;
	u8 *save = (u8 *)scratch;
	memset(save, 0, sizeof(struct boot_params));
	for (unsigned int i = 0; i < BOOT_PARAMS_PRESERVE_COUNT; i++) {
		u32 start = boot_params_preserve_list[i].start;
		memcpy(save + start, page + start, boot_params_preserve_list[i].len);
	}
	memcpy(page, save, sizeof(struct boot_params));
	return 1;
}

u64 *setup_data_tail(struct boot_params *bp)
{
	u64 *link = (u64 *)((u8 *)bp + __builtin_offsetof(struct boot_params, hdr.setup_data));
	for (u64 next; memcpy(&next, link, sizeof(next)), next;)
		link = (u64 *)(uintptr_t)(next + __builtin_offsetof(struct setup_data, next));
	return link;
}

void setup_data_append(struct boot_params *bp, struct setup_data *rec)
{
	rec->next = 0;
	u64 addr = (u64)(uintptr_t)rec;
	memcpy(setup_data_tail(bp), &addr, sizeof(addr));
}

} // extern "C"
