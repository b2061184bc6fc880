// The C2 port class core running in the module host, driven through the
// test port driver against the bit-level target model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "c2port_target.h"
#include "check.h"
#include "modhost.h"
#include "module_file.h"
#include "symbol_list.h"

namespace {

typedef c2port_device *(*add_fn)(char *name, u16 base, u16 blocks_num, u16 block_size, int missing);
typedef void (*remove_fn)(c2port_device *port);
typedef long (*bin_fn)(void *filp, kobject *kobj, void *attr, char *buf, long long off, size_t count);

class C2Port : public ::testing::Test {
protected:
	void SetUp() override
	{
		modhost_init(SIG_CERT);
		ASSERT_EQ(load("core"), 0) << error;
		ASSERT_EQ(load("c2port_testport"), 0) << error;
		add_ = reinterpret_cast<add_fn>(modhost_module_symbol("c2port_testport", "c2tp_add"));
		remove_ = reinterpret_cast<remove_fn>(modhost_module_symbol("c2port_testport", "c2tp_remove"));
		ASSERT_TRUE(add_ && remove_);
	}
	void TearDown() override
	{
		for (auto &t : targets)
			for (auto &f : t->faults) ADD_FAILURE() << "target fault: " << f;
	}
	int load(const char *name)
	{
		error.clear();
		return modhost_load_file((std::string(MODULE_DIR "/") + name).c_str(), nullptr, error);
	}
	// A target with its own adapter and a port registered on it.
	c2_target &target(size_t flash_size = 512)
	{
		targets.push_back(std::make_unique<c2_target>(u16(0x300 + 8 * targets.size()), flash_size));
		return *targets.back();
	}
	c2port_device *add(const std::string &name, c2_target &t, u16 blocks, u16 bsize, int missing = 0)
	{
		std::string n = name;
		c2port_device *p = add_(n.data(), u16(0x300 + 8 * index_of(t)), blocks, bsize, missing);
		if (!IS_ERR(p)) t.port = p;
		return p;
	}
	size_t index_of(const c2_target &t)
	{
		for (size_t i = 0; i < targets.size(); i++)
			if (targets[i].get() == &t) return i;
		return 0;
	}
	static std::string rd(device *d, const char *attr)
	{
		std::string out;
		long n = modhost_attr_read(d, attr, out);
		return n < 0 ? "error " + std::to_string(n) : out;
	}
	static long wr(device *d, const char *attr, const std::string &text) { return modhost_attr_write(d, attr, text); }
	static bool logged(const std::string &line)
	{
		for (auto &l : modhost_log())
			if (l == line) return true;
		return false;
	}
	// Connects the lines and enables flash programming.
	static void open_flash(device *d)
	{
		ASSERT_EQ(wr(d, "access", "1"), 1);
		ASSERT_EQ(wr(d, "flash_access", "1"), 1);
	}
	static std::vector<uint8_t> pattern(size_t n, unsigned seed)
	{
		std::vector<uint8_t> v(n);
		for (size_t i = 0; i < n; i++) v[i] = uint8_t((i * 37 + seed * 11 + (i >> 3)) ^ 0x5a);
		return v;
	}

