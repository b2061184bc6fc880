// Graphics output: the "video=efifb:" wishes, the choice of a GOP instance
// and mode, the screen_info description of its framebuffer, and the UGA
// fallback for firmware without GOP.
#include <boot/efi_protocols.h>
#include <boot/string.h>

extern "C" {

// Holds the parsed display wishes, which parse_graphics_options writes and set_mode reads, so
// parsing must come first. setup_gop picks one GOP instance, lets set_mode switch it to the wished
// mode, and then describes the mode that is really active in screen_info, so a failed wish still
// leaves a correct description. setup_uga fills the same structure from the older protocol,
// without a framebuffer address. Handle arrays and mode structures are read in the firmware's word
// size.
graphics_cmdline_option_t graphics_cmdline_option;

static const efi_guid_t console_out_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
static const efi_guid_t uga_guid = EFI_UGA_DRAW_PROTOCOL_GUID;
static const efi_guid_t pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;

bool prefix_length_match(const char *s, const char *prefix)
{
	return strncmp(s, prefix, strlen(prefix)) == 0;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }
static bool token_end(const char *p) { return *p == ',' || *p == '\0'; }

// Like the other item parsers, moves *pp and changes the options only when the whole item is
// valid, so the next parser can try the same text. Base 0 also accepts hexadecimal, as in
// "mode=0x12".
static bool parse_mode(char **pp)
{
	char *p = *pp;
	if (!prefix_length_match(p, "mode="))
		return false;
	p += 5;
	char *end;
	u64 n = simple_strtoull(p, &end, 0);
	if (end == p || !token_end(end))
		return false;
	graphics_cmdline_option.option = EFI_CMDLINE_MODE_NUM;
	graphics_cmdline_option.mode = (u32)n;
	*pp = end;
	return true;
}

// Parses width x height with an optional format or depth. "1024x768-32" gives 1024, 768 and depth
// 32 with format left at -1, while "1024x768-bgr" sets the format and leaves depth 0; -1 and 0
// mean that the property does not matter.
static bool parse_res(char **pp)
{
	char *p = *pp, *end;
	if (!is_digit(*p))
		return false;
	u32 w = (u32)simple_strtoull(p, &end, 10);
	// end[1] is read only after an 'x' was seen, so the check cannot run past the terminating NUL.
	if (*end != 'x' || !is_digit(end[1]))
		return false;
	u32 h = (u32)simple_strtoull(end + 1, &end, 10);
	s32 format = -1;
	u8 depth = 0;
	if (*end == '-') {
		p = end + 1;
		if (prefix_length_match(p, "rgb")) {
			format = PixelRedGreenBlueReserved8BitPerColor;
			end = p + 3;
		} else if (prefix_length_match(p, "bgr")) {
			format = PixelBlueGreenRedReserved8BitPerColor;
			end = p + 3;
		} else if (is_digit(*p)) {
			depth = (u8)simple_strtoull(p, &end, 10);
		} else {
			return false;
		}
	}
	if (!token_end(end))
		return false;
	graphics_cmdline_option.option = EFI_CMDLINE_RES;
	// The mode field holds the width here but a mode number after "mode=", so it has meaning only
	// together with option.
	graphics_cmdline_option.mode = w;
	graphics_cmdline_option.height = h;
	graphics_cmdline_option.format = format;
	graphics_cmdline_option.depth = depth;
	*pp = end;
	return true;
}

static bool parse_word(char **pp, const char *word, u32 option)
{
	size_t n = strlen(word);
	// The word must fill the whole item: "auto,list" matches "auto", but "automatic" does not.
	if (!prefix_length_match(*pp, word) || !token_end(*pp + n))
		return false;
	graphics_cmdline_option.option = option;
	*pp += n;
	return true;
}

// Items are separated by commas and the last valid one wins, since each overwrites option. A null
// or empty text leaves the options as they are.
void parse_graphics_options(char *text)
{
	char *p = text;
	while (p && *p) {
		if (parse_mode(&p) || parse_res(&p) || parse_word(&p, "auto", EFI_CMDLINE_AUTO) ||
		    parse_word(&p, "list", EFI_CMDLINE_LIST)) {
			if (*p == ',')
				p++;
			continue;
		}
		// An unknown item is skipped up to and including its comma, which also guarantees progress
		// on an empty item.
		while (*p && *p != ',')
			p++;
		if (*p == ',')
			p++;
	}
}

// Measures from the lowest to the highest bit used by any mask. Red 0xff0000, green 0xff00 and
// blue 0xff give 24, and a reserved mask of 0xff000000 makes it 32. Formats without masks report
// 32 even when unusable, so callers check usable_format separately.
u8 pixel_bits_per_pixel(u32 format, const efi_pixel_bitmask *masks)
{
	if (format != PixelBitMask)
		return 32;
	u32 m = masks->red_mask | masks->green_mask | masks->blue_mask | masks->reserved_mask;
	// The bit-scan builtins are undefined for zero.
	if (!m)
		return 0;
	return (u8)(32 - __builtin_clz(m) - __builtin_ctz(m));
}

// For mask 0xf800 the lowest set bit is 11 and there are 16 leading zeros, so pos is 11 and size
// is 32 - 16 - 11 = 5. The set bits are taken to be contiguous; a hole would be counted in the
// size.
void mask_to_bitfield(u32 mask, u8 *pos, u8 *size)
{
	if (!mask) {
		*pos = 0;
		*size = 0;
		return;
	}
	*pos = (u8)__builtin_ctz(mask);
	*size = (u8)(32 - __builtin_clz(mask) - *pos);
}

// Relies on the enum order, in which PixelBltOnly, a format without a linear framebuffer, comes
// after PixelBitMask.
static bool usable_format(u32 format) { return format <= PixelBitMask; }

static u64 handle_at(const void *buf, u64 i)
{
	if (firmware_is_64bit)
		return ((const u64 *)buf)[i];
	return ((const u32 *)buf)[i];
}

static u64 handle_count(u64 size) { return size / (firmware_is_64bit ? 8 : 4); }

static u64 gop_mode(u64 gop) { return efi_read_field(gop, efi_protocol_member(EFI_GOP_MODE)); }
// The 64-bit offset serves both layouts because these two counters precede the first pointer in
// the structure. A plain 4-byte read keeps the neighbouring counter out of the result.
static u32 mode_u32(u64 mode, efi_field f) { return *(const u32 *)(uintptr_t)(mode + f.off64); }
static const efi_gop_mode_info *mode_info(u64 mode)
{
	return (const efi_gop_mode_info *)(uintptr_t)efi_read_field(mode, EFI_GOP_MODE_INFO);
}

// On success the firmware has allocated *info from pool, and the caller must release it with
// efi_free_pool.
static efi_status_t query_mode(u64 gop, u32 n, efi_gop_mode_info **info)
{
	u64 size = 0, p = 0;
	const efi_arg a[] = { efi_w((u64)n), efi_out(&size), efi_out(&p) };
	efi_status_t status = efi_protocol_call(gop, EFI_GOP_QUERY_MODE, 3, a);
	*info = (efi_gop_mode_info *)(uintptr_t)p;
	return status;
}

// Returns the current mode for any number that is out of range, cannot be queried or has no usable
// format, so a bad wish never changes the display.
static u32 choose_mode_by_number(u64 gop, u32 current, u32 max_mode)
{
	u32 n = graphics_cmdline_option.mode;
	if (n == current)
		return current;
	if (n >= max_mode) {
		stub_printk(STUB_ERR "ERROR: Requested mode is invalid\n");
		return current;
	}
	efi_gop_mode_info *info;
	if (query_mode(gop, n, &info) != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Couldn't get mode information\n");
		return current;
	}
	u32 format = info->pixel_format;
	efi_free_pool(info);
	if (!usable_format(format)) {
		stub_printk(STUB_ERR "ERROR: Invalid PixelFormat\n");
		return current;
	}
	return n;
}

static bool mode_matches(const efi_gop_mode_info *info)
{
	const graphics_cmdline_option_t &o = graphics_cmdline_option;
	if (info->horizontal_resolution != o.mode || info->vertical_resolution != o.height)
		return false;
	if (o.format >= 0 && info->pixel_format != (u32)o.format)
		return false;
	// Formats with fixed 8-bit channels count as 32 bits, so a wish for depth 24 can match only a
	// PixelBitMask mode.
	if (o.depth && pixel_bits_per_pixel(info->pixel_format, &info->pixel_information) != o.depth)
		return false;
	return true;
}

static u32 choose_mode_by_res(u64 gop, u32 current, u32 max_mode, const efi_gop_mode_info *cur)
{
	// Staying in a matching current mode avoids a needless mode switch; otherwise the
	// lowest-numbered match wins.
	if (mode_matches(cur))
		return current;
	for (u32 m = 0; m < max_mode; m++) {
		if (m == current)
			continue;
		efi_gop_mode_info *info;
		if (query_mode(gop, m, &info) != EFI_SUCCESS)
			continue;
		// Evaluated before the free, because info is gone afterwards.
		bool match = usable_format(info->pixel_format) && mode_matches(info);
		efi_free_pool(info);
		if (match)
			return m;
	}
	stub_printk(STUB_ERR "ERROR: Couldn't find requested mode\n");
	return current;
}

// Looks for the largest pixel area and, among equals, the greatest depth. 1920x1080 (2073600
// pixels) beats 1280x1024 (1310720). Both comparisons are strict, so a tie keeps the current mode
// or the earlier candidate.
static u32 choose_mode_auto(u64 gop, u32 current, u32 max_mode, const efi_gop_mode_info *cur)
{
	u32 best = current;
	u32 best_area = cur->horizontal_resolution * cur->vertical_resolution;
	u8 best_depth = pixel_bits_per_pixel(cur->pixel_format, &cur->pixel_information);

	for (u32 m = 0; m < max_mode; m++) {
		if (m == current)
			continue;
		efi_gop_mode_info *info;
		if (query_mode(gop, m, &info) != EFI_SUCCESS)
			continue;
		u32 format = info->pixel_format;
		u32 area = info->horizontal_resolution * info->vertical_resolution;
		u8 depth = pixel_bits_per_pixel(format, &info->pixel_information);
		efi_free_pool(info);
		if (!usable_format(format))
			continue;
		if (area > best_area || (area == best_area && depth > best_depth)) {
			best = m;
			best_area = area;
			best_depth = depth;
		}
	}
	return best;
}

// Waits on the console's key event and a one-shot timer together. Returns EFI_TIMEOUT if the timer
// fires first; key is meaningful only on EFI_SUCCESS.
efi_status_t wait_for_key_timeout(u64 microseconds, efi_input_key *key)
{
	u64 con_in = efi_systab_field(EFI_ST_CON_IN);
	if (!con_in)
		return EFI_UNSUPPORTED;

	u64 timer = 0;
	const efi_arg ce[] = { efi_w((u64)EFI_EVT_TIMER), efi_w((u64)0), efi_w((u64)0), efi_w((u64)0),
			       efi_out(&timer) };
	efi_status_t status = efi_bs_call(EFI_BS_CREATE_EVENT, 5, ce);
	if (status != EFI_SUCCESS)
		return status;

	// Timer periods are in units of 100 ns, so 10000000 microseconds become 100000000 units, or 10
	// seconds. The value is 64 bits wide even on 32-bit firmware, hence efi_u64.
	const efi_arg st[] = { efi_w(timer), efi_w((u64)EFI_TIMER_RELATIVE), efi_u64(microseconds * 10) };
	status = efi_bs_call(EFI_BS_SET_TIMER, 3, st);
	if (status == EFI_SUCCESS) {
		u64 wait_key = efi_read_field(con_in, efi_protocol_member(EFI_CONIN_WAIT_FOR_KEY));
		// An array of EFI_EVENT, UINTN-sized in the firmware's layout.
		u64 events64[2] = { wait_key, timer };
		u32 events32[2] = { (u32)wait_key, (u32)timer };
		void *events = firmware_is_64bit ? (void *)events64 : (void *)events32;
		u64 index = 0;
		const efi_arg we[] = { efi_w((u64)2), efi_w(events), efi_out(&index) };
		status = efi_bs_call(EFI_BS_WAIT_FOR_EVENT, 3, we);
		if (status == EFI_SUCCESS) {
			// The index refers to the order in the events array: 0 is the key, 1 the timer.
			if (index == 0) {
				const efi_arg rk[] = { efi_w(key) };
				status = efi_protocol_call(con_in, EFI_CONIN_READ_KEY_STROKE, 1, rk);
			} else {
				status = EFI_TIMEOUT;
			}
		}
	}
	// Reached on every path once the event exists, including a failure to set the timer.
	const efi_arg cl[] = { efi_w(timer) };
	efi_bs_call(EFI_BS_CLOSE_EVENT, 1, cl);
	return status;
}

static void list_modes(u64 gop, u32 current, u32 max_mode)
{
	stub_printk("Available graphics modes are 0-%u\n", max_mode - 1);
	console_puts_utf8("  * = current mode\n  - = unusable mode\n");

	for (u32 m = 0; m < max_mode; m++) {
		efi_gop_mode_info *info;
		if (query_mode(gop, m, &info) != EFI_SUCCESS)
			continue;
		u32 format = info->pixel_format;
		const char *name = "xxx";
		u8 depth = 0;
		bool usable = true;
		switch (format) {
		case PixelRedGreenBlueReserved8BitPerColor: name = "rgb"; break;
		case PixelBlueGreenRedReserved8BitPerColor: name = "bgr"; break;
		case PixelBitMask:
			name = "";
			depth = pixel_bits_per_pixel(format, &info->pixel_information);
			break;
		case PixelBltOnly:
			name = "blt";
			usable = false;
			break;
		default: usable = false; break;
		}
		stub_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == current ? '*' : ' ',
			    usable ? ' ' : '-', info->horizontal_resolution, info->vertical_resolution,
			    name, depth);
		efi_free_pool(info);
	}

	console_puts_utf8("\nPress any key to continue (or wait 10 seconds)\n");
	efi_input_key key;
	efi_status_t status = wait_for_key_timeout(10000000, &key);
	if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
		stub_printk(STUB_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
		const efi_arg a[] = { efi_w((u64)10000000) };
		efi_bs_call(EFI_BS_STALL, 1, a);
	}
}

