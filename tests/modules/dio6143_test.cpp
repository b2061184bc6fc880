// The 6143 module in the module host, under the profile of the kernel build
// that hosts the vemsa framework, with stand-ins for the framework modules
// and 6143 chip models on the I/O ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dio6143_chip.h"
#include "modhost.h"
#include "vemsa_build.h"
#include "vemsa_profile.h"
#include <ostri/ioport.h>
#include <vemsa/vemsadev.h>

namespace {

struct region {
	unsigned long start, end;
	std::string name;
	bool operator==(const region &o) const { return start == o.start && end == o.end && name == o.name; }
};

std::vector<region> regions()
{
	std::vector<region> out;
	for (resource *r = ioport_resource.child; r; r = r->sibling) out.push_back({ r->start, r->end, r->name });
	std::sort(out.begin(), out.end(), [](const region &a, const region &b) { return a.start < b.start; });
	return out;
}

void PrintTo(const region &r, std::ostream *os) { *os << std::hex << r.start << "-" << r.end << " " << r.name; }

class Dio6143 : public ::testing::Test {
protected:
	void SetUp() override
	{
		modhost_init(SIG_CERT);
		modhost_use_profile(&vemsa_build_profile());
		std::string error;
		ASSERT_EQ(modhost_load_file(MODULE_DIR "/vemsa", nullptr, error), 0) << error;
		ASSERT_EQ(modhost_load_file(MODULE_DIR "/vemsa_6143", nullptr, error), 0) << error;
		ASSERT_EQ(modhost_load_file(MODULE_DIR "/6143", nullptr, error), 0) << error;
		dev = call<vemsa_device *()>("vemsa", "vemsa_test_new_device")();
		ASSERT_TRUE(dev);
	}
	void TearDown() override
	{
		if (dev) call<void(vemsa_device *)>("vemsa", "vemsa_test_free_device")(dev);
	}

	template <typename F>
	F *call(const char *mod, const char *name)
	{
		void *p = modhost_module_symbol(mod, name);
		EXPECT_TRUE(p) << mod << ":" << name;
		return reinterpret_cast<F *>(p);
	}
	int &var(const char *mod, const char *name) { return *static_cast<int *>(modhost_module_symbol(mod, name)); }
	vemsa_driver *drivers() { return *static_cast<vemsa_driver **>(modhost_module_symbol("vemsa", "vemsa_drivers")); }

	int attach(const std::vector<int> &options, const char *board = "6143")
	{
		vemsa_devconfig it{};
		strncpy(it.board_name, board, sizeof it.board_name - 1);
		for (size_t i = 0; i < options.size(); i++) it.options[i] = options[i];
		return call<int(vemsa_device *, vemsa_devconfig *)>("vemsa", "vemsa_test_attach")(dev, &it);
	}
	void detach() { call<void(vemsa_device *)>("vemsa", "vemsa_test_detach")(dev); }
	unsigned long regbase(int i)
	{
		return call<unsigned long(vemsa_subdevice *)>("vemsa_6143", "subdev_6143_regbase")(&dev->subdevices[i]);
	}
	bool logged(const std::string &line)
	{
		for (auto &l : modhost_log())
			if (l == line) return true;
		return false;
	}