	std::string error;
	add_fn add_ = nullptr;
	remove_fn remove_ = nullptr;
	std::vector<std::unique_ptr<c2_target>> targets;
};

TEST(C2PortFile, ContainerImportsExportsAndSites)
{
	modtool::CheckOptions opt;
	opt.symbols = HOST_SYMBOLS;
	opt.cert = SIG_CERT;
	opt.imports = 32;
	opt.exports = 2;
	std::string err;
	ASSERT_TRUE(modtool::read_symbol_list(CORE_EXPORTS, opt.export_crcs, err)) << err;
	std::vector<std::string> problems;
	EXPECT_TRUE(modtool::check_module(MODULE_DIR "/core", opt, problems)) << (problems.empty() ? "" : problems[0]);

	module_file m;
	ASSERT_TRUE(m.load(MODULE_DIR "/core"));
	// Four interrupt-flag sites (strobe and reset), two alternatives each;
	// one static call (the end of the id allocator's preload).
	EXPECT_EQ(m.data(".altinstructions").size(), 8u * 14);
	EXPECT_EQ(m.data(".static_call_sites").size(), 8u);
	auto mi = m.data(".modinfo");
	std::string s(mi.begin(), mi.end());
	EXPECT_EQ(s.rfind("license=GPL\0description=Silicon Labs C2 port support v. 0.51.0\0author=", 0), 0u);
	for (auto [alias, local] : { std::pair{ "init_module", "c2port_init" }, std::pair{ "cleanup_module", "c2port_exit" } }) {
		const auto *a = m.elf.find_symbol(alias);
		const auto *l = m.elf.find_symbol(local);
		ASSERT_TRUE(a && l) << alias;
		EXPECT_EQ(a->sym.st_value, l->sym.st_value);
		EXPECT_EQ(a->sym.st_shndx, l->sym.st_shndx);
	}
}

TEST_F(C2Port, InitCreatesClassAndExitDestroysIt)
{
	EXPECT_TRUE(modhost_class_exists("c2port"));
	bool banner = false;
	for (auto &l : modhost_log()) banner |= l.rfind("<6>Silicon Labs C2 port support v. 0.51.0", 0) == 0;
	EXPECT_TRUE(banner);
	ASSERT_EQ(modhost_unload("c2port_testport", error), 0) << error;
	ASSERT_EQ(modhost_unload("core", error), 0) << error;
	EXPECT_FALSE(modhost_class_exists("c2port"));
}

TEST(C2PortInit, ClassCreationFailureFailsTheLoad)
{
	modhost_init(SIG_CERT);
	ASSERT_FALSE(IS_ERR(class_create("c2port"))); // the name is taken
	std::string error;
	EXPECT_LT(modhost_load_file(MODULE_DIR "/core", nullptr, error), 0);
	EXPECT_FALSE(modhost_is_loaded("core"));
	bool seen = false;
	for (auto &l : modhost_log()) seen |= l == "<3>c2port: failed to allocate class\n";
	EXPECT_TRUE(seen);
}

TEST_F(C2Port, RegistrationCreatesDeviceWithAttributes)
{
	c2_target &t = target();
	c2port_device *p = add("board-c2", t, 16, 32);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p->id, 0);
	EXPECT_EQ(p->private_data, nullptr);
	device *d = modhost_device_by_name("c2port0");
	ASSERT_TRUE(d);
	EXPECT_EQ(p->dev, d);
	EXPECT_EQ(d->devt, 0u);
	EXPECT_EQ(dev_get_drvdata(d), p);
	EXPECT_EQ(t.access_writes, 1u) << "every port starts disconnected";
	EXPECT_FALSE(t.connected);
	EXPECT_TRUE(logged("<6>c2port0: C2 port board-c2 added\n"));
	EXPECT_TRUE(logged("<6>c2port0: board-c2 flash has 16 blocks x 32 bytes (512 bytes total)\n"));

	// clang-format off
	const struct {
		const char* name;
		int mode;
		const char* text;  // null: not readable
	} attrs[] = {{"name", 0444, "board-c2\n"},   {"flash_blocks_num", 0444, "16\n"},
	             {"flash_block_size", 0444, "32\n"}, {"flash_size", 0444, "512\n"},
	             {"access", 0644, "0\n"},        {"reset", 0200, nullptr},
	             {"dev_id", 0444, nullptr},      {"rev_id", 0444, nullptr},
	             {"flash_access", 0644, "0\n"},  {"flash_erase", 0200, nullptr},
	             {"flash_data", 0644, nullptr}};
	// clang-format on
	for (auto &a : attrs) {
		EXPECT_EQ(modhost_attr_mode(d, a.name), a.mode) << a.name;
		if (a.text) EXPECT_EQ(rd(d, a.name), a.text) << a.name;
	}
	// Identity needs access: refused without touching the lines.
	EXPECT_EQ(rd(d, "dev_id"), "error -16");
	EXPECT_EQ(rd(d, "rev_id"), "error -16");
	EXPECT_EQ(t.strobes, 0u);
}

TEST_F(C2Port, AttributeFilesWorkAsSoonAsTheyAppear)
{
	// The files exist from the moment the device does; a handler running then
	// finds a complete record (name, operations, mutex).
	static std::string seen_name, seen_size;
	static long access_result;
	modhost_device_created_hook = [](device *d) {
		seen_name = rd(d, "name");
		seen_size = rd(d, "flash_size");
		access_result = wr(d, "access", "1");
	};
	c2_target &t = target();
	c2port_device *p = add("early", t, 4, 64);
	modhost_device_created_hook = nullptr;
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(seen_name, "early\n");
	EXPECT_EQ(seen_size, "256\n");
	EXPECT_EQ(access_result, 1);
	EXPECT_EQ(t.access_writes, 2u);
	EXPECT_FALSE(t.connected) << "registration still leaves the port disconnected";
}

