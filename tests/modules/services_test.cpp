// The host's general services as module code uses them (modtest_svc).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modhost.h"
#include "module_file.h"
#include <ostri/device.h>
#include <ostri/irq.h>

namespace {

struct port_model {
	uint8_t last_byte = 0;
	uint16_t word = 0;
	uint32_t dword = 0;
	int writes = 0;
};

uint32_t model_read(void *ctx, uint16_t port, int size)
{
	auto *m = static_cast<port_model *>(ctx);
	if (port == 0x301 && size == 1) return m->last_byte + 1;
	if (port == 0x302 && size == 2) return m->word;
	if (port == 0x304 && size == 4) return m->dword;
	return 0xEEEEEEEE;
}

void model_write(void *ctx, uint16_t port, int size, uint32_t value)
{
	auto *m = static_cast<port_model *>(ctx);
	m->writes++;
	if (port == 0x300 && size == 1) m->last_byte = uint8_t(value);
	if (port == 0x302 && size == 2) m->word = uint16_t(value);
	if (port == 0x304 && size == 4) m->dword = value;
}

class Services : public ::testing::Test {
protected:
	void SetUp() override
	{
		modhost_init(SIG_CERT);
		std::string error;
		ASSERT_EQ(modhost_load_file(MODULE_DIR "/modtest_svc", nullptr, error), 0) << error;
	}
	template <typename F>
	F *fn(const char *name)
	{
		void *p = modhost_module_symbol("modtest_svc", name);
		EXPECT_TRUE(p) << name;
		return reinterpret_cast<F *>(p);
	}
	int &var(const char *name) { return *static_cast<int *>(modhost_module_symbol("modtest_svc", name)); }
};

TEST_F(Services, PortInstructionsReachTheDeviceModel)
{
	port_model m;
	modhost_register_ports(0x300, 8, model_read, model_write, &m);
	int r = fn<int()>("svc_ports")();
	EXPECT_EQ(m.writes, 3);
	EXPECT_EQ(m.word, 0x1234);
	EXPECT_EQ(m.dword, 0xdeadbeefu);
	// 0x5b (byte read back + 1) + 0x1234 + 0xef + 0xff (unclaimed port 0x80)
	EXPECT_EQ(r, 0x5b + 0x1234 + 0xef + 0xff);
}

TEST_F(Services, InterruptFlagGatesDelivery)
{
	auto handler = fn<int(int, void *)>("svc_handler");
	modhost_request_irq(5, handler, nullptr);
	struct step {
		const char *off;
		const char *on;
		bool auto_deliver; // the enabling operation delivers by itself
	} steps[] = { { "svc_cli", "svc_sti", false },
		      { "svc_pv_disable", "svc_pv_enable", true },
		      { "svc_local_disable", "svc_local_enable", false }, // patched to cli/sti
		      { "svc_lock_irqsave", "svc_unlock_irqrestore", true } };
	// Patched in place: entry NOP, then cli and padding.
	const uint8_t *site = reinterpret_cast<const uint8_t *>(fn<void()>("svc_local_disable"));
	EXPECT_EQ(site[0], 0x0F);
	EXPECT_EQ(site[5], 0xFA);
	EXPECT_EQ(site[6], 0x90);
	int expect = 0;
	for (auto &s : steps) {
		fn<void()>(s.off)();
		EXPECT_FALSE(modhost_irqs_enabled()) << s.off;
		modhost_raise_irq(5);
		EXPECT_EQ(var("svc_irq_count"), expect) << s.off;
		fn<void()>(s.on)();
		EXPECT_TRUE(modhost_irqs_enabled()) << s.on;
		if (!s.auto_deliver) modhost_deliver_irqs();
		expect += 5;
		EXPECT_EQ(var("svc_irq_count"), expect) << s.on;
		EXPECT_EQ(var("svc_irq_saw_if"), 0) << "handlers run with interrupts off";
	}
	// A disabled line waits for enable_irq.
	disable_irq_nosync(5);
	modhost_raise_irq(5);
	EXPECT_EQ(var("svc_irq_count"), expect);
	enable_irq(5);
	EXPECT_EQ(var("svc_irq_count"), expect + 5);
}

TEST_F(Services, ClassDevicesAttributesAndIds)
{
	EXPECT_TRUE(modhost_class_exists("svc"));
	using add_t = void *(const char *);
	void *a = fn<add_t>("svc_add")("first");
	void *b = fn<add_t>("svc_add")("second-long-name");
	EXPECT_EQ(modhost_preempt_count(), 0);
	device *d0 = modhost_device_by_name("svc0");
	device *d1 = modhost_device_by_name("svc1");
	ASSERT_TRUE(d0 && d1);
	EXPECT_EQ(modhost_log().back(), "<6>svc1: added second- (16)\n");
	EXPECT_EQ(modhost_attr_mode(d0, "value"), 0644);
	EXPECT_EQ(modhost_attr_write(d0, "value", "17"), 2);
	EXPECT_EQ(modhost_attr_write(d0, "value", "abc"), -EINVAL);
	std::string out;
	EXPECT_EQ(modhost_attr_read(d0, "value", out), 3);
	EXPECT_EQ(out, "17\n");
	std::vector<uint8_t> blob;
	EXPECT_EQ(modhost_bin_read(d1, "blob", 60, 10, blob), 4); // clipped at the size
	EXPECT_EQ(blob, (std::vector<uint8_t>{ 61, 62, 63, 64 }));
	EXPECT_EQ(modhost_bin_read(d1, "blob", 64, 10, blob), 0);
	EXPECT_EQ(modhost_bin_write(d1, "blob", 0, { 1 }), -13); // read-only file
	EXPECT_EQ(modhost_kmalloc_live(), 2u);
	fn<void(void *)>("svc_remove")(a);
	// device_destroy removes the first device with the number (all are 0).
	EXPECT_FALSE(modhost_device_by_name("svc0"));
	void *c = fn<add_t>("svc_add")("third");
	EXPECT_TRUE(modhost_device_by_name("svc0")) << "lowest free id is reused";
	(void)b;
	(void)c;
	std::string error;
	ASSERT_EQ(modhost_unload("modtest_svc", error), 0);
	EXPECT_FALSE(modhost_class_exists("svc"));
}

TEST_F(Services, ParametersAndTime)
{
	std::string out;
	EXPECT_EQ(modhost_param_read("modtest_svc", "svc_level", out), 2);
	EXPECT_EQ(out, "0\n");
	EXPECT_EQ(modhost_now_us(), 10u) << "init waited 10 µs";
	std::string error;
	ASSERT_EQ(modhost_unload("modtest_svc", error), 0);
	ASSERT_EQ(modhost_load_file(MODULE_DIR "/modtest_svc", "svc_level=0x1f", error), 0) << error;
	EXPECT_EQ(modhost_param_read("modtest_svc", "svc_level", out), 3);
	EXPECT_EQ(out, "31\n");
}

TEST_F(Services, PrintLevelAndChecksums)
{
	EXPECT_EQ(modhost_log().front(), "<6>svc: loading\n");
	const unsigned char data[] = "123456789";
	// crc32_le with ~0 and no final inversion, xor byte_rev_table[1] (0x80)
	EXPECT_EQ(fn<uint32_t(const unsigned char *, size_t)>("svc_crc")(data, 9), ~0xCBF43926u ^ 0x80u);
}

TEST_F(Services, FaultChecksStopTheHost)
{
	EXPECT_DEATH(fn<void()>("svc_lock_twice")(), "spinlock recursion");
	EXPECT_DEATH(fn<void()>("svc_sleep_under_lock")(), "sleeping function called from invalid context");
	EXPECT_DEATH(fn<int(int *)>("svc_fault")(nullptr), "fault at modtest_svc \\.text\\+0x");
}

} // namespace

