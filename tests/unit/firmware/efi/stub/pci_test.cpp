// PCI option ROMs as setup_data records and bus mastering stopped below
// bridges, against fake PCI I/O instances.
#include <gtest/gtest.h>

#include "proto_world.h"

namespace {

const efi_guid_t pci_guid = EFI_PCI_IO_PROTOCOL_GUID;
std::string seq; // D: disconnect, W: configuration write

// The protocol instance as the stub reads it: 18 method slots, then the ROM.
struct PciIoTable {
	u64 slots[18];
	u64 rom_size;
	u64 rom_image;
};
static_assert(offsetof(PciIoTable, rom_size) == 144 && offsetof(PciIoTable, rom_image) == 152);

struct FakePci : PciIoTable {
	u16 config[0x20] = {};
	u64 seg = 0, bus = 0, dev = 0, fn = 0;
	std::set<u32> failing_reads, failing_writes;
	bool location_fails = false;
	std::vector<std::pair<u32, u16>> writes;

	static efi_status_t EFIAPI read_fn(FakePci *p, u32 width, u32 off, u64 count, u16 *buf)
	{
		if (width != 1 || count != 1 || off >= 0x40)
			return EFI_INVALID_PARAMETER;
		if (p->failing_reads.count(off))
			return EFI_DEVICE_ERROR;
		*buf = p->config[off / 2];
		return EFI_SUCCESS;
	}
	static efi_status_t EFIAPI write_fn(FakePci *p, u32 width, u32 off, u64 count, const u16 *buf)
	{
		if (width != 1 || count != 1)
			return EFI_INVALID_PARAMETER;
		p->writes.push_back({ off, *buf });
		seq += 'W';
		if (p->failing_writes.count(off))
			return EFI_DEVICE_ERROR;
		p->config[off / 2] = *buf;
		return EFI_SUCCESS;
	}
	static efi_status_t EFIAPI location_fn(FakePci *p, u64 *s, u64 *b, u64 *d, u64 *f)
	{
		if (p->location_fails)
			return EFI_DEVICE_ERROR;
		*s = p->seg;
		*b = p->bus;
		*d = p->dev;
		*f = p->fn;
		return EFI_SUCCESS;
	}
	FakePci(u16 vendor, u16 device, u16 cls, u64 bus_ = 0) : PciIoTable{}
	{
		slots[EFI_PCI_IO_PCI_READ] = (u64)(uintptr_t)read_fn;
		slots[EFI_PCI_IO_PCI_WRITE] = (u64)(uintptr_t)write_fn;
		slots[EFI_PCI_IO_GET_LOCATION] = (u64)(uintptr_t)location_fn;
		config[0] = vendor;
		config[1] = device;
		config[2] = 0x0007; // command: I/O, memory, bus master
		config[5] = cls;
		bus = bus_;
	}
	void rom(const std::vector<u8> &image, u64 size)
	{
		rom_image = image.empty() ? 0 : (u64)(uintptr_t)image.data();
		rom_size = size;
	}
	u64 addr() { return (u64)(uintptr_t)this; }
};

std::vector<u64> disconnected;
efi_status_t EFIAPI disconnect_fn(u64 h, u64 driver, u64 child)
{
	if (driver || child)
		return EFI_INVALID_PARAMETER;
	disconnected.push_back(h);
	seq += 'D';
	return EFI_SUCCESS;
}

struct Pci : ::testing::Test {
	fake::Firmware f;
	world::World wd;
	boot_params bp;
	void SetUp() override
	{
		fake::reset_stub_state();
		world::install(f, wd);
		u64 fn = (u64)(uintptr_t)disconnect_fn;
		memcpy(f.bs + efi_services_method(EFI_BS_DISCONNECT_CONTROLLER).off64, &fn, 8);
		disconnected.clear();
		seq.clear();
		memset(&bp, 0, sizeof(bp));
	}
	std::vector<const pci_setup_rom *> records()
	{
		std::vector<const pci_setup_rom *> v;
		for (u64 p = bp.hdr.setup_data; p; p = ((const setup_data *)(uintptr_t)p)->next)
			v.push_back((const pci_setup_rom *)(uintptr_t)p);
		return v;
	}
};

std::vector<u8> rom_bytes(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(seed + i * 7);
	return v;
}

TEST_F(Pci, RomSizeLimits)
{
	struct Case {
		u64 size;
		bool image, taken;
	} cases[] = {
		{ 0, true, false },
		{ 1, true, true },
		{ 0x1000000, true, true },
		{ 0x1000001, true, false },
		{ 0x10000, false, false },
	};
	std::vector<u8> big = rom_bytes(0x1000001, 3);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		memset(&bp, 0, sizeof(bp));
		wd.handles.clear();
		FakePci p(0x1af4, 0x1000, 0x0200, 1);
		p.rom_image = c.image ? (u64)(uintptr_t)big.data() : 0;
		p.rom_size = c.size;
		world::add_handle(0x10, { { pci_guid, p.addr() } });
		collect_pci_option_roms(&bp);
		auto r = records();
		ASSERT_EQ(r.size(), c.taken ? 1u : 0u);
		if (c.taken) {
			EXPECT_EQ(r[0]->data.len, c.size + 48);
			EXPECT_EQ(r[0]->pcilen, c.size);
			EXPECT_EQ(memcmp(r[0]->romdata, big.data(), c.size), 0);
			free((void *)r[0]);
		}
	}
}