TEST_F(C2Port, RegistrationRefusalsAndNameTruncation)
{
	c2_target &t = target();
	for (int missing = 1; missing <= 5; missing++) {
		c2port_device *p = add("x", t, 4, 64, missing);
		EXPECT_EQ(PTR_ERR(p), -22) << missing;
	}
	EXPECT_TRUE(modhost_class_devices("c2port").empty());
	EXPECT_EQ(t.access_writes, 0u);

	std::string longname(40, 'n');
	longname[35] = 'Z';
	c2port_device *p = add(longname, t, 4, 64);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(p->id, 0) << "refused registrations keep no id";
	EXPECT_EQ(std::string(p->name), longname.substr(0, 31));
	EXPECT_EQ(rd(p->dev, "name"), longname.substr(0, 31) + "\n");
	EXPECT_TRUE(logged("<6>c2port0: C2 port " + longname + " added\n"));
}

TEST_F(C2Port, UnregisterRemovesExactlyItsOwnDevice)
{
	c2_target &ta = target();
	c2_target &tb = target();
	c2port_device *a = add("first", ta, 4, 64);
	c2port_device *b = add("second", tb, 8, 64);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(std::string(b->dev->name), "c2port1");

	// Removing the second port must not take the first port's device, though
	// both carry device number 0.
	remove_(b);
	tb.port = nullptr;
	EXPECT_TRUE(logged("<6>c2port1: C2 port second removed\n"));
	auto devs = modhost_class_devices("c2port");
	ASSERT_EQ(devs.size(), 1u);
	EXPECT_EQ(std::string(devs[0]->name), "c2port0");
	EXPECT_EQ(rd(devs[0], "name"), "first\n");
	// It still drives its own lines.
	ta.dev_id = 0x21;
	ASSERT_EQ(wr(devs[0], "access", "1"), 1);
	EXPECT_EQ(rd(devs[0], "dev_id"), "33\n");
	EXPECT_GT(ta.strobes, 0u);
	EXPECT_EQ(tb.strobes, 0u);

	// The freed number is handed out again, lowest first.
	c2port_device *c = add("third", tb, 2, 64);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(c->id, 1);
	remove_(a);
	ta.port = nullptr;
	devs = modhost_class_devices("c2port");
	ASSERT_EQ(devs.size(), 1u);
	EXPECT_EQ(std::string(devs[0]->name), "c2port1");
	EXPECT_EQ(rd(devs[0], "name"), "third\n");
	c2port_device *d = add("fourth", ta, 2, 64);
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d->id, 0);

	size_t before = modhost_log().size();
	remove_(nullptr); // ignored
	EXPECT_EQ(modhost_log().size(), before);
	EXPECT_EQ(modhost_class_devices("c2port").size(), 2u);
}

// The port's device goes before its id is freed: a registration made the
// moment the device is gone (another processor's, in a real kernel) must
// not be handed the id of the port still being removed.
TEST_F(C2Port, UnregisterRemovesDeviceBeforeFreeingId)
{
	static add_fn register_port;
	static u16 spare_base;
	static struct seen_t {
		bool called = false;
		bool old_device_gone = false;
		c2port_device *added = nullptr;
		std::string removed;
	} seen;
	register_port = add_;
	seen = {};
	c2_target &ta = target();
	c2_target &spare = target();
	spare_base = u16(0x300 + 8 * index_of(spare));
	c2port_device *a = add("leaving", ta, 4, 64);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_EQ(a->id, 0);
	modhost_device_removed_hook = [](const char *name) {
		if (seen.called) return;
		seen.called = true;
		seen.removed = name;
		seen.old_device_gone = !modhost_device_by_name("c2port0");
		char racing[] = "racing";
		seen.added = register_port(racing, spare_base, 2, 64, 0);
	};
	remove_(a);
	ta.port = nullptr;
	modhost_device_removed_hook = nullptr;
	if (seen.added && !IS_ERR(seen.added)) spare.port = seen.added;
	ASSERT_TRUE(seen.called);
	EXPECT_EQ(seen.removed, "c2port0");
	EXPECT_TRUE(seen.old_device_gone);
	ASSERT_FALSE(IS_ERR(seen.added)) << PTR_ERR(seen.added);
	EXPECT_NE(seen.added->id, 0) << "the id was free while its device was still being removed";
	EXPECT_EQ(std::string(seen.added->dev->name), "c2port1");
	// Once the removal is complete the id is free again.
	c2port_device *later = add("later", ta, 2, 64);
	ASSERT_FALSE(IS_ERR(later));
	EXPECT_EQ(later->id, 0);
	EXPECT_EQ(modhost_class_devices("c2port").size(), 2u);
}