// The interrupt-flag sites carry two alternatives each; the host turns
// them into the native instructions.
TEST(ServicesFile, AlternativesOfInterruptFlagSites)
{
	module_file m;
	ASSERT_TRUE(m.load(MODULE_DIR "/modtest_svc"));
	int ai = m.sec(".altinstructions"), ar = m.sec(".altinstr_replacement");
	ASSERT_GE(ai, 0);
	ASSERT_GE(ar, 0);
	EXPECT_EQ(m.elf.sections()[size_t(ai)].hdr.sh_addralign, 8u);
	EXPECT_EQ(m.elf.sections()[size_t(ar)].hdr.sh_flags, uint64_t(SHF_ALLOC | SHF_EXECINSTR));
	auto d = m.data(".altinstructions");
	ASSERT_EQ(d.size(), 4 * 14u); // two sites, two records each
	auto rel = m.relocs(ai);
	auto repl = m.data(".altinstr_replacement");
	for (unsigned k = 0; k < 4; k++) {
		alt_instr e;
		memcpy(&e, d.data() + 14 * k, 14);
		EXPECT_EQ(e.instrlen, 6);
		auto site = rel[14 * k], rp = rel[14 * k + 4];
		auto text = m.elf.section_data(site.section);
		EXPECT_EQ(text[size_t(site.offset)], 0xFF);
		EXPECT_EQ(text[size_t(site.offset) + 1], 0x15);
		if (k % 2 == 0) {
			EXPECT_EQ(e.ft_flags, ALT_FT(X86_FEATURE_ALWAYS, ALT_FLAG_DIRECT_CALL));
			EXPECT_EQ(e.replacementlen, 5);
			EXPECT_EQ(repl[size_t(rp.offset)], 0xE8);
		} else {
			EXPECT_EQ(e.ft_flags, ALT_FT(X86_FEATURE_PV_GUEST, ALT_FLAG_NOT));
			EXPECT_EQ(e.replacementlen, 1);
			EXPECT_EQ(repl[size_t(rp.offset)], k == 1 ? 0xFA : 0xFB);
		}
	}
	auto rr = m.relocs(ar);
	ASSERT_FALSE(rr.empty());
	for (auto &[off, t] : rr) EXPECT_EQ(t.symbol, "BUG_func");
}