TEST_F(Pci, RecordsAppendedInHandleOrder)
{
	// A loader's record already in the list.
	alignas(8) static u8 loader_rec[32] = {};
	((setup_data *)loader_rec)->type = 4;
	bp.hdr.setup_data = (u64)(uintptr_t)loader_rec;

	std::vector<u8> a = rom_bytes(0x10000, 1), b = rom_bytes(512, 9);
	FakePci pa(0x8086, 0x100e, 0x0200, 2), pnone(0x1234, 0x1111, 0x0300), pb(0x1b36, 0x000d, 0x0c03, 0);
	pa.rom(a, a.size());
	pa.seg = 1;
	pa.dev = 3;
	pa.fn = 7;
	pb.rom(b, b.size());
	world::add_handle(0x10, { { pci_guid, pa.addr() } });
	world::add_handle(0x11, { { pci_guid, pnone.addr() } });
	world::add_handle(0x12, { { pci_guid, pb.addr() } });
	collect_pci_option_roms(&bp);

	auto r = records();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ((const void *)r[0], (const void *)loader_rec);
	const pci_setup_rom *x = r[1], *y = r[2];
	EXPECT_EQ(x->data.type, 3u);
	EXPECT_EQ(x->data.len, 0x10030u);
	EXPECT_EQ(x->vendor, 0x8086);
	EXPECT_EQ(x->devid, 0x100e);
	EXPECT_EQ(x->segment, 1u);
	EXPECT_EQ(x->bus, 2u);
	EXPECT_EQ(x->device, 3u);
	EXPECT_EQ(x->function, 7u);
	EXPECT_EQ(memcmp(x->_pad, "\0\0\0\0", 4), 0);
	EXPECT_EQ(memcmp(x->romdata, a.data(), a.size()), 0);
	EXPECT_EQ(y->vendor, 0x1b36);
	EXPECT_EQ(y->data.next, 0u);
	EXPECT_EQ(y->data.len, 512u + 48);
	free((void *)x);
	free((void *)y);

	// With an empty list the first record becomes hdr.setup_data.
	memset(&bp, 0, sizeof(bp));
	collect_pci_option_roms(&bp);
	r = records();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0]->vendor, 0x8086);
	for (auto p : r)
		free((void *)p);
}

