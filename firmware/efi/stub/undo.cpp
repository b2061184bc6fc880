// What a start sets aside for the kernel proper (pages, pool records,
// configuration tables, read-only text, setup_data records), noted as it is
// made so that a start that fails gives all of it back before Exit, newest
// first: a boot manager that retries, or a user at the shell, must not see
// the firmware's memory shrink with every failed start.
#include <boot/efi_protocols.h>
#include <boot/string.h>

// More than a start ever notes (17 at most today): the boot parameters
// page and the command line of pe_entry_body, the trampoline and the kernel
// (pages and read-only text each), the initrd (pages, pool and table), two
// each for the seed, event log and unaccepted-memory tables, the setup_data
// tail and the e820 extension.
#define UNDO_SLOTS 24

extern "C" {

enum : u8 {
	UNDO_PAGES = 1,
	UNDO_POOL,
	UNDO_TABLE,
	UNDO_READ_ONLY,
	UNDO_SETUP_DATA,
};

struct stub_undo_entry {
	u8 kind;
	const efi_guid_t *guid;
	u64 addr;
	u64 arg; // bytes (pages, pool to wipe, read-only range) or previous table
};

static stub_undo_entry stub_undo_log[UNDO_SLOTS];
static u32 stub_undo_count;
static bool stub_undo_full_warned;

static void note(u8 kind, const efi_guid_t *guid, u64 addr, u64 arg)
{
	// Noting happens under boot services: the console still works.
	if (stub_undo_count == UNDO_SLOTS) {
		if (!stub_undo_full_warned)
			stub_printk(STUB_WARN "WARNING: Undo record full: a failed start will not give everything back\n");
		stub_undo_full_warned = true;
		return;
	}
	stub_undo_log[stub_undo_count++] = { kind, guid, addr, arg };
}

void stub_undo_reset(void)
{
	stub_undo_count = 0;
	stub_undo_full_warned = false;
}

void stub_undo_pages(u64 address, u64 size) { note(UNDO_PAGES, nullptr, address, size); }
void stub_undo_pool(void *buf, u64 wipe_bytes) { note(UNDO_POOL, nullptr, (u64)(uintptr_t)buf, wipe_bytes); }
void stub_undo_table(const efi_guid_t *guid, u64 previous) { note(UNDO_TABLE, guid, 0, previous); }
void stub_undo_read_only(u64 start, u64 size) { note(UNDO_READ_ONLY, nullptr, start, size); }
void stub_undo_setup_data(u64 link) { note(UNDO_SETUP_DATA, nullptr, link, 0); }

void stub_undo_all(void)
{
	// Past ExitBootServices nothing can be given back.
	if (stub_boot_services_exited)
		return;
	while (stub_undo_count) {
		const stub_undo_entry &e = stub_undo_log[--stub_undo_count];
		switch (e.kind) {
		case UNDO_PAGES:
			release_pages(e.arg, e.addr);
			break;
		case UNDO_POOL:
			if (e.arg)
				memset((void *)(uintptr_t)e.addr, 0, e.arg);
			efi_free_pool((void *)(uintptr_t)e.addr);
			break;
		case UNDO_TABLE:
			// Put back what the entry held before, or remove it.
			efi_install_configuration_table(e.guid, e.arg);
			break;
		case UNDO_READ_ONLY: {
			// Freed pages must not stay read-only for their next owner.
			const efi_arg a[] = { efi_u64(e.addr), efi_u64(e.arg), efi_u64(EFI_MEMORY_RO) };
			efi_protocol_call(stub_memory_attribute_protocol, EFI_MEMATTR_CLEAR, 3, a);
			break;
		}
		case UNDO_SETUP_DATA: {
			// Records appended behind this link are ours, in pool memory.
			void *link = (void *)(uintptr_t)e.addr;
			u64 node, next = 0;
			memcpy(&node, link, sizeof(node));
			for (; node; node = next) {
				memcpy(&next, (const void *)(uintptr_t)(node + __builtin_offsetof(setup_data, next)),
				       sizeof(next));
				efi_free_pool((void *)(uintptr_t)node);
			}
			memcpy(link, &next, sizeof(next));
			break;
		}
		}
	}
}

} /* extern "C" */
