// Identity-map builder, initial maps, page attribute changes, the page-fault
// handler and the IDT installs, run on host memory: table pages are host
// pages entered by their own address, the "processor" state is a fake.
#include <boot/bootparam.h>
#include <boot/console.h>
#include <boot/idt.h>
#include <boot/ident_map.h>
#include <boot/pgtable_switch.h>
#include <boot/sev.h>

#include "boot_fatal_trap.h"
#include "fake_cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// A fake memory image: _head .. image_end with the page-table area inside.
asm(".data\n"
    ".balign 4096\n"
    ".globl _head\n_head:\n.skip 0x4000\n"
    ".globl page_table_area\npage_table_area:\n.skip 0x20000\n"
    ".globl image_end\nimage_end:\n"
    ".text\n");

extern "C" {
// Declared as arrays because only their addresses matter. The image is 0x4000 bytes of padding
// followed by a 0x20000-byte table area, so a pool starting at page_table_area holds 32 pages.
extern char _head[], image_end[], page_table_area[];

u32 paging_5level = 0, top_level_shift = 39, p4d_entries = 1;
u64 cached_sev_status;

static std::vector<std::string> events;
// All ones matches no address, since addr_in_ghcb_page compares it with a value whose low 12 bits
// are cleared. A test turns the GHCB case on by storing a page-aligned address here.
static u64 ghcb_page = ~0ull;

void x86_host_flush_page_cache(u64 page) { events.push_back("flush " + std::to_string(page)); }
u64 x86_host_probe_read(u64 address)
{
	events.push_back("probe");
	return address;
}

// Reads the live table entry at the moment a hook runs. Its value goes into the event text, so a
// test can tell whether the hook came before or after the entry was rewritten; 0 stands for no
// entry.
static u64 pte_at_call(u64 page)
{
	int level;
	u64 *e = ident_map_lookup(ident_map_top, page, &level);
	return e ? *e : 0;
}
void snp_make_page_shared(u64 paddr) { events.push_back("shared " + std::to_string(pte_at_call(paddr))); }
void snp_make_page_private(u64 paddr) { events.push_back("private " + std::to_string(pte_at_call(paddr))); }
u64 sev_map_cc_blob(u64 top)
{
	events.push_back("cc_blob");
	return top;
}
void snp_reject_unsupported_features(void) { events.push_back("reject"); }
bool addr_in_ghcb_page(u64 addr) { return (addr & ~0xfffull) == ghcb_page; }
void ghcb_teardown(void) { events.push_back("ghcb_teardown"); }

// These are never entered; the IDT test only compares their addresses with the gate targets.
void page_fault_entry_stub(void) {}
void nmi_entry_stub(void) {}
void vc_stage1_entry_stub(void) {}
void vc_stage2_entry_stub(void) {}
void unexpected_exception_stubs(void) {}
void precopy_exception_stop(void) {}
void precopy_nmi_return(void) {}
}

namespace {

std::string serial_out;
// Reports the transmitter as empty on each status read, so code that polls before sending a byte
// does not spin forever.
u8 fake_in(u16 port) { return port == 0x3f8 + UART_LSR ? UART_LSR_THRE : 0; }
void fake_out(u8 v, u16 port)
{
	if (port == 0x3f8)
		serial_out += (char)v;
}
void fake_outw(u16, u16) {}

// A zeroed page that stands for tables other than the boot stage's own. CR3 points here by
// default, which makes init build fresh tables instead of extending those in page_table_area.
alignas(4096) u8 other_tables[4096];
alignas(4096) boot_params params;
alignas(64) char cmdline[64] = "console=ttyS0 nokaslr";
alignas(16) u8 setup_blob[3 * 4096];

u64 addr(const void *p) { return (u64)(uintptr_t)p; }

class IdentMap : public ::testing::Test {
protected:
	// Also called directly inside some tests to start over with a different paging mode or table
	// layout, so state that a case changes must be reset here.
	void SetUp() override
	{
		paging_5level = 0;
		top_level_shift = 39;
		p4d_entries = 1;
		memory_encryption_mask = 0;
		cached_sev_status = 0;
		physical_address_mask = 0x000fffffffffffffull;
		ghcb_page = ~0ull;
		// What the confidential-guest code installs (sev_install_paging_hooks).
		ident_map_guest = { sev_map_cc_blob, snp_reject_unsupported_features, snp_make_page_shared,
				    snp_make_page_private, addr_in_ghcb_page };
		events.clear();
		fake_cpu_reset();
		memset(page_table_area, 0xcc, 0x20000); // the pool must be cleared by init
		memset(other_tables, 0, sizeof(other_tables));
		memset(&params, 0, sizeof(params));
		// The command line is a 64-bit host address, so it is split over two 32-bit fields: the
		// low half here, the high half in the ext field. Dropping the high half would lose any
		// buffer above 4 GiB.
		params.hdr.cmd_line_ptr = (u32)addr(cmdline);
		params.ext_cmd_line_ptr = (u32)(addr(cmdline) >> 32);
		fake_cpu.cr[3] = addr(other_tables);
		ident_map_top = nullptr;
		serial_out.clear();
		port_access_ops = { fake_in, fake_out, fake_outw };
		serial_port_base = 0x3f8;
		screen_cols = 0;
	}

