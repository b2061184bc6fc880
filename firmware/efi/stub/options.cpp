// Load options to command line, and the options the stub itself obeys.
#include <boot/efi.h>
#include <boot/cmdline.h>
#include <boot/printf.h>
#include <boot/string.h>

// Turns the UTF-16 load options into a UTF-8 command line and sets the stub's flags from it. The
// conversion measures the raw options, unwraps them if firmware passed a whole boot descriptor,
// counts the output bytes, then allocates and prints. parse_stub_options works on a scratch copy
// and leaves its results in the globals below, so it must run before code that reads them.
#define COMMAND_LINE_LIMIT 2047

extern "C" {

u8 stub_nokaslr;
u8 stub_noinitrd;
u8 stub_no5lvl;
s32 stub_mem_encrypt;
u8 stub_nochunk;
u8 stub_disable_pci_dma;
u8 load_option_warned[2];

static u16 get16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 get32(const u8 *p) { return get16(p) | (u32)get16(p + 2) << 16; }

// Both outputs stay unchanged unless the data parses as a complete descriptor: attributes, path
// length, NUL-terminated description, device path, then the optional data.
void apply_load_option_quirk(u64 *options, u32 *size)
{
	const u8 *p = (const u8 *)(uintptr_t)*options;
	u32 sz = *size;

	if (!p || sz < 6)
		return;
	// Ordinary text fails this test: "ab" in UTF-16 reads as 0x00620061, which has bits outside
	// the mask.
	if (get32(p) & ~0x00001f09u)
		return;
	u16 file_path_len = get16(p + 4);

	u32 off = 6;
	for (;;) {
		if (sz - off < 2)
			return;
		u16 ch = get16(p + off);
		off += 2;
		if (ch == 0)
			break;
	}

	u32 path_start = off;
	for (;;) {
		if (sz - off < 4)
			return;
		u8 type = p[off], subtype = p[off + 1];
		u16 len = get16(p + off + 2);
		// A node shorter than its own header would stall the walk, and one past the end would
		// leave the buffer.
		if (len < 4 || len > sz - off)
			return;
		off += len;
		if ((type & 0x7f) == 0x7f && subtype == 0xff)
			break;
	}
	// The walked path must have exactly the length that the header states; otherwise the data is
	// taken as plain options.
	if (off - path_start != file_path_len)
		return;

	u32 rest = sz - off;
	*options = rest ? (u64)(uintptr_t)(p + off) : 0;
	*size = rest;

	if (!load_option_warned[0]) {
		load_option_warned[0] = 1;
		stub_printk(STUB_WARN "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
	}
	if (!load_option_warned[1]) {
		load_option_warned[1] = 1;
		stub_printk(STUB_WARN "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
	}
}

static u32 read_u32_field(u64 table, efi_field f)
{
	return *(const u32 *)(uintptr_t)(table + (firmware_is_64bit ? f.off64 : f.off32));
}

char *convert_load_options_to_cmdline(u64 loaded_image, int *length)
{
	u64 options = efi_read_field(loaded_image, EFI_LI_LOAD_OPTIONS);
	u32 size = read_u32_field(loaded_image, EFI_LI_LOAD_OPTIONS_SIZE);

	// Must come before the quirk, so that the measurement covers what the firmware really passed.
	if (size)
		measure_tagged_event(options, size, 1);
	apply_load_option_quirk(&options, &size);

	const u16 *s = (const u16 *)(uintptr_t)options;
	u32 units = s ? size / 2 : 0;
	int len = 0, safe_len = 0;
	bool in_quote = false;

	// Counts UTF-8 bytes only; the text is written later. safe_len remembers the length before the
	// latest space outside quotes.
	for (u32 i = 0; i < units;) {
		u16 c = s[i++];
		if (c < 0x80) {
			if (c == 0 || c == '\n')
				break;
			if (c == '"')
				in_quote = !in_quote;
			else if ((char_class_table[c] & CHAR_CLASS_SPACE) && !in_quote)
				safe_len = len;
			len += 1;
		} else if (c < 0x800) {
			len += 2;
		} else if (c >= 0xd800 && c <= 0xdbff) {
			// A high surrogate as the last unit is left out of the count.
			if (i == units)
				break;
			// A valid pair takes four bytes; a lone surrogate counts as three.
			if (s[i] >= 0xdc00 && s[i] <= 0xdfff) {
				i++;
				len += 4;
			} else {
				len += 3;
			}
		} else {
			len += 3;
		}
		if (len > COMMAND_LINE_LIMIT) {
			// Cutting at the last unquoted space drops the option that overflowed as a whole.
			// Without such a space the result is empty.
			len = safe_len;
			stub_printk(STUB_ERR "ERROR: Command line is too long: truncated to %d bytes\n", len);
			break;
		}
	}

	void *buf = nullptr;
	if (efi_allocate_pool(EfiLoaderData, (u64)len + 1, &buf) != EFI_SUCCESS)
		return nullptr;
	static const u16 no_options = 0;
	// len limits the output to the bytes counted above, and the reported length includes the NUL.
	snprintf((char *)buf, (size_t)len + 1, "%.*ls", len, (const wchar_t *)(s ? s : &no_options));
	*length = len + 1;
	return (char *)buf;
}

efi_status_t parse_stub_options(const char *cmdline)
{
	if (!cmdline)
		return EFI_SUCCESS;

	size_t n = strnlen(cmdline, COMMAND_LINE_LIMIT);
	void *copy = nullptr;
	efi_status_t status = efi_allocate_pool(EfiLoaderData, n + 1, &copy);
	if (status != EFI_SUCCESS)
		return status;
	char *str = (char *)copy;
	memcpy(str, cmdline, n);
	str[n] = 0;

	str = skip_spaces(str);
	while (*str) {
		char *param, *val;
		str = next_arg(str, &param, &val);
		// A bare "--" ends the options meant for the stub.
		if (!val && !strcmp(param, "--"))
			break;

		if (!strcmp(param, "nokaslr")) {
			stub_nokaslr = 1;
		} else if (!strcmp(param, "quiet")) {
			stub_loglevel = 4;
		} else if (!strcmp(param, "noinitrd")) {
			stub_noinitrd = 1;
		} else if (!strcmp(param, "no5lvl")) {
			stub_no5lvl = 1;
		} else if (!strcmp(param, "mem_encrypt") && val) {
			if (parse_option_str(val, "on"))
				stub_mem_encrypt = 1;
			else if (parse_option_str(val, "off"))
				stub_mem_encrypt = -1;
		} else if (!strcmp(param, "efi") && val) {
			// These two are assigned anew by each "efi=" option, so "efi=nochunk efi=debug" ends
			// with nochunk off. The DMA flag below keeps its value unless named.
			stub_nochunk = parse_option_str(val, "nochunk");
			stub_nosoftreserve = parse_option_str(val, "nosoftreserve");
			if (parse_option_str(val, "disable_early_pci_dma"))
				stub_disable_pci_dma = 1;
			// Tested second, so it wins when one value holds both words.
			if (parse_option_str(val, "no_disable_early_pci_dma"))
				stub_disable_pci_dma = 0;
			if (parse_option_str(val, "debug"))
				stub_loglevel = 10;
		} else if (!strcmp(param, "video") && val && !strncmp(val, "efifb:", 6)) {
			parse_graphics_options(val + 6);
		}
	}

	efi_free_pool(copy);
	return EFI_SUCCESS;
}

} /* extern "C" */