TEST_F(C2Port, AccessAndIdentity)
{
	c2_target &t = target();
	c2port_device *p = add("id", t, 4, 64);
	device *d = p->dev;
	EXPECT_EQ(wr(d, "access", "abc"), -22);
	EXPECT_FALSE(t.connected);
	EXPECT_EQ(wr(d, "access", "5"), 1);
	EXPECT_EQ(rd(d, "access"), "1\n");
	EXPECT_TRUE(t.connected);
	EXPECT_EQ(rd(d, "dev_id"), "22\n");
	EXPECT_EQ(rd(d, "rev_id"), "2\n");
	// Address Write and Data Read per identity read; the register address
	// goes out least significant bit first.
	ASSERT_EQ(t.frame_types(), "AdAd");
	EXPECT_EQ(t.frames[2].value, 0x01);
	EXPECT_EQ(t.frames[2].bits, (std::vector<int>{ 1, 0, 0, 0, 0, 0, 0, 0 }));
	for (auto &f : t.frames) EXPECT_TRUE(f.done);
	EXPECT_EQ(t.strobes, 2u * (12 + 15)); // WAIT ready at once: 1 + 4 + 1 + 8 + 1

	// A target that never ends its WAIT: -5 after exactly 20 WAIT strobes.
	t.clear_log();
	t.wait_strobes = 1000;
	size_t log_before = modhost_log().size();
	EXPECT_EQ(rd(d, "dev_id"), "error -5");
	EXPECT_EQ(t.strobes, 12u + 5 + 20) << "START, instruction, length, 20 WAIT strobes, no STOP";
	ASSERT_GT(modhost_log().size(), log_before);
	EXPECT_EQ(modhost_log().back(), "<3>c2port0: cannot read from id\n");

	// The next frame opens with its own START and the target follows again.
	t.wait_strobes = 0;
	EXPECT_EQ(rd(d, "rev_id"), "2\n");

	EXPECT_EQ(wr(d, "access", "0"), 1);
	EXPECT_FALSE(t.connected);
	EXPECT_EQ(rd(d, "dev_id"), "error -16");
}

TEST_F(C2Port, FlashAccessEnableResetAndPreconditions)
{
	c2_target &t = target();
	c2port_device *p = add("fa", t, 4, 64);
	device *d = p->dev;
	std::vector<uint8_t> buf;

	EXPECT_EQ(wr(d, "flash_access", "1"), -16);
	EXPECT_EQ(modhost_log().back(), "<3>c2port0: cannot enable fa flash programming\n");
	EXPECT_EQ(wr(d, "access", "1"), 1);
	EXPECT_EQ(wr(d, "flash_access", "x"), -22);
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 16, buf), -16);
	EXPECT_EQ(wr(d, "flash_erase", "1"), -16);
	EXPECT_EQ(t.strobes, 0u);

	unsigned long long t0 = modhost_now_us();
	EXPECT_EQ(wr(d, "flash_access", "1"), 1);
	EXPECT_GE(modhost_now_us() - t0, 25000u);
	EXPECT_TRUE(t.prog_enabled);
	ASSERT_EQ(t.frame_types(), "ADD");
	EXPECT_EQ(t.frames[0].value, 0x02);
	EXPECT_EQ(t.frames[1].value, 0x02);
	EXPECT_EQ(t.frames[2].value, 0x01);
	EXPECT_EQ(rd(d, "flash_access"), "1\n");
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 16, buf), 16);

	// Releasing the lines keeps flash_access; reconnecting allows flash work.
	EXPECT_EQ(wr(d, "access", "0"), 1);
	EXPECT_EQ(rd(d, "flash_access"), "1\n");
	EXPECT_EQ(wr(d, "reset", "1"), -16);
	EXPECT_EQ(wr(d, "access", "1"), 1);
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 16, buf), 16);

	// Reset pulses the target and clears flash_access until it is enabled again.
	unsigned resets = t.resets;
	EXPECT_EQ(wr(d, "reset", "anything"), 8);
	EXPECT_EQ(t.resets, resets + 1);
	EXPECT_FALSE(t.prog_enabled);
	EXPECT_EQ(rd(d, "flash_access"), "0\n");
	t.clear_log();
	size_t log_before = modhost_log().size();
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 16, buf), -16);
	EXPECT_EQ(modhost_bin_write(d, "flash_data", 0, { 1, 2 }), -16);
	EXPECT_EQ(wr(d, "flash_erase", "1"), -16);
	EXPECT_EQ(modhost_log().size(), log_before) << "missing access bits are not reported";
	EXPECT_EQ(t.strobes, 0u);
	EXPECT_EQ(wr(d, "flash_access", "1"), 1);
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 16, buf), 16);

	// Writing 0 clears the bit without bus traffic.
	t.clear_log();
	EXPECT_EQ(wr(d, "flash_access", "0"), 1);
	EXPECT_EQ(t.strobes, 0u);
	EXPECT_EQ(rd(d, "flash_access"), "0\n");

	// A target that does not answer the enable sequence.
	t.wait_strobes = 1000;
	EXPECT_EQ(wr(d, "flash_access", "1"), -5);
	EXPECT_EQ(modhost_log().back(), "<3>c2port0: cannot enable fa flash programming\n");
	EXPECT_EQ(rd(d, "flash_access"), "1\n");
}