	// True when the lookup finds an entry for the address. Level 2 means a 2 MiB block, level 1 a
	// 4 KiB page.
	static bool mapped(u64 a, int *level_out = nullptr)
	{
		int level;
		u64 *e = ident_map_lookup(ident_map_top, a, &level);
		if (level_out)
			*level_out = level;
		return e != nullptr;
	}

	// The 4 GiB map of the 32-bit entry in the first six pool pages.
	void build_32bit_tables()
	{
		// The page is indexed as one flat u64 array with 512 entries per page: t[0] is the top
		// level, t[512] starts the level-3 page and t[1024] the four level-2 pages. Their 2048
		// entries of 2 MiB each cover exactly 4 GiB.
		u64 *t = (u64 *)page_table_area;
		memset(t, 0, 6 * 4096);
		t[0] = addr(page_table_area + 0x1000) | 7;
		for (int i = 0; i < 4; i++)
			t[512 + i] = addr(page_table_area + 0x2000 + i * 0x1000) | 7;
		for (u64 i = 0; i < 2048; i++)
			t[1024 + i] = (i << 21) | 0x183;
		fake_cpu.cr[3] = addr(page_table_area);
	}
};

TEST_F(IdentMap, FreshTablesMapImageParamsCmdlineAndSetupData)
{
	// Two records, the second one crossing a 2 MiB boundary of its own.
	auto *a = (setup_data *)setup_blob;
	a->len = 32;
	a->next = 0;
	params.hdr.setup_data = addr(a);
	// Three 2 MiB blocks, aligned so that block borders are known. The record touches the first
	// two; the third must stay unmapped, which shows that mapping stops at the end of the record.
	static u8 *big = (u8 *)aligned_alloc(0x200000, 0x600000);
	// Starts 16 bytes below the border, so a length of 64 reaches into the next block. Mapping
	// just the block that holds the header would leave the tail absent.
	auto *b = (setup_data *)(big + 0x200000 - 16);
	b->next = 0;
	b->len = 64;
	a->next = addr(b);

	init_identity_maps(&params);
	EXPECT_EQ(addr(ident_map_top), addr(page_table_area));
	EXPECT_EQ(fake_cpu.cr[3], addr(page_table_area));
	EXPECT_EQ(current_boot_params, &params);
	int level;
	for (u64 p : { addr(_head), addr(image_end) - 1, addr(&params), addr(cmdline), addr(a), addr(b),
		       addr(big + 0x200000 + 47) }) {
		ASSERT_TRUE(mapped(p, &level)) << std::hex << p;
		EXPECT_EQ(level, 2);
		u64 *e = ident_map_lookup(ident_map_top, p, &level);
		// Each leaf maps its block to itself: for p = 0x12345678 the entry would be 0x12200000 |
		// 0x1e3 = 0x122001e3.
		EXPECT_EQ(*e, (p & ~0x1fffffull) | 0x1e3);
	}
	EXPECT_FALSE(mapped(addr(big + 0x400000)));
	// A link to a lower table carries 0x63, without bit 7, which would mark a large-page leaf.
	EXPECT_EQ(ident_map_top[(addr(_head) >> 39) & 511] & 0xfff, 0x63u);
	EXPECT_EQ(events, (std::vector<std::string>{ "cc_blob", "reject" }));
	EXPECT_EQ(pgt_pool.base, addr(page_table_area));
	EXPECT_EQ(pgt_pool.size, 0x20000u);
	free(big);
}

TEST_F(IdentMap, ThirtyTwoBitTablesAreExtendedInPlace)
{
	build_32bit_tables();
	// Room for three pages: the level-3 page and the first two level-2 pages. The top-level page
	// is left out because init may add links there for host addresses above 4 GiB.
	u64 before[3 * 512];
	memcpy(before, page_table_area + 0x1000, sizeof(before));
	init_identity_maps(&params);
	EXPECT_EQ(addr(ident_map_top), addr(page_table_area));
	// The six pages of the existing tables are taken out of the pool, otherwise the first
	// allocation would overwrite tables in use. That leaves 0x20000 - 0x6000 = 0x1a000 bytes, or
	// 26 pages.
	EXPECT_EQ(pgt_pool.base, addr(page_table_area) + 0x6000);
	EXPECT_EQ(pgt_pool.size, 0x1a000u);
	// Nothing below 4 GiB was rewritten (the 0x183 leaves are left alone).
	EXPECT_EQ(memcmp(before, page_table_area + 0x1000, sizeof(before)), 0);
	EXPECT_TRUE(mapped(0x12345678));
	EXPECT_TRUE(mapped(addr(&params)));
}

TEST_F(IdentMap, PoolLimitsAndExhaustion)
{
	struct {
		bool tables32;
		u64 pages;
	} cases[] = { { true, 26 }, { false, 32 } };
	for (auto &c : cases) {
		SetUp();
		if (c.tables32)
			build_32bit_tables();
		init_identity_maps(&params);
		u64 served = pgt_pool.used / 4096;
		// Each new GiB-aligned block far from everything needs a new level-2
		// table (and one level-3 table for its 512 GiB region).
		u64 base = 0x100000000000ull; // 16 TiB
		std::string msg;
		bool halted = boot_catch_fatal(
			[&] {
				// Forty blocks need at least forty level-2 pages, more than either pool size, so
				// the loop cannot finish without hitting the limit.
				for (int i = 0; i < 40; i++) {
					identity_map_range(base + (u64)i * 0x40000000, base + (u64)i * 0x40000000 + 1);
					// Updated after each successful call, so after the halt it still holds the
					// count from the last range that was mapped completely.
					served = pgt_pool.used / 4096;
				}
			},
			&msg);
		EXPECT_TRUE(halted);
		EXPECT_EQ(msg, "Error: kernel_ident_mapping_init() failed\n");
		EXPECT_EQ(served, c.pages);
		EXPECT_EQ(pgt_pool.used / 4096, c.pages);
		EXPECT_EQ(pgt_pool_alloc_page(&pgt_pool), nullptr);
	}
}

TEST_F(IdentMap, RangeRoundingAndRepeats)
{
	init_identity_maps(&params);
	u64 used = pgt_pool.used;
	u64 x = 0x7f0000000000ull;
	identity_map_range(x, x); // empty after rounding
	EXPECT_EQ(pgt_pool.used, used);
	EXPECT_FALSE(mapped(x));
	// The start rounds down to x and the end is already aligned, so exactly one block is filled.
	identity_map_range(x + 0x1fffff, x + 0x200000); // one byte: its whole block
	EXPECT_TRUE(mapped(x));
	EXPECT_TRUE(mapped(x + 0x1fffff));
	EXPECT_FALSE(mapped(x + 0x200000));
	std::vector<u8> snap((u8 *)page_table_area, (u8 *)page_table_area + 0x20000);
	size_t writes = fake_cpu.cr3_writes.size();
	identity_map_range(x, x + 0x200000);
	identity_map_range(x + 5, x + 6);
	EXPECT_EQ(memcmp(snap.data(), page_table_area, 0x20000), 0);
	EXPECT_EQ(fake_cpu.cr3_writes.size(), writes); // only absent entries filled: no reload
}

TEST_F(IdentMap, FiveLevelIndexing)
{
	paging_5level = 1;
	top_level_shift = 48;
	p4d_entries = 512;
	init_identity_maps(&params);
	// Both addresses have index 0 at shift 48, but at shift 39 they have indexes 0 and 1. They
	// must therefore share one top-level entry and part ways one level below.
	u64 lo = 0x100000000ull, hi = 0x8000000000ull + 0x200000; // 4 GiB, 512 GiB + 2 MiB
	identity_map_range(lo, lo + 1);
	identity_map_range(hi, hi + 1);
	EXPECT_TRUE(mapped(lo));
	EXPECT_TRUE(mapped(hi));
	// Clearing the low 12 flag bits leaves the address of the next table, which is usable as a
	// pointer because table pages are entered by their host address.
	u64 *p4d = (u64 *)(ident_map_top[0] & ~0xfffull);
	EXPECT_TRUE(p4d[0] & 1);
	EXPECT_TRUE(p4d[1] & 1);
	// The same address under 4-level paging lands in top-level entry 1.
	SetUp();
	init_identity_maps(&params);
	identity_map_range(hi, hi + 1);
	EXPECT_TRUE(ident_map_top[1] & 1);
}

TEST_F(IdentMap, DecryptAndEncryptSplitOnceAndOrderTheHooks)
{
	memory_encryption_mask = 1ull << 47;
	init_identity_maps(&params);
	// Init must take the encryption bit out of the address mask, or it would be read as part of
	// the physical address in an entry.
	EXPECT_EQ(physical_address_mask, 0x000fffffffffffffull & ~(1ull << 47));
	// This address has bit 47 clear, so the encryption bit can be told apart from the address in
	// the entries below.
	u64 block = 0x7e0000000000ull, page = block + 0x5000;
	identity_map_range(block, block + 1);
	int level;
	ASSERT_EQ(*ident_map_lookup(ident_map_top, block, &level), block | 0x1e3 | (1ull << 47));
	u64 used = pgt_pool.used;
	events.clear();
	ASSERT_EQ(mark_page_decrypted(page), 0);
	// One page for the level-1 table that replaces the 2 MiB entry with 512 small ones.
	EXPECT_EQ(pgt_pool.used, used + 4096);
	EXPECT_TRUE(mapped(page, &level));
	EXPECT_EQ(level, 1);
	// 0x163 is 0x1e3 without 0x80. Bit 7 means "large page" only at the upper levels and selects a
	// memory type in a 4 KiB entry, so the split must drop it.
	EXPECT_EQ(*ident_map_lookup(ident_map_top, page, &level), page | 0x163);
	EXPECT_EQ(*ident_map_lookup(ident_map_top, page + 0x1000, &level), (page + 0x1000) | 0x163 | (1ull << 47));
	// The hypervisor call sees the still-private entry.
	EXPECT_EQ(events, (std::vector<std::string>{ "probe", "flush " + std::to_string(page),
						     "shared " + std::to_string(page | 0x163 | (1ull << 47)) }));
	events.clear();
	ASSERT_EQ(mark_page_decrypted(page + 0x3000), 0);
	EXPECT_EQ(pgt_pool.used, used + 4096); // no second split
	events.clear();
	ASSERT_EQ(mark_page_encrypted(page), 0);
	// Here the hook sees the encryption bit already set: the entry is rewritten first and the page
	// made private afterwards, the reverse of the decrypt order.
	EXPECT_EQ(events, (std::vector<std::string>{ "probe", "flush " + std::to_string(page),
						     "private " + std::to_string(page | 0x163 | (1ull << 47)) }));
	events.clear();
	ASSERT_EQ(mark_page_not_present(page), 0);
	// The encryption state does not change, so there is neither a cache flush nor a hook call.
	EXPECT_EQ(events, (std::vector<std::string>{ "probe" }));
	EXPECT_FALSE(mapped(page));
	EXPECT_TRUE(mapped(page + 0x1000));
}

TEST_F(IdentMap, SplitWithoutPoolPageChangesNothing)
{
	init_identity_maps(&params);
	u64 block = 0x7d0000000000ull;
	identity_map_range(block, block + 1);
	// Makes the pool look full without mapping anything, so the split fails on its first
	// allocation.
	pgt_pool.used = pgt_pool.size;
	int level;
	u64 before = *ident_map_lookup(ident_map_top, block, &level);
	// -12 is -ENOMEM. The table page must be obtained before the block entry is touched, so a
	// failure leaves the 2 MiB mapping whole.
	EXPECT_EQ(mark_page_not_present(block + 0x1000), -12);
	EXPECT_EQ(*ident_map_lookup(ident_map_top, block, &level), before);
	EXPECT_EQ(level, 2);
}

class PageFault : public IdentMap {
protected:
	// Runs the handler as if the processor had faulted and returns the serial output, a '|', and
	// the fatal message. halted stays false when the handler returns, meaning the instruction
	// would be retried.
	std::string fault(u64 cr2, u64 error, u64 ip, bool *halted)
	{
		fake_cpu.cr[2] = cr2;
		pt_regs regs{};
		regs.ip = ip;
		serial_out.clear();
		std::string msg;
		*halted = boot_catch_fatal([&] { handle_boot_page_fault(&regs, error); }, &msg);
		return serial_out + "|" + msg;
	}
};

TEST_F(PageFault, AbsentPageIsMappedAndRetried)
{
	init_identity_maps(&params);
	size_t writes = fake_cpu.cr3_writes.size();
	bool halted;
	// Read, write and instruction fetch, all with bit 0 clear, which means the page was not
	// present.
	for (u64 error : { 0x0ull, 0x2ull, 0x10ull, 0x12ull }) {
		// Scaling by 2 MiB gives each error code its own block; otherwise the first case would map
		// the page for the rest.
		u64 a = 0x7c0000123456ull + error * 0x200000;
		fault(a, error, 0, &halted);
		EXPECT_FALSE(halted) << error;
		int level;
		EXPECT_TRUE(mapped(a, &level));
		EXPECT_TRUE(mapped(a & ~0x1fffffull));
		EXPECT_TRUE(mapped(a | 0x1fffff));
	}
	EXPECT_EQ(fake_cpu.cr3_writes.size(), writes);
}

TEST_F(PageFault, UnresolvableFaultsAreReported)
{
	init_identity_maps(&params);
	u64 head = addr(_head);
	bool halted;
	// clang-format off
	struct {
		// Bit 0 is a protection violation, bit 2 user mode and bit 3 a reserved bit. 0x4 and 0x8
		// are refused although bit 0 is clear, so testing that bit alone is not enough.
		u64 error;
		const char *msg;
	} codes[] = {{0x1, "Unexpected page-fault:"}, {0x4, "Unexpected page-fault:"},
	             {0x8, "Unexpected page-fault:"}, {0x3, "Unexpected page-fault:"},
	             {0xb, "Unexpected page-fault:"}, {0x19, "Unexpected page-fault:"}};
	// clang-format on
	for (auto &c : codes) {
		std::string out = fault(0x7b0000000abcull, c.error, head + 0x1234, &halted);
		EXPECT_TRUE(halted);
		char want[256];
		snprintf(want, sizeof(want),
			 "%s\r\nError Code: %016llx\r\nCR2: 0x00007b0000000abc\r\nRIP relative to _head: "
			 "0x0000000000001234\r\n",
			 c.msg, (unsigned long long)c.error);
		EXPECT_EQ(out.substr(0, strlen(want)), want) << out;
		EXPECT_NE(out.find("|Stopping.\n"), std::string::npos) << out;
		EXPECT_FALSE(mapped(0x7b0000000abcull));
	}
	// Error 0x2 on an absent page would normally be cured by mapping it, so the GHCB check has to
	// come before that.
	ghcb_page = 0x7b0000000000ull;
	std::string out = fault(0x7b0000000abcull, 0x2, head, &halted);
	EXPECT_TRUE(halted);
	EXPECT_EQ(out.rfind("Page-fault on GHCB page:", 0), 0u) << out;
}

TEST_F(PageFault, FaultsThatMappingCannotCureStopInsteadOfLooping)
{
	bool halted;
	// Before the boot stage's tables exist.
	std::string out = fault(0x7a0000000000ull, 0x2, 0, &halted);
	EXPECT_TRUE(halted);
	EXPECT_EQ(out.rfind("Unexpected page-fault:", 0), 0u);

	init_identity_maps(&params);
	// Already mapped: the fault cannot come from a missing entry.
	out = fault(addr(&params), 0x2, 0, &halted);
	EXPECT_TRUE(halted);
	EXPECT_EQ(out.rfind("Unexpected page-fault:", 0), 0u);

	// A split block whose 4 KiB entry was made not present.
	u64 block = 0x790000000000ull;
	identity_map_range(block, block + 1);
	// The level-2 entry now points to a table, so filling absent 2 MiB entries cannot bring this
	// page back and a retry would fault forever.
	ASSERT_EQ(mark_page_not_present(block + 0x2000), 0);
	out = fault(block + 0x2000, 0x2, 0, &halted);
	EXPECT_TRUE(halted);
	EXPECT_EQ(out.rfind("Unexpected page-fault:", 0), 0u);

	// Tables not the live ones.
	fake_cpu.cr[3] = addr(other_tables);
	// Entries added to tables that CR3 does not point to would not be seen by the processor, so
	// the fault would repeat.
	out = fault(0x780000000000ull, 0x0, 0, &halted);
	EXPECT_TRUE(halted);
	EXPECT_EQ(out.rfind("Unexpected page-fault:", 0), 0u);
	// Restored so that the next case passes the live-table check and gets as far as the
	// allocation.
	fake_cpu.cr[3] = addr(ident_map_top);

	// Pool exhausted.
	pgt_pool.used = pgt_pool.size;
	out = fault(0x770000000000ull, 0x2, 0, &halted);
	EXPECT_TRUE(halted);
	EXPECT_NE(out.find("|Error: kernel_ident_mapping_init() failed\n"), std::string::npos) << out;
}

TEST_F(IdentMap, IdtStagesAndTeardown)
{
	memset(boot_stage_idt, 0, sizeof(gate_struct) * BOOT_IDT_ENTRIES);
	install_early_vc_idt();
	// Joins the handler address from its three parts in the gate: bits 0-15, 16-31 and 32-63.
	auto gate_target = [](int v) {
		const gate_struct &g = boot_stage_idt[v];
		return (u64)g.offset_low | ((u64)g.offset_middle << 16) | ((u64)g.offset_high << 32);
	};
	// The limit is the offset of the last byte: 32 gates of 16 bytes are 512 bytes, so 0x1ff.
	EXPECT_EQ(fake_cpu.idt.size, 0x1ff);
	EXPECT_EQ(fake_cpu.idt.address, addr(boot_stage_idt));
	EXPECT_EQ(gate_target(29), addr((void *)vc_stage1_entry_stub));
	// A present trap gate for ring 0 with no separate interrupt stack.
	EXPECT_EQ(boot_stage_idt[29].bits, 0x8f00);
	EXPECT_EQ(boot_stage_idt[29].segment, 0x10);
	// Before the copy nothing can report: every other vector stops the
	// processor, and an NMI is dismissed.
	for (int v : { 0, 6, 8, 13, 14, 31 }) {
		EXPECT_EQ(gate_target(v), addr((void *)precopy_exception_stop)) << v;
		EXPECT_EQ(boot_stage_idt[v].bits, 0x8f00) << v;
	}
	EXPECT_EQ(gate_target(2), addr((void *)precopy_nmi_return));

	for (u64 status : { 0ull, 1ull, 3ull, 7ull }) {
		// Puts the stage 1 gate back at vector 29, so each pass proves that install_boot_idt
		// itself replaced or cleared it.
		install_early_vc_idt();
		cached_sev_status = status;
		install_boot_idt();
		EXPECT_EQ(gate_target(14), addr((void *)page_fault_entry_stub));
		EXPECT_EQ(gate_target(2), addr((void *)nmi_entry_stub));
		EXPECT_EQ(boot_stage_idt[2].bits, 0x8f00);
		// Only bit 1 decides: statuses 0 and 1 leave vector 29 empty, while 3 and 7 install the
		// stage 2 handler.
		if (status & 2) {
			EXPECT_EQ(gate_target(29), addr((void *)vc_stage2_entry_stub));
		} else {
			static const gate_struct zero{};
			EXPECT_EQ(memcmp(&boot_stage_idt[29], &zero, sizeof(zero)), 0);
		}
		// Every vector without a handler of its own reaches the report, each
		// through its own stub.
		for (int v : { 0, 1, 3, 6, 8, 13, 31 }) {
			EXPECT_EQ(boot_stage_idt[v].bits, 0x8f00) << v;
			// The stubs lie 16 bytes apart, so vector 13 must point 208 bytes past the start. A
			// change of stub size must be matched here.
			EXPECT_EQ(gate_target(v), addr((void *)unexpected_exception_stubs) + 16 * (u64)v) << v;
		}
	}

	spurious_nmi_count = 0;
	for (int i = 0; i < 3; i++)
		count_spurious_nmi(nullptr, 0);
	EXPECT_EQ(spurious_nmi_count, 3u);

	events.clear();
	teardown_exception_handling();
	EXPECT_EQ(events, (std::vector<std::string>{ "ghcb_teardown" }));
	EXPECT_EQ(fake_cpu.idt.size, 0);
	EXPECT_EQ(fake_cpu.idt.address, 0u);
}

} // namespace