TEST_F(Pci, FailuresSkipTheDevice)
{
	std::vector<u8> img = rom_bytes(64, 5);
	FakePci bad_vendor(1, 2, 0x0200), bad_devid(3, 4, 0x0200), bad_loc(5, 6, 0x0200), good(7, 8, 0x0200);
	bad_vendor.failing_reads = { 0 };
	bad_devid.failing_reads = { 2 };
	bad_loc.location_fails = true;
	for (FakePci *p : { &bad_vendor, &bad_devid, &bad_loc, &good })
		p->rom(img, img.size());
	world::add_handle(0x10, { { pci_guid, bad_vendor.addr() } });
	world::add_handle(0x11, { { pci_guid, bad_devid.addr() } });
	world::add_handle(0x12, { { pci_guid, bad_loc.addr() } });
	world::add_handle(0x13, { { pci_guid, good.addr() } });
	collect_pci_option_roms(&bp);
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0]->vendor, 7);
	EXPECT_EQ(f.console, "EFI stub: ERROR: Failed to read rom->vendor\r\n"
			     "EFI stub: ERROR: Failed to read rom->devid\r\n");
	free((void *)r[0]);
	// Every failed record went back to the pool: only the handle buffer
	// and the kept record were not freed here.
	int allocs = 0, frees = 0;
	for (auto &s : wd.log) {
		allocs += s == "AllocatePool";
		frees += s == "FreePool";
	}
	EXPECT_EQ(allocs - frees, 1);

	// Record allocation failure: message, next device.
	memset(&bp, 0, sizeof(bp));
	f.console.clear();
	wd.handles.clear();
	world::add_handle(0x13, { { pci_guid, good.addr() } });
	world::add_handle(0x14, { { pci_guid, good.addr() } });
	wd.uses.clear();
	wd.fail_nth["AllocatePool"] = { 2, EFI_OUT_OF_RESOURCES }; // the first is the handle buffer
	collect_pci_option_roms(&bp);
	EXPECT_EQ(f.console, "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n");
	ASSERT_EQ(records().size(), 1u);
	free((void *)records()[0]);

	// No handle buffer: message, nothing else.
	memset(&bp, 0, sizeof(bp));
	f.console.clear();
	wd.fail["AllocatePool"] = EFI_OUT_OF_RESOURCES;
	collect_pci_option_roms(&bp);
	EXPECT_EQ(f.console, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n");
	EXPECT_EQ(bp.hdr.setup_data, 0u);
}

TEST_F(Pci, BridgeBusMastering)
{
	FakePci nic(0x8086, 0x10d3, 0x0200, 2), vga(0x1234, 0x1111, 0x0300, 1), disp(0x1af4, 0x1050, 0x0380, 1),
		root(0x8086, 0x29c0, 0x0600, 0), bridge_on(0x1b36, 0x000c, 0x0604, 0),
		bridge_off(0x1b36, 0x000c, 0x0604, 1), bridge_bad(0x1b36, 0x000c, 0x0604, 0);
	bridge_off.config[2] = 0x0003;
	bridge_bad.failing_writes = { 4 };
	FakePci *all[] = { &nic, &vga, &disp, &root, &bridge_on, &bridge_off, &bridge_bad };
	u64 id = 0x20;
	for (FakePci *p : all)
		world::add_handle(id++, { { pci_guid, p->addr() } });
	disable_pci_bridge_busmaster();

	// Pass 1: everything off bus 0 but the VGA controller.
	EXPECT_EQ(disconnected, (std::vector<u64>{ 0x20, 0x22, 0x25 }));
	// Pass 2: bridges with bus mastering on lose it; one already off is not written.
	EXPECT_EQ(bridge_on.config[2], 0x0003);
	EXPECT_TRUE(bridge_off.writes.empty());
	EXPECT_EQ(bridge_bad.writes.size(), 1u);
	EXPECT_EQ(nic.config[2], 0x0007);
	EXPECT_EQ(root.config[2], 0x0007);
	EXPECT_EQ(f.console, "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
	// Pass 1 ran over all handles before pass 2 wrote anything.
	EXPECT_EQ(seq, "DDDWW");
}

TEST_F(Pci, NoHandles)
{
	disable_pci_bridge_busmaster();
	collect_pci_option_roms(&bp);
	EXPECT_EQ(f.console, "");
	EXPECT_EQ(bp.hdr.setup_data, 0u);

	wd.fail["LocateHandle"] = EFI_DEVICE_ERROR;
	disable_pci_bridge_busmaster();
	EXPECT_EQ(f.console, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n");
	f.console.clear();
	collect_pci_option_roms(&bp);
	EXPECT_EQ(f.console, "");
}

} // namespace