static void set_mode(u64 gop)
{
	u64 mode = gop_mode(gop);
	u32 max_mode = mode_u32(mode, EFI_GOP_MODE_MAX_MODE);
	u32 current = mode_u32(mode, EFI_GOP_MODE_MODE);
	const efi_gop_mode_info *cur = mode_info(mode);
	u32 chosen = current;

	switch (graphics_cmdline_option.option) {
	case EFI_CMDLINE_MODE_NUM: chosen = choose_mode_by_number(gop, current, max_mode); break;
	case EFI_CMDLINE_RES: chosen = choose_mode_by_res(gop, current, max_mode, cur); break;
	case EFI_CMDLINE_AUTO: chosen = choose_mode_auto(gop, current, max_mode, cur); break;
	case EFI_CMDLINE_LIST: list_modes(gop, current, max_mode); break;
	default: break;
	}

	// A failed switch is reported but not returned, since setup_gop can go on with whatever mode
	// is active.
	if (chosen != mode_u32(mode, EFI_GOP_MODE_MODE)) {
		const efi_arg a[] = { efi_w((u64)chosen) };
		if (efi_protocol_call(gop, EFI_GOP_SET_MODE, 1, a) != EFI_SUCCESS)
			stub_printk(STUB_ERR "ERROR: Failed to set requested mode\n");
	}
}

