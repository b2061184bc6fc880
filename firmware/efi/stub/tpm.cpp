// Measured boot: tagged events for what reaches the stub from outside (the
// initrd, the load options) into PCR 9 or the confidential-computing
// register it maps to, and a copy of the firmware's event log for the
// kernel proper.
#include <boot/efi_protocols.h>
#include <boot/string.h>

extern "C" {

struct measured_event {
	u32 pcr;
	u32 event_id;
	u32 description_length; /* with the NUL */
	char description[52];
};
static_assert(sizeof(measured_event) == 64);

static const measured_event measured_event_table[2] = {
	{ 9, 0x8f3b22ec, 13, "Ostri initrd" },
	{ 9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions" },
};

static const efi_guid_t tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
static const efi_guid_t cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
static const efi_guid_t tcg2_final_guid = EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
static const efi_guid_t cc_final_guid = EFI_CC_FINAL_EVENTS_TABLE_GUID;
static const efi_guid_t eventlog_guid = TPM_EVENT_LOG_TABLE_GUID;

#define EV_NO_ACTION 3u
#define EV_EVENT_TAG 6u
#define TAGGED_EVENT_HEADER 26u

static u16 get16(const u8 *p)
{
	return (u16)(p[0] | p[1] << 8);
}
static u32 get32(const u8 *p) { return get16(p) | (u32)get16(p + 2) << 16; }
static void put16(u8 *p, u16 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
}
static void put32(u8 *p, u32 v)
{
	put16(p, (u16)v);
	put16(p + 2, (u16)(v >> 16));
}

static u64 locate(const efi_guid_t *guid)
{
	u64 proto = 0;
	if (efi_locate_protocol(guid, 0, &proto) != EFI_SUCCESS)
		return 0;
	return proto;
}

efi_status_t measure_tagged_event(u64 data, u64 length, u32 index)
{
	const measured_event &ev = measured_event_table[index];
	efi_status_t status;
	u32 reg = ev.pcr;

	u64 proto = locate(&tcg2_guid);
	if (!proto) {
		proto = locate(&cc_guid);
		if (!proto)
			return EFI_UNSUPPORTED;
		u32 mr = 0;
		const efi_arg a[] = { efi_w((u64)ev.pcr), efi_w(&mr) };
		status = efi_protocol_call(proto, EFI_CC_MAP_PCR_TO_MR_INDEX, 2, a);
		if (status != EFI_SUCCESS)
			goto fail;
		reg = mr;
	}

	{
		u32 size = TAGGED_EVENT_HEADER + ev.description_length;
		void *buf = nullptr;
		status = efi_allocate_pool(EfiLoaderData, size, &buf);
		if (status != EFI_SUCCESS)
			goto fail;
		u8 *rec = (u8 *)buf;
		put32(rec + 0, size);
		put32(rec + 4, 14);
		put16(rec + 8, 1);
		put32(rec + 10, reg);
		put32(rec + 14, EV_EVENT_TAG);
		put32(rec + 18, ev.event_id);
		put32(rec + 22, ev.description_length);
		memcpy(rec + 26, ev.description, ev.description_length);

		const efi_arg a[] = { efi_u64(0), efi_u64(data), efi_u64(length), efi_w(rec) };
		status = efi_protocol_call(proto, EFI_TCG_HASH_LOG_EXTEND_EVENT, 4, a);
		efi_free_pool(buf);
		if (status != EFI_SUCCESS)
			goto fail;
	}
	return EFI_SUCCESS;

fail:
	stub_printk(STUB_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", (int)index,
		    (unsigned long)status);
	return status;
}

static const char id_event_signature[16] = "Spec ID Event03";

s32 event_log_entry_size(const void *entry, const void *first)
{
	const u8 *f = (const u8 *)first, *e = (const u8 *)entry;

	// First event in the SHA-1 layout: pcr, type, 20-byte digest, size, data.
	if (get32(f) != 0 || get32(f + 4) != EV_NO_ACTION)
		return 0;
	for (int i = 0; i < 20; i++)
		if (f[8 + i])
			return 0;
	const u8 *id_event = f + 32;
	if (memcmp(id_event, id_event_signature, sizeof(id_event_signature)) != 0)
		return 0;
	u32 num_algs = get32(id_event + 24);
	const u8 *algs = id_event + 28;

	u32 count = get32(e + 8);
	if (num_algs == 0 || num_algs != count)
		return 0;

	u32 off = 12;
	for (u32 i = 0; i < count; i++) {
		u16 id = get16(e + off);
		u32 j = 0;
		while (j < num_algs && get16(algs + 4 * j) != id)
			j++;
		if (j == num_algs)
			return 0;
		off += 2 + get16(algs + 4 * j + 2);
	}
	u32 event_size = get32(e + off);
	if (get32(e + 4) == 0 && event_size == 0)
		return 0;
	return (s32)(off + 4 + event_size);
}

static efi_status_t get_event_log(u64 proto, u32 format, u64 *start, u64 *last)
{
	u8 truncated = 0;
	*start = *last = 0;
	// EFI_PHYSICAL_ADDRESS results are 64 bits wide under both firmware widths.
	const efi_arg a[] = { efi_w((u64)format), efi_w(start), efi_w(last), efi_w(&truncated) };
	return efi_protocol_call(proto, EFI_TCG_GET_EVENT_LOG, 4, a);
}

void install_tpm_event_log_table(void)
{
	u64 start = 0, last = 0, final_table = 0;
	u8 version;
	efi_status_t status;

	u64 proto = locate(&tcg2_guid);
	if (proto) {
		status = get_event_log(proto, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last);
		if (status != EFI_SUCCESS || !start) {
			status = get_event_log(proto, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &start, &last);
			version = 1;
		} else {
			version = 2;
			final_table = find_config_table(tcg2_final_guid);
		}
	} else {
		proto = locate(&cc_guid);
		if (!proto)
			return;
		status = get_event_log(proto, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last);
		version = 2;
		final_table = find_config_table(cc_final_guid);
	}
	if (status != EFI_SUCCESS || !start)
		return;

	const void *log = (const void *)(uintptr_t)start;
	u64 size = 0;
	if (last) {
		const u8 *l = (const u8 *)(uintptr_t)last;
		if (version == 1)
			size = (last - start) + 32 + get32(l + 28);
		else
			size = (last - start) + (u64)event_log_entry_size(l, log);
	}

	void *buf = nullptr;
	if (efi_allocate_pool(EfiLoaderData, 12 + size, &buf) != EFI_SUCCESS) {
		stub_printk(STUB_ERR "ERROR: Unable to allocate memory for event log\n");
		return;
	}

	u32 final_size = 0;
	if (final_table) {
		const u8 *t = (const u8 *)(uintptr_t)final_table;
		// clang-format off
		s32 nr = (s32)*(const u64 *)(t + 8);
		// clang-format on
		const u8 *events = t + 16;
		for (s32 i = 0; i < nr; i++) {
			s32 n = event_log_entry_size(events + final_size, log);
			if (n <= 0)
				break; // the walk cannot move past an entry it cannot size
			final_size += (u32)n;
		}
	}

	memset(buf, 0, 12 + size);
	ostri_efi_tpm_eventlog *t = (ostri_efi_tpm_eventlog *)buf;
	t->size = (u32)size;
	t->final_events_preboot_size = final_size;
	t->version = version;
	memcpy(t->log, log, size);
	if (install_noted_config_table(&eventlog_guid, buf) != EFI_SUCCESS)
		efi_free_pool(buf);
}

} /* extern "C" */