TEST_F(C2Port, FlashEraseWriteReadRoundTrip)
{
	c2_target &t = target(512);
	c2port_device *p = add("rt", t, 8, 64);
	device *d = p->dev;
	std::fill(t.flash.begin(), t.flash.end(), 0x00);
	open_flash(d);

	t.clear_log();
	EXPECT_EQ(wr(d, "flash_erase", "1"), 1);
	EXPECT_EQ(t.commands, (std::vector<uint8_t>{ 0x03, 0xDE, 0xAD, 0xA5 }));
	// Command, its status, then each confirmation byte with an InBusy poll
	// (busy once, then clear), and the final OutReady poll.
	EXPECT_EQ(t.frame_types(), "ADaaadDaaDaaDaaa");
	EXPECT_EQ(t.flash, std::vector<uint8_t>(512, 0xFF));

	// Write the whole flash the way the writing layer does: repeat with what
	// is left after each partial write.
	auto data = pattern(512, 1);
	for (size_t off = 0; off < data.size();) {
		std::vector<uint8_t> chunk(data.begin() + long(off), data.end());
		long n = modhost_bin_write(d, "flash_data", (long long)off, chunk);
		ASSERT_EQ(n, long(std::min<size_t>(128, chunk.size()))) << off;
		off += size_t(n);
	}
	EXPECT_EQ(t.flash, data);

	std::vector<uint8_t> back, part;
	for (long long off = 0; off < 512;) {
		long n = modhost_bin_read(d, "flash_data", off, 200, part);
		ASSERT_EQ(n, 128) << "200 requested, 128 moved";
		back.insert(back.end(), part.begin(), part.end());
		off += n;
	}
	EXPECT_EQ(back, data);
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 512 - 10, 128, part), 10);
	EXPECT_EQ(part, std::vector<uint8_t>(data.end() - 10, data.end()));

	// A block read sends command, address high and low, then the length.
	t.clear_log();
	ASSERT_EQ(modhost_bin_read(d, "flash_data", 0x1A5, 3, part), 3);
	EXPECT_EQ(t.commands, (std::vector<uint8_t>{ 0x06, 0x01, 0xA5, 0x03 }));
	bool lsb_first = false;
	for (auto &f : t.frames)
		if (f.type == 'A' && f.value == 0xB4) lsb_first = f.bits == std::vector<int>{ 0, 0, 1, 0, 1, 1, 0, 1 };
	EXPECT_TRUE(lsb_first);

	// A count of 0 still sends the command, with length 0.
	t.clear_log();
	EXPECT_EQ(modhost_bin_write(d, "flash_data", 64, {}), 0);
	EXPECT_EQ(t.commands, (std::vector<uint8_t>{ 0x07, 0x00, 0x40, 0x00 }));
	EXPECT_EQ(t.flash, data);
}