static void describe_framebuffer(screen_info *si, u64 gop)
{
	u64 mode = gop_mode(gop);
	const efi_gop_mode_info *info = mode_info(mode);
	u64 fb = *(const u64 *)(uintptr_t)(mode + (firmware_is_64bit ? EFI_GOP_MODE_FB_BASE.off64
								     : EFI_GOP_MODE_FB_BASE.off32));

	si->orig_video_isVGA = VIDEO_TYPE_EFI;
	si->lfb_width = (u16)info->horizontal_resolution;
	si->lfb_height = (u16)info->vertical_resolution;
	si->lfb_base = (u32)fb;
	si->ext_lfb_base = (u32)(fb >> 32);
	if (si->ext_lfb_base)
		si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
	si->pages = 1;

	u32 ppsl = info->pixels_per_scan_line;
	switch (info->pixel_format) {
	case PixelBitMask: {
		const efi_pixel_bitmask &m = info->pixel_information;
		mask_to_bitfield(m.red_mask, &si->red_pos, &si->red_size);
		mask_to_bitfield(m.green_mask, &si->green_pos, &si->green_size);
		mask_to_bitfield(m.blue_mask, &si->blue_pos, &si->blue_size);
		mask_to_bitfield(m.reserved_mask, &si->rsvd_pos, &si->rsvd_size);
		si->lfb_depth = (u16)(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
		si->lfb_linelength = (u16)(si->lfb_depth * ppsl / 8);
		break;
	}
	case PixelRedGreenBlueReserved8BitPerColor:
	case PixelBlueGreenRedReserved8BitPerColor:
		if (info->pixel_format == PixelRedGreenBlueReserved8BitPerColor) {
			si->red_pos = 0;
			si->blue_pos = 16;
		} else {
			si->blue_pos = 0;
			si->red_pos = 16;
		}
		si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
		si->green_pos = 8;
		si->rsvd_pos = 24;
		si->lfb_depth = 32;
		si->lfb_linelength = (u16)(4 * ppsl);
		break;
	default:
		break;
	}
	si->lfb_size = (u32)si->lfb_linelength * si->lfb_height;
	si->capabilities |= 1;
}

// Prefers the first usable instance whose handle is also a console output device, and falls back
// to the first usable one. Returns 0 if there is none.
static u64 choose_gop(const void *handles, u64 count, const efi_guid_t *guid)
{
	u64 first = 0;
	for (u64 i = 0; i < count; i++) {
		u64 h = handle_at(handles, i), gop = 0;
		if (efi_handle_protocol(h, guid, &gop) != EFI_SUCCESS || !gop)
			continue;
		const efi_gop_mode_info *info = mode_info(gop_mode(gop));
		if (!usable_format(info->pixel_format))
			continue;
		u64 con = 0;
		if (efi_handle_protocol(h, &console_out_guid, &con) == EFI_SUCCESS)
			return gop;
		if (!first)
			first = gop;
	}
	return first;
}

// The caller supplies the size in bytes of the handle list, from an earlier lookup. The locate
// call updates it, so the handle count follows what was really returned.
efi_status_t setup_gop(screen_info *si, const efi_guid_t *guid, u64 size)
{
	void *handles = nullptr;
	efi_status_t status = efi_allocate_pool(EfiLoaderData, size, &handles);
	if (status != EFI_SUCCESS)
		return status;
	status = efi_locate_handle(ByProtocol, guid, 0, &size, handles);
	if (status != EFI_SUCCESS) {
		efi_free_pool(handles);
		return status;
	}

	u64 gop = choose_gop(handles, handle_count(size), guid);
	if (!gop) {
		efi_free_pool(handles);
		return EFI_NOT_FOUND;
	}

	set_mode(gop);
	describe_framebuffer(si, gop);
	efi_free_pool(handles);
	return EFI_SUCCESS;
}

void setup_uga(screen_info *si)
{
	u64 size = 0;
	// With a zero size and no buffer, a too-small answer is the one that shows handles exist and
	// supplies the size to allocate.
	if (efi_locate_handle(ByProtocol, &uga_guid, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
		return;
	void *handles = nullptr;
	if (efi_allocate_pool(EfiLoaderData, size, &handles) != EFI_SUCCESS)
		return;
	if (efi_locate_handle(ByProtocol, &uga_guid, 0, &size, handles) != EFI_SUCCESS) {
		efi_free_pool(handles);
		return;
	}

	u32 width = 0, height = 0;
	bool have_first = false;
	u64 count = handle_count(size);
	for (u64 i = 0; i < count; i++) {
		u64 h = handle_at(handles, i), uga = 0, pci = 0;
		if (efi_handle_protocol(h, &uga_guid, &uga) != EFI_SUCCESS)
			continue;
		bool has_pci = efi_handle_protocol(h, &pci_io_guid, &pci) == EFI_SUCCESS;
		u32 w = 0, hh = 0, depth = 0, refresh = 0;
		const efi_arg a[] = { efi_w(&w), efi_w(&hh), efi_w(&depth), efi_w(&refresh) };
		if (efi_protocol_call(uga, EFI_UGA_GET_MODE, 4, a) != EFI_SUCCESS)
			continue;
		// A handle with PCI I/O wins and ends the search. Without one, the first handle that
		// reported a mode is kept and later ones are passed over.
		if (have_first && !has_pci)
			continue;
		width = w;
		height = hh;
		if (has_pci)
			break;
		have_first = true;
	}

	// screen_info stays untouched if no mode was found. UGA reports neither masks nor an address,
	// so a 32-bit layout with blue in the lowest byte is filled in and lfb_base is not set.
	if (width || height) {
		si->orig_video_isVGA = VIDEO_TYPE_EFI;
		si->lfb_width = (u16)width;
		si->lfb_height = (u16)height;
		si->lfb_depth = 32;
		si->red_size = 8;
		si->red_pos = 16;
		si->green_size = 8;
		si->green_pos = 8;
		si->blue_size = 8;
		si->blue_pos = 0;
		si->rsvd_size = 8;
		si->rsvd_pos = 24;
	}
	efi_free_pool(handles);
}

} /* extern "C" */