	vemsa_device *dev = nullptr;
	chip6143_bank chips;
};

TEST_F(Dio6143, InitRegistersTheDriverRecord)
{
	vemsa_driver *d = drivers();
	ASSERT_EQ(d, modhost_module_symbol("6143", "dev_6143_driver"));
	EXPECT_EQ(d->next, nullptr);
	EXPECT_STREQ(d->driver_name, "6143");
	EXPECT_EQ(static_cast<void *>(d->owner), modhost_module_symbol("6143", "__this_module"));
	EXPECT_EQ(reinterpret_cast<void *>(d->attach), modhost_module_symbol("6143", "dev_6143_attach"));
	EXPECT_EQ(reinterpret_cast<void *>(d->detach), modhost_module_symbol("6143", "dev_6143_detach"));
	EXPECT_EQ(d->auto_attach, nullptr);
	EXPECT_EQ(d->num_names, 0u);
	EXPECT_EQ(d->board_name, nullptr);
	EXPECT_EQ(d->offset, 0);
}

// Leading non-zero options give the subdevices; each is a chip set up by
// the support module at its base, with its four ports reserved.
TEST_F(Dio6143, AttachOneSubdevicePerLeadingOption)
{
	struct {
		std::vector<int> options;
		std::vector<unsigned long> bases;
	} cases[] = {
		{ { 0x300 }, { 0x300 } },
		{ { 0x300, 0x304, 0, 0x308 }, { 0x300, 0x304 } },
		{ { 0x308, 0x300, 0x304 }, { 0x308, 0x300, 0x304 } },
	};
	chips.map(0x300, 3);
	for (auto &c : cases) {
		SCOPED_TRACE(c.bases.size());
		ASSERT_EQ(attach(c.options), 0);
		ASSERT_EQ(dev->n_subdevices, int(c.bases.size()));
		std::vector<region> want;
		for (size_t i = 0; i < c.bases.size(); i++) {
			vemsa_subdevice &s = dev->subdevices[i];
			EXPECT_EQ(s.type, VEMSA_SUBD_DIO);
			EXPECT_EQ(s.n_chan, 24);
			EXPECT_EQ(s.subdev_flags, SDF_READABLE | SDF_WRITABLE);
			EXPECT_EQ(regbase(int(i)), c.bases[i]);
			want.push_back({ c.bases[i], c.bases[i] + 3, "6143" });
			// set-up programmed the chip: mode set, every group an input
			EXPECT_EQ(chips.at(uint16_t(c.bases[i]))->control_writes, std::vector<uint8_t>{ 0x9b });
		}
		std::sort(want.begin(), want.end(), [](const region &a, const region &b) { return a.start < b.start; });
		EXPECT_EQ(regions(), want);
		EXPECT_FALSE(chips.at(0x30c)); // the option behind the first 0 is never touched
		detach();
		EXPECT_TRUE(regions().empty());
		for (auto &chip : chips.chips) chip.control_writes.clear();
	}
}

TEST_F(Dio6143, ThirtyTwoOptionsGiveThirtyTwoSubdevices)
{
	std::vector<int> options;
	for (int i = 0; i < 32; i++) options.push_back(0x200 + 4 * i);
	chips.map(0x200, 32);
	ASSERT_EQ(attach(options), 0);
	ASSERT_EQ(dev->n_subdevices, 32);
	for (int i = 0; i < 32; i++) {
		EXPECT_EQ(dev->subdevices[i].type, VEMSA_SUBD_DIO);
		EXPECT_EQ(regbase(i), 0x200ul + 4 * unsigned(i));
	}
	EXPECT_EQ(regions().size(), 32u);
	detach();
	EXPECT_TRUE(regions().empty());
	for (auto &l : modhost_log()) EXPECT_EQ(l.find("nonexistent"), std::string::npos) << l;
}

// A framework that hands back more subdevices than there are options: the
// driver reads no option past the last one (the module's bounds checks would
// stop the host, and a base lies right behind the array), attaches the same
// subdevices as without the extra one and reserves nothing for it.
TEST_F(Dio6143, OptionsReadWithinBounds)
{
	struct config_with_tail {
		vemsa_devconfig it;
		int behind; // where options[32] would be
	};
	static_assert(offsetof(config_with_tail, behind) == sizeof(vemsa_devconfig));
	chips.map(0x200, 33);
	for (int extra : { 0, 1 }) {
		SCOPED_TRACE(extra);
		config_with_tail c{};
		strncpy(c.it.board_name, "6143", sizeof c.it.board_name - 1);
		for (int i = 0; i < 32; i++) c.it.options[i] = 0x200 + 4 * i;
		c.behind = 0x280; // the 33rd chip's base
		var("vemsa", "vemsa_alloc_extra") = extra;
		var("vemsa", "vemsa_region_calls") = 0;
		var("vemsa_6143", "subdev_6143_init_calls") = 0;
		ASSERT_EQ(call<int(vemsa_device *, vemsa_devconfig *)>("vemsa", "vemsa_test_attach")(dev, &c.it), 0);
		ASSERT_EQ(dev->n_subdevices, 32 + extra);
		for (int i = 0; i < 32; i++) {
			EXPECT_EQ(dev->subdevices[i].type, VEMSA_SUBD_DIO) << i;
			EXPECT_EQ(regbase(i), 0x200ul + 4 * unsigned(i)) << i;
		}
		if (extra) EXPECT_EQ(dev->subdevices[32].type, VEMSA_SUBD_UNUSED);
		EXPECT_EQ(var("vemsa", "vemsa_region_calls"), 32);
		EXPECT_EQ(var("vemsa_6143", "subdev_6143_init_calls"), 32);
		auto r = regions();
		ASSERT_EQ(r.size(), 32u);
		EXPECT_EQ(r.back(), (region{ 0x27c, 0x27f, "6143" }));
		EXPECT_EQ(chips.at(0x280)->accesses, 0u);
		detach();
		EXPECT_TRUE(regions().empty());
	}
	for (auto &l : modhost_log()) EXPECT_EQ(l.find("nonexistent"), std::string::npos) << l;
}

TEST_F(Dio6143, NoBaseAddressWarnsAndFails)
{
	for (auto &options : std::vector<std::vector<int>>{ {}, { 0, 0x300, 0x304 } }) {
		modhost_clear_log();
		EXPECT_EQ(attach(options), -22);
		EXPECT_TRUE(logged("<4>vemsa0: no devices specified\n"));
		EXPECT_EQ(var("vemsa", "vemsa_alloc_calls"), 0);
		EXPECT_EQ(dev->n_subdevices, 0);
		EXPECT_TRUE(regions().empty());
	}
}

TEST_F(Dio6143, AllocationFailureIsReturnedWithNothingReserved)
{
	chips.map(0x300, 2);
	var("vemsa", "vemsa_alloc_error") = -12;
	EXPECT_EQ(attach({ 0x300, 0x304 }), -12);
	EXPECT_EQ(var("vemsa", "vemsa_region_calls"), 0);
	EXPECT_EQ(var("vemsa_6143", "subdev_6143_init_calls"), 0);
	EXPECT_TRUE(regions().empty());
	EXPECT_EQ(chips.chips[0].accesses + chips.chips[1].accesses, 0u);
}

// Ports held elsewhere leave that subdevice unused; the attach succeeds and
// detach releases only what the driver reserved.
TEST_F(Dio6143, BusyPortsLeaveTheSubdeviceUnused)
{
	chips.map(0x300, 3);
	ASSERT_TRUE(modhost_request_region(0x300, 4, "board"));
	ASSERT_TRUE(modhost_request_region(0x30a, 1, "other")); // overlaps the third chip
	ASSERT_EQ(attach({ 0x300, 0x304, 0x308 }), 0);
	EXPECT_EQ(dev->subdevices[0].type, VEMSA_SUBD_UNUSED);
	EXPECT_EQ(dev->subdevices[1].type, VEMSA_SUBD_DIO);
	EXPECT_EQ(dev->subdevices[2].type, VEMSA_SUBD_UNUSED);
	EXPECT_EQ(var("vemsa_6143", "subdev_6143_init_calls"), 1);
	EXPECT_TRUE(chips.chips[0].control_writes.empty());
	EXPECT_TRUE(logged("<4>vemsa0: I/O port conflict (0x300,4)\n"));
	EXPECT_EQ(regions(), (std::vector<region>{ { 0x300, 0x303, "board" }, { 0x304, 0x307, "6143" }, { 0x30a, 0x30a, "other" } }));
	detach();
	EXPECT_EQ(regions(), (std::vector<region>{ { 0x300, 0x303, "board" }, { 0x30a, 0x30a, "other" } }));
	for (auto &l : modhost_log()) EXPECT_EQ(l.find("nonexistent"), std::string::npos) << l;
}

// A chip that cannot be set up: its ports go back at once, it stays unused,
// the error is returned, later subdevices are untouched and the earlier
// chip keeps its ports until the framework detaches.
TEST_F(Dio6143, SetUpFailureReleasesThatChipAndStops)
{
	chips.map(0x300, 3);
	var("vemsa_6143", "subdev_6143_fail_index") = 2;
	var("vemsa_6143", "subdev_6143_fail_error") = -5;
	EXPECT_EQ(attach({ 0x300, 0x304, 0x308 }), -5);
	ASSERT_EQ(dev->n_subdevices, 3);
	EXPECT_EQ(dev->subdevices[0].type, VEMSA_SUBD_DIO);
	EXPECT_EQ(dev->subdevices[1].type, VEMSA_SUBD_UNUSED);
	EXPECT_EQ(dev->subdevices[2].type, VEMSA_SUBD_UNUSED);
	EXPECT_EQ(var("vemsa", "vemsa_region_calls"), 2);
	EXPECT_EQ(var("vemsa_6143", "subdev_6143_init_calls"), 2);
	EXPECT_EQ(regions(), (std::vector<region>{ { 0x300, 0x303, "6143" } }));
	// The failed chip's ports are free again for anyone.
	EXPECT_TRUE(modhost_request_region(0x304, 4, "next"));
	detach();
	EXPECT_EQ(regions(), (std::vector<region>{ { 0x304, 0x307, "next" } }));
}

// The subdevices the driver hands over work as digital I/O on the chip.
TEST_F(Dio6143, DigitalInputAndOutputThroughTheChip)
{
	chips.map(0x300, 2);
	ASSERT_EQ(attach({ 0x300, 0x304 }), 0);
	vemsa_subdevice &s = dev->subdevices[1];
	chip6143 &chip = *chips.at(0x304);
	chip.pins[0] = 0x11;
	chip.pins[1] = 0x3c;
	chip.pins[2] = 0x5a;
	unsigned bits = 0;
	ASSERT_EQ(s.insn_bits(dev, &s, 0, &bits), 0);
	EXPECT_EQ(bits, 0x5a3c11u); // all inputs after set-up

	// Port A and the upper half of port C become outputs.
	ASSERT_EQ(s.insn_config(dev, &s, 3, 1), 0);
	ASSERT_EQ(s.insn_config(dev, &s, 23, 1), 0);
	EXPECT_EQ(chip.control, 0x80 | 0x02 | 0x01);
	EXPECT_EQ(s.insn_config(dev, &s, 24, 1), -22);
	bits = 0xa0c3a5;
	ASSERT_EQ(s.insn_bits(dev, &s, 0xf000ff, &bits), 0);
	EXPECT_EQ(chip.latch[0], 0xa5);
	EXPECT_EQ(chip.latch[2] & 0xf0, 0xa0);
	EXPECT_EQ(bits, 0xa03ca5u | 0x0a0000u); // outputs read back, inputs from the pins
	// The other chip saw only its own set-up.
	EXPECT_EQ(chips.at(0x300)->control_writes, std::vector<uint8_t>{ 0x9b });
	detach();
}

TEST_F(Dio6143, UnloadUnregistersAndReloadAttachesAgain)
{
	std::string error;
	EXPECT_EQ(modhost_unload("vemsa", error), -16) << "the driver still depends on the framework";
	ASSERT_EQ(modhost_unload("6143", error), 0) << error;
	EXPECT_EQ(drivers(), nullptr);
	EXPECT_EQ(attach({ 0x300 }), -5); // no driver "6143" any more
	ASSERT_EQ(modhost_load_file(MODULE_DIR "/6143", nullptr, error), 0) << error;
	chips.map(0x300, 1);
	EXPECT_EQ(attach({ 0x300 }), 0);
	detach();
	EXPECT_TRUE(regions().empty());
}

// Registration failure is the load's result; nothing of 6143 stays.
TEST_F(Dio6143, RegistrationFailureFailsTheLoad)
{
	std::string error;
	ASSERT_EQ(modhost_unload("6143", error), 0) << error;
	static vemsa_driver other = { nullptr, "6143", nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0 };
	ASSERT_EQ(call<int(vemsa_driver *)>("vemsa", "vemsa_driver_register")(&other), 0);
	EXPECT_EQ(modhost_load_file(MODULE_DIR "/6143", nullptr, error), -16);
	EXPECT_FALSE(modhost_is_loaded("6143"));
	EXPECT_EQ(drivers(), &other);
	EXPECT_EQ(other.next, nullptr);
}

// Module information: the own keys in order, then the build's tail naming
// both framework modules and the framework's kernel build.
TEST(Dio6143Load, ModuleInformation)
{
	std::ifstream in(MODULE_DIR "/6143", std::ios::binary);
	std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	using namespace std::string_literals;
	EXPECT_NE(file.find("license=GPL\0description=Vemsa driver for standalone 6143 devices\0author="s), std::string::npos);
	EXPECT_NE(file.find("\0depends=vemsa_6143,vemsa\0retpoline=Y\0intree=Y\0name=6143\0vermagic="s + VEMSA_VERMAGIC + "\0"s),
		  std::string::npos);
}

// 6143 is made for the framework's kernel build only.
TEST(Dio6143Load, OnlyTheFrameworkKernelBuildAcceptsIt)
{
	modhost_init(SIG_CERT);
	std::string error;
	EXPECT_EQ(modhost_load_file(MODULE_DIR "/6143", nullptr, error), -8);
	EXPECT_NE(error.find("version magic '6.8.0-"), std::string::npos) << error;

	modhost_use_profile(&vemsa_build_profile());
	EXPECT_EQ(modhost_load_file(MODULE_DIR "/6143", nullptr, error), -2);
	EXPECT_NE(error.find("depends on module 'vemsa_6143'"), std::string::npos) << error;
	ASSERT_EQ(modhost_load_file(MODULE_DIR "/vemsa", nullptr, error), 0) << error;
	ASSERT_EQ(modhost_load_file(MODULE_DIR "/vemsa_6143", nullptr, error), 0) << error;
	ASSERT_EQ(modhost_load_file(MODULE_DIR "/6143", nullptr, error), 0) << error;
	ASSERT_EQ(modhost_unload("6143", error), 0) << error;
}

} // namespace