TEST_F(C2Port, RefusedCommandsAndSilentTarget)
{
	c2_target &t = target(256);
	c2port_device *p = add("rf", t, 4, 64);
	device *d = p->dev;
	open_flash(d);
	std::vector<uint8_t> buf;

	t.clear_log();
	t.refuse_command = 0x06;
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 16, buf), -16);
	EXPECT_EQ(modhost_log().back(), "<3>c2port0: cannot read rf flash\n");
	EXPECT_EQ(t.commands, std::vector<uint8_t>{ 0x06 }) << "no address bytes after a refusal";

	t.refuse_command = 0x07;
	EXPECT_EQ(modhost_bin_write(d, "flash_data", 0, { 1, 2, 3 }), -16);
	EXPECT_EQ(modhost_log().back(), "<3>c2port0: cannot write rf flash\n");
	t.refuse_command = 0x03;
	EXPECT_EQ(wr(d, "flash_erase", "1"), -16);
	EXPECT_EQ(modhost_log().back(), "<3>c2port0: cannot erase rf flash\n");
	t.refuse_command = -1;

	// The block's own status is checked too.
	t.refuse_block = true;
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 16, buf), -16);
	EXPECT_EQ(modhost_bin_write(d, "flash_data", 0, { 1 }), -16);
	t.refuse_block = false;

	// InBusy that never clears ends the sequence with -5 after 20 polls.
	t.clear_log();
	t.inbusy_reads = 1000000;
	EXPECT_EQ(wr(d, "flash_erase", "1"), -5);
	EXPECT_EQ(t.frame_types(), "AD" + std::string(20, 'a'));
	t.inbusy_reads = 1;
	// The abandoned erase leaves the target waiting for its confirmation: reset it.
	EXPECT_EQ(wr(d, "reset", "1"), 1);
	EXPECT_EQ(wr(d, "flash_access", "1"), 1);

	// OutReady that never shows: -5 after 10,000 polls.
	t.outready_reads = 1000000;
	t.clear_log();
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 4, buf), -5);
	EXPECT_EQ(t.frame_types().size(), 2u + 2 + 10000);
	t.outready_reads = 1;
	EXPECT_EQ(wr(d, "reset", "1"), 1);
	EXPECT_EQ(wr(d, "flash_access", "1"), 1);
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 0, 4, buf), 4);
}

TEST_F(C2Port, HandlersBoundAccessByThePortsOwnGeometry)
{
	c2_target &t = target(256);
	c2port_device *p = add("geo", t, 4, 64);
	device *d = p->dev;
	open_flash(d);
	auto read = reinterpret_cast<bin_fn>(modhost_module_symbol("core", "c2port_read_flash_data"));
	auto write = reinterpret_cast<bin_fn>(modhost_module_symbol("core", "c2port_write_flash_data"));
	ASSERT_TRUE(read && write);
	char buf[128] = {};
	t.clear_log();
	EXPECT_EQ(read(nullptr, &d->kobj, nullptr, buf, 256, 16), 0);
	EXPECT_EQ(t.strobes, 0u) << "no bus traffic at the end";
	EXPECT_EQ(write(nullptr, &d->kobj, nullptr, buf, 256, 16), -22);
	EXPECT_EQ(modhost_log().back(), "<3>c2port0: cannot write geo flash\n");
	EXPECT_EQ(t.strobes, 0u);
}

TEST_F(C2Port, FlashBeyondTheAddressableRange)
{
	// 1024 blocks of 128 bytes: only the first 64 KiB can be addressed.
	c2_target &t = target(65536);
	c2port_device *p = add("big", t, 1024, 128);
	device *d = p->dev;
	EXPECT_EQ(rd(d, "flash_size"), "131072\n");
	open_flash(d);
	std::vector<uint8_t> buf;
	t.flash[65535] = 0x42;
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 65535, 16, buf), 1);
	EXPECT_EQ(buf, std::vector<uint8_t>{ 0x42 });
	t.clear_log();
	EXPECT_EQ(modhost_bin_read(d, "flash_data", 65536, 16, buf), 0);
	EXPECT_EQ(modhost_bin_write(d, "flash_data", 70000, { 1 }), -22);
	EXPECT_EQ(t.strobes, 0u) << "offsets the address bytes cannot carry never reach the target";
}

} // namespace
