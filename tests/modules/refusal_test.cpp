// The host refuses damaged or mismatched module files, each with its own
// reason, and keeps nothing of them.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "modhost.h"
#include "module_file.h"

namespace {

class Refusal : public ::testing::Test {
protected:
	void SetUp() override
	{
		modhost_init(SIG_CERT);
		ASSERT_TRUE(dummy.load(MODULE_DIR "/dummy"));
	}
	// Loads `bytes` and expects a refusal whose message contains `reason`.
	void expect_refused(const std::vector<uint8_t> &bytes, const std::string &reason)
	{
		std::string error;
		int err = modhost_load(bytes.data(), bytes.size(), nullptr, error);
		EXPECT_LT(err, 0);
		EXPECT_NE(error.find(reason), std::string::npos) << "got: " << error;
		EXPECT_FALSE(modhost_is_loaded("dummy"));
		EXPECT_FALSE(modhost_link_kind_registered("dummy"));
		EXPECT_TRUE(modhost_netdevs().empty());
	}
	static size_t find(const std::vector<uint8_t> &hay, const std::string &needle)
	{
		auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
		EXPECT_NE(it, hay.end()) << needle;
		return size_t(it - hay.begin());
	}
	module_file dummy;
};

TEST_F(Refusal, UnchangedFileLoads)
{
	std::string error;
	ASSERT_EQ(modhost_load(dummy.bytes.data(), dummy.bytes.size(), nullptr, error), 0) << error;
}

TEST_F(Refusal, FlippedTextByteBreaksSignature)
{
	auto bytes = dummy.bytes;
	bytes[dummy.elf.sections()[size_t(dummy.sec(".text"))].hdr.sh_offset + 20] ^= 0x01;
	expect_refused(bytes, "module signature verification failed");
}

TEST_F(Refusal, SignatureFromAnotherFileFails)
{
	auto other = dummy.body;
	other[0x100] ^= 0x80;
	auto signed_other = resign(other);
	// dummy's body with the other file's signature block.
	auto bytes = dummy.body;
	bytes.insert(bytes.end(), signed_other.begin() + long(other.size()), signed_other.end());
	expect_refused(bytes, "module signature verification failed");
}

TEST_F(Refusal, TruncatedFile)
{
	auto half = std::vector<uint8_t>(dummy.bytes.begin(), dummy.bytes.begin() + long(dummy.bytes.size() / 2));
	expect_refused(half, "module is not signed");
	// Truncated before signing: signature fine, structure broken.
	auto cut = resign(std::vector<uint8_t>(dummy.body.begin(), dummy.body.end() - 200));
	expect_refused(cut, "module is not a valid container");
	expect_refused(std::vector<uint8_t>(), "module is not signed");
}

TEST_F(Refusal, BadTrailer)
{
	// Every byte before the length: algorithm, hash, identifier type, signer
	// and key-id lengths, padding.
	for (size_t at = 0; at < 8; at++) {
		SCOPED_TRACE(at);
		auto bytes = dummy.bytes;
		bytes[bytes.size() - 28 - 12 + at] ^= 1;
		expect_refused(bytes, "module signature trailer is invalid");
	}
	auto bytes = dummy.bytes;
	bytes[bytes.size() - 28 - 4] = 0x7f; // length beyond the file
	expect_refused(bytes, "module signature length is invalid");
	bytes = dummy.bytes;
	std::fill(bytes.end() - 28 - 4, bytes.end() - 28, 0); // no signature block
	expect_refused(bytes, "module signature length is invalid");
}

TEST_F(Refusal, ByteAfterTheSignatureBlock)
{
	// The length counts one byte more than the DER block holds.
	auto bytes = dummy.bytes;
	const size_t trailer = bytes.size() - 28 - 12;
	uint32_t len = uint32_t(bytes[trailer + 8]) << 24 | uint32_t(bytes[trailer + 9]) << 16 |
		       uint32_t(bytes[trailer + 10]) << 8 | bytes[trailer + 11];
	len++;
	for (int i = 0; i < 4; i++)
		bytes[trailer + 8 + size_t(i)] = uint8_t(len >> (24 - 8 * i));
	bytes.insert(bytes.begin() + long(trailer), 0);
	expect_refused(bytes, "malformed PKCS#7 block");
}

TEST_F(Refusal, SectionEndingBeyondTheFile)
{
	// Offset and size each inside the file, their sum not.
	auto body = dummy.body;
	Elf64_Ehdr eh;
	memcpy(&eh, body.data(), sizeof eh);
	const int sec = dummy.sec(".note.GNU-stack");
	ASSERT_GT(sec, 0);
	Elf64_Shdr sh;
	const size_t at = eh.e_shoff + size_t(sec) * sizeof sh;
	memcpy(&sh, body.data() + at, sizeof sh);
	ASSERT_GT(sh.sh_offset, 0u);
	ASSERT_LE(sh.sh_offset, body.size());
	sh.sh_size = body.size() - sh.sh_offset + 1;
	memcpy(body.data() + at, &sh, sizeof sh);
	expect_refused(resign(body), "out of file");
}

TEST_F(Refusal, VersionMagicWithoutTrailingBlank)
{
	auto body = dummy.body;
	size_t at = find(body, "modversions \0");
	body[at + 11] = 0;
	expect_refused(resign(body), "version magic '6.11.0-1-tamsu-unofficial SMP preempt mod_unload modversions' should be");
}

TEST_F(Refusal, AlteredChecksum)
{
	auto body = dummy.body;
	size_t versions = dummy.elf.sections()[size_t(dummy.sec("__versions"))].hdr.sh_offset;
	size_t at = find(body, std::string("consume_skb\0", 12));
	ASSERT_GT(at, versions);
	body[at - 8] ^= 0x04; // low byte of its checksum
	expect_refused(resign(body), "dummy: disagrees about version of symbol consume_skb");
}

TEST_F(Refusal, AlteredModuleLayoutChecksum)
{
	auto body = dummy.body;
	size_t at = find(body, std::string("module_layout\0", 14));
	body[at - 5] ^= 0x10;
	expect_refused(resign(body), "disagrees about version of symbol module_layout");
}

TEST_F(Refusal, UnknownImport)
{
	// Rename an import in both the string table and the version table.
	auto body = dummy.body;
	for (size_t p = 0; (p = size_t(std::search(body.begin() + long(p), body.end(), "netif_carrier_on\0",
						   "netif_carrier_on\0" + 17) -
				       body.begin())) < body.size();)
		body[p + 15] = 'X';
	expect_refused(resign(body), "dummy: Unknown symbol netif_carrier_oX");
}

TEST_F(Refusal, ImportWithoutVersion)
{
	// rtnl_lock's record replaced by a second copy of rtnl_unlock's.
	auto body = dummy.body;
	size_t lock = find(body, std::string("rtnl_lock\0", 10)) - 8;
	size_t unlock = find(body, std::string("rtnl_unlock\0", 12)) - 8;
	std::copy(body.begin() + long(unlock), body.begin() + long(unlock) + 64, body.begin() + long(lock));
	expect_refused(resign(body), "dummy: no symbol version for rtnl_lock");
}

TEST_F(Refusal, MissingDependency)
{
	std::string error;
	EXPECT_EQ(modhost_load_file(MODULE_DIR "/modtest_needy", nullptr, error), -2);
	EXPECT_NE(error.find("modtest_needy: depends on module 'modtest_exp', which is not loaded"), std::string::npos)
		<< error;
	EXPECT_FALSE(modhost_is_loaded("modtest_needy"));
}

TEST_F(Refusal, DependencyExportChecksumDiffers)
{
	module_file exp;
	ASSERT_TRUE(exp.load(MODULE_DIR "/modtest_exp"));
	auto body = exp.body;
	// __kcrctab is sorted like __ksymtab: the last entry is modtest_zeta.
	size_t kc = exp.elf.sections()[size_t(exp.sec("__kcrctab"))].hdr.sh_offset;
	body[kc + 12] ^= 0x01;
	auto file = resign(body);
	std::string error;
	ASSERT_EQ(modhost_load(file.data(), file.size(), nullptr, error), 0) << error;
	EXPECT_LT(modhost_load_file(MODULE_DIR "/modtest_needy", nullptr, error), 0);
	EXPECT_NE(error.find("modtest_needy: disagrees about version of symbol modtest_zeta"), std::string::npos) << error;
	EXPECT_FALSE(modhost_is_loaded("modtest_needy"));
}

TEST_F(Refusal, UntrustedKey)
{
	// A different certificate: the build's signature no longer verifies.
	modhost_set_trusted_cert_for_test(nullptr);
	expect_refused(dummy.bytes, "module signature verification failed");
}

TEST_F(Refusal, WrongSiteTableEntry)
{
	// A return-site entry moved by one byte no longer names a jump.
	auto body = dummy.body;
	int rs = dummy.sec(".return_sites");
	int rela = dummy.elf.rela_for(rs);
	size_t off = dummy.elf.sections()[size_t(rela)].hdr.sh_offset;
	Elf64_Rela r;
	memcpy(&r, body.data() + off, sizeof r);
	r.r_addend += 1;
	memcpy(body.data() + off, &r, sizeof r);
	expect_refused(resign(body), ".return_sites entry at");
}

TEST_F(Refusal, AlreadyLoaded)
{
	std::string error;
	ASSERT_EQ(modhost_load(dummy.bytes.data(), dummy.bytes.size(), nullptr, error), 0) << error;
	EXPECT_LT(modhost_load(dummy.bytes.data(), dummy.bytes.size(), nullptr, error), 0);
	EXPECT_NE(error.find("already loaded"), std::string::npos);
	EXPECT_EQ(modhost_netdevs().size(), 1u);
}

} // namespace
