// Signed but structurally damaged modules: the loader follows no index,
// offset or pointer it has not checked, refuses each with its reason and
// keeps nothing; tables that are merely misaligned in the file still load.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>

#include "check.h"
#include "elf_edit.h"
#include "modhost.h"
#include "module_file.h"
#include "test_keys.h"

namespace {

using edit_fn = std::function<void(elf_edit &)>;

// Index of the section named `name`; fails the test when absent.
int sec(elf_edit &e, const char *name)
{
	// The failure is recorded with EXPECT because ASSERT cannot be used in a function that returns
	// a value. The negative index still reaches the caller, which has to deal with it.
	int i = e.find(name);
	EXPECT_GE(i, 0) << name;
	return i;
}

// Changes the relocation of `target` at `at` through `f`.
void edit_rela(elf_edit &e, const char *target, uint64_t at, const std::function<void(Elf64_Rela &)> &f)
{
	// at is an offset inside the target section. rela_at turns it into the number of the entry
	// that patches this place, and rela_for finds the table holding the entry.
	int t = sec(e, target);
	long k = e.rela_at(t, at);
	// ASSERT leaves only this helper, not the test. The case loop asks for fatal failures after
	// each edit and stops there.
	ASSERT_GE(k, 0) << target << "+" << at;
	int rs = e.rela_for(t);
	Elf64_Rela r = e.rela(rs, size_t(k));
	f(r);
	e.set_rela(rs, size_t(k), r);
}

void edit_shdr(elf_edit &e, const char *name, const std::function<void(Elf64_Shdr &)> &f)
{
	int i = sec(e, name);
	// sec() has already recorded the failure; returning here keeps the negative number from being
	// used as an index.
	if (i < 0) return;
	Elf64_Shdr s = e.shdr(i);
	f(s);
	e.set_shdr(i, s);
}

void edit_sym(elf_edit &e, const char *name, const std::function<void(Elf64_Sym &)> &f)
{
	long k = e.find_sym(name);
	ASSERT_GE(k, 0) << name;
	Elf64_Sym s = e.sym(size_t(k));
	f(s);
	e.set_sym(size_t(k), s);
}

// Gives the __ksymtab name fields at `to` the names that the fields at
// `from` name (PC32 fields: the same symbol and addend give the same target).
void copy_names(elf_edit &e, std::initializer_list<std::pair<uint64_t, uint64_t>> to_from)
{
	// An export record has three 4-byte fields, value, name and namespace, at 0, 4 and 8. Records
	// are 12 bytes apart, so 4 is the name of record 0 and 16 the name of record 1.
	int t = sec(e, "__ksymtab");
	// All sources are read before anything is written. The swap { 4, 16 }, { 16, 4 } depends on
	// it: writing at once would overwrite field 4 before field 16 could take its old name.
	std::vector<std::pair<uint64_t, Elf64_Rela>> moves;
	for (auto [to, from] : to_from) {
		long k = e.rela_at(t, from);
		ASSERT_GE(k, 0) << from;
		moves.push_back({ to, e.rela(e.rela_for(t), size_t(k)) });
	}
	for (auto &[to, src] : moves)
		edit_rela(e, "__ksymtab", to, [&](Elf64_Rela &r) {
			// r_offset stays, since it says which field is patched; only what the field refers to
			// is replaced.
			r.r_info = src.r_info;
			r.r_addend = src.r_addend;
		});
}

// Signs `body` with the build's key (or an RSA-2048 key of its own), with
// the digest, signed content type and signing flags given.
std::vector<uint8_t> sign_with(const std::vector<uint8_t> &body, const EVP_MD *md, int content_nid,
			       unsigned flags = modtool::kModuleSignFlags, bool rsa2048 = false)
{
	if (!rsa2048) return sign_as(body, SIG_KEY, SIG_CERT, md, content_nid, flags);
	// Static, so the extra key is generated at most once per process. made stays false after a
	// failure, and a later call tries again.
	static key_files other;
	static bool made = false;
	std::string error;
	if (!made) made = make_key(scratch_dir(), "rsa2048_other", { 2048, { { "CN", "another key" } }, 1 }, other, error);
	EXPECT_TRUE(made) << error;
	// Without a key the result is empty, which the caller has to test before using it as a file.
	return made ? sign_as(body, other.key, other.cert, md, content_nid, flags) : std::vector<uint8_t>();
}

// One row of damage. edit changes the body before it is signed, and module serves both as the file
// name and as the name under which the host knows the loaded module.
struct damage {
	const char *what;
	const char *module;
	edit_fn edit;
	const char *reason; // "" : the file loads
};

TEST(LoaderRefusal, DamagedStructureRefusedWithItsReason)
{
	modhost_init(SIG_CERT);
	const damage cases[] = {
		{ "section contents past the file", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".text", [&](Elf64_Shdr &s) { s.sh_offset = e.b.size(); }); }, "out of file" },
		{ "section larger than the arena", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".bss", [](Elf64_Shdr &s) { s.sh_size = 1ull << 40; }); },
		  "larger than the module arena" },
		{ "section size that wraps the layout", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".bss", [](Elf64_Shdr &s) { s.sh_size = ~0ull - 7; }); },
		  "larger than the module arena" },
		{ "alignment beyond a page", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".data", [](Elf64_Shdr &s) { s.sh_addralign = 1ull << 40; }); },
		  "aligned beyond a page" },
		{ "symbol in a section that does not exist", "dummy",
		  [](elf_edit &e) { edit_sym(e, "init_module", [&](Elf64_Sym &s) { s.st_shndx = uint16_t(e.nsec() + 3); }); },
		  "symbol in unknown section" },
		{ "symbol beyond its section", "dummy",
		  [](elf_edit &e) {
			  // size itself is the end of the section, so size + 1 is the first value that lies
			  // beyond it.
			  uint64_t size = e.shdr(e.find(".init.text")).sh_size;
			  edit_sym(e, "init_module", [&](Elf64_Sym &s) { s.st_value = size + 1; });
		  },
		  "init_module beyond its section" },
		{ "relocation beyond its section", "dummy",
		  [](elf_edit &e) {
			  int rs = e.rela_for(e.find(".text"));
			  Elf64_Rela r = e.rela(rs, 0);
			  // Only two bytes are left from here, so the offset alone is still inside the section
			  // but a 4-byte field would end two bytes past it. A check of the start without the
			  // width would miss this.
			  r.r_offset = e.shdr(e.find(".text")).sh_size - 2;
			  e.set_rela(rs, 0, r);
		  },
		  "relocation outside its section" },
		{ "relocation against a symbol past the table", "dummy",
		  [](elf_edit &e) {
			  int rs = e.rela_for(e.find(".text"));
			  Elf64_Rela r = e.rela(rs, 0);
			  // Valid numbers end at nsyms() - 1. The type is kept so that the symbol is the only
			  // thing wrong.
			  r.r_info = ELF64_R_INFO(e.nsyms() + 5, ELF64_R_TYPE(r.r_info));
			  e.set_rela(rs, 0, r);
		  },
		  "relocation against a bad symbol" },
		{ "relocation table of partial entries", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".rela.text", [](Elf64_Shdr &s) { s.sh_size -= 5; }); },
		  "bad relocation section .rela.text" },
		{ "module record without contents", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".gnu.linkonce.this_module", [](Elf64_Shdr &s) { s.sh_type = SHT_NOBITS; }); },
		  "has no contents" },
		{ "site table not loaded", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".call_sites", [](Elf64_Shdr &s) { s.sh_flags &= ~uint64_t(SHF_ALLOC); }); },
		  ".call_sites is not loaded" },
		{ "site table of partial entries", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".return_sites", [](Elf64_Shdr &s) { s.sh_size -= 1; }); },
		  ".return_sites does not hold whole entries" },
		{ "site entry far outside the module", "dummy",
		  [](elf_edit &e) { edit_rela(e, ".call_sites", 0, [](Elf64_Rela &r) { r.r_addend -= 0x7fff0000; }); },
		  ".call_sites entry at" },
		{ "init pointer into the middle of a function", "dummy",
		  [](elf_edit &e) { edit_rela(e, ".gnu.linkonce.this_module", 0x138, [](Elf64_Rela &r) { r.r_addend += 1; }); },
		  "init is not a function of the module" },
		{ "exit pointer into data", "dummy",
		  [](elf_edit &e) {
			  // Looks for the symbol that stands for the .data section itself, so that the exit
			  // pointer can be aimed at data through an otherwise valid relocation.
			  long data = -1;
			  for (size_t k = 0; k < e.nsyms() && data < 0; k++)
				  if (ELF64_ST_TYPE(e.sym(k).st_info) == STT_SECTION && e.sym(k).st_shndx == e.find(".data")) data = long(k);
			  // Returns from the lambda only; the loop notices the fatal failure.
			  ASSERT_GE(data, 0);
			  edit_rela(e, ".gnu.linkonce.this_module", 0x498, [&](Elf64_Rela &r) {
				  r.r_info = ELF64_R_INFO(uint64_t(data), ELF64_R_TYPE(r.r_info));
				  // With the section symbol and no addend the pointer lands on the first byte of
				  // .data, which is inside the module but is not code.
				  r.r_addend = 0;
			  });
		  },
		  "exit is not a function of the module" },
		{ "parameter name outside the module", "dummy",
		  [](elf_edit &e) { edit_rela(e, "__param", 0, [](Elf64_Rela &r) { r.r_addend += 1 << 28; }); },
		  "parameter name outside the module" },
		{ "parameter operations not the host's", "dummy",
		  [](elf_edit &e) {
			  // The function is a symbol the module already refers to, so the relocation itself
			  // resolves; the refusal has to come from comparing the operations pointer at offset
			  // 16 of the parameter record.
			  long other = e.find_sym("consume_skb");
			  ASSERT_GE(other, 0);
			  edit_rela(e, "__param", 16, [&](Elf64_Rela &r) { r.r_info = ELF64_R_INFO(uint64_t(other), R_X86_64_64); });
		  },
		  "uses operations the host does not have" },
		{ "parameter variable misaligned", "dummy",
		  [](elf_edit &e) { edit_rela(e, "__param", 32, [](Elf64_Rela &r) { r.r_addend += 1; }); },
		  "numdummies is not a variable of the module" },
		{ "dynamic-debug key off its record", "7514",
		  [](elf_edit &e) { edit_rela(e, "__jump_table", 8, [](Elf64_Rela &r) { r.r_addend += 8; }); },
		  "a key in __dyndbg" },
		{ "export name outside the module", "7514",
		  [](elf_edit &e) { edit_rela(e, "__ksymtab", 4, [](Elf64_Rela &r) { r.r_addend += 1 << 28; }); },
		  "export name outside the module" },
		{ "export value outside the module", "7514",
		  [](elf_edit &e) { edit_rela(e, "__ksymtab", 0, [](Elf64_Rela &r) { r.r_addend -= 1 << 28; }); },
		  "outside the module" },
		// Records 0 and 1 of 7514's __ksymtab are NS7514_init and __alloc_ei_netdev.
		{ "export name repeated", "7514", [](elf_edit &e) { copy_names(e, { { 16, 4 } }); }, "__ksymtab is not sorted" },
		{ "export names out of order", "7514", [](elf_edit &e) { copy_names(e, { { 4, 16 }, { 16, 4 } }); }, "__ksymtab is not sorted" },
		{ "checksum table longer than the exports", "7514",
		  [](elf_edit &e) { edit_shdr(e, "__kcrctab", [](Elf64_Shdr &s) { s.sh_size += 4; }); },
		  "export tables disagree" },
		{ "export namespace in another section than its name", "7514",
		  [](elf_edit &e) {
			  // The namespace field is aimed at the start of .modinfo. That is inside the module
			  // and holds strings, so a check for "somewhere in the module" would accept it; the
			  // refusal depends on comparing the section with that of the name.
			  long info = -1;
			  for (size_t k = 0; k < e.nsyms() && info < 0; k++)
				  if (ELF64_ST_TYPE(e.sym(k).st_info) == STT_SECTION && e.sym(k).st_shndx == e.find(".modinfo"))
					  info = long(k);
			  ASSERT_GE(info, 0);
			  edit_rela(e, "__ksymtab", 8, [&](Elf64_Rela &r) {
				  r.r_info = ELF64_R_INFO(uint64_t(info), ELF64_R_TYPE(r.r_info));
				  r.r_addend = 0;
			  });
		  },
		  "export name outside the module" },
		{ "alternative outside the code", "core",
		  [](elf_edit &e) { edit_rela(e, ".altinstructions", 0, [](Elf64_Rela &r) { r.r_addend += 1 << 24; }); },
		  ".altinstructions entry at" },
		// Tables at odd file offsets are read with memcpy and load as they are.
		{ "symbol table at an odd offset", "dummy", [](elf_edit &e) { e.move_to_end(e.symtab(), 3); }, "" },
		{ "relocations at an odd offset", "dummy", [](elf_edit &e) { e.move_to_end(e.find(".rela.text"), 5); }, "" },
		{ "section headers at an odd offset", "dummy", [](elf_edit &e) { e.move_headers_to_end(1); }, "" },
		{ "parameter records without alignment", "dummy",
		  [](elf_edit &e) { edit_shdr(e, "__param", [](Elf64_Shdr &s) { s.sh_addralign = 1; }); }, "" },
		{ "link kind without alignment", "dummy",
		  [](elf_edit &e) { edit_shdr(e, ".data..read_mostly", [](Elf64_Shdr &s) { s.sh_addralign = 1; }); }, "" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		module_file f;
		ASSERT_TRUE(f.load(std::string(MODULE_DIR "/") + c.module));
		// Each case damages its own copy, and the editor works directly on that vector, so the
		// changes are in body when it is signed.
		std::vector<uint8_t> body = f.body;
		elf_edit e{ body };
		c.edit(e);
		// A row whose edit did not happen would be judged on the wrong file, so the whole test
		// ends here.
		if (::testing::Test::HasFatalFailure()) return;
		// Signing comes after the edit. With the old signature the file would be refused for that
		// alone and the structural check would never be reached.
		auto file = resign(body);
		std::string error;
		int err = modhost_load(file.data(), file.size(), nullptr, error);
		// An empty reason marks a row that must load. It is unloaded again at once, because later
		// rows use the same module and expect it not to be loaded.
		if (!*c.reason) {
			ASSERT_EQ(err, 0) << error;
			ASSERT_EQ(modhost_unload(c.module, error), 0) << error;
			continue;
		}
		// Only the sign of the code is checked; the text tells which check refused the file, and a
		// part of it is enough because messages can add names and positions.
		EXPECT_LT(err, 0);
		EXPECT_NE(error.find(c.reason), std::string::npos) << "got: " << error;
		EXPECT_FALSE(modhost_is_loaded(c.module));
		// Nothing may be left of the attempt, neither the module nor a device it could have
		// created.
		EXPECT_TRUE(modhost_netdevs().empty());
	}
}

// The signature block is held to the build's rules even when it verifies,
// by the host and by the build's checker.
TEST(LoaderRefusal, SignatureStructureRules)
{
	modhost_init(SIG_CERT);
	module_file f;
	ASSERT_TRUE(f.load(MODULE_DIR "/dummy"));
	// The checker gets the same certificate as the host, so both judge the signature against the
	// same signer.
	modtool::CheckOptions opt;
	opt.symbols = HOST_SYMBOLS;
	opt.cert = SIG_CERT;
	// The first row is the control that has to load; the others each depart from it in one
	// respect. Taking CMS_NOCERTS, CMS_NOATTR or CMS_DETACHED out of the flags makes OpenSSL add
	// the certificate, signed attributes or the content. These signatures are well formed, so they
	// have to be refused by rule and not by a failed verification. The last row is the opposite:
	// correct in form, but made with a key that the certificate does not match.
	const struct {
		const char *what;
		const EVP_MD *md;
		int content;
		unsigned flags;
		bool rsa2048;
		const char *reason; // "" : loads
		const char *check;  // the checker's problem; nullptr: not this row's concern
	} cases[] = {
		{ "SHA-512 over data", EVP_sha512(), NID_pkcs7_data, modtool::kModuleSignFlags, false, "", nullptr },
		{ "SHA-256", EVP_sha256(), NID_pkcs7_data, modtool::kModuleSignFlags, false, "signature digest is not SHA-512",
		  "signature digest is not SHA-512" },
		{ "SHA-384", EVP_sha384(), NID_pkcs7_data, modtool::kModuleSignFlags, false, "signature digest is not SHA-512",
		  "signature digest is not SHA-512" },
		{ "content of another type", EVP_sha512(), NID_pkcs7_enveloped, modtool::kModuleSignFlags, false,
		  "signed content type is not data", "signed content type is not data" },
		{ "certificate included", EVP_sha512(), NID_pkcs7_data, modtool::kModuleSignFlags & ~CMS_NOCERTS, false,
		  "signature carries certificates", "signature carries certificates" },
		{ "signed attributes", EVP_sha512(), NID_pkcs7_data, modtool::kModuleSignFlags & ~CMS_NOATTR, false,
		  "signature has signed attributes", "signature has signed attributes" },
		{ "content attached", EVP_sha512(), NID_pkcs7_data, modtool::kModuleSignFlags & ~CMS_DETACHED, false,
		  "signature carries its content (not detached)", "signature carries its content (not detached)" },
		{ "RSA-2048 key of another signer", EVP_sha512(), NID_pkcs7_data, modtool::kModuleSignFlags, true,
		  "module signature verification failed", "signature does not verify with the certificate" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto file = sign_with(f.body, c.md, c.content, c.flags, c.rsa2048);
		// Catches a failed signing or key generation, which would otherwise look like a refusal by
		// the loader.
		ASSERT_FALSE(file.empty());
		if (c.check) {
			std::vector<std::string> problems;
			EXPECT_FALSE(modtool::check_module_data(file, opt, problems));
			// The checker's problem has to match the whole string, while the host's message below
			// only has to contain its reason.
			EXPECT_NE(std::find(problems.begin(), problems.end(), c.check), problems.end())
				<< (problems.empty() ? "accepted" : problems[0]);
		}
		std::string error;
		int err = modhost_load(file.data(), file.size(), nullptr, error);
		if (!*c.reason) {
			ASSERT_EQ(err, 0) << error;
			ASSERT_EQ(modhost_unload("dummy", error), 0) << error;
			continue;
		}
		// -129 is -EKEYREJECTED on Linux. All signature refusals share this code, so only the text
		// tells the rows apart.
		EXPECT_EQ(err, -129) << error;
		EXPECT_NE(error.find(c.reason), std::string::npos) << "got: " << error;
		EXPECT_FALSE(modhost_is_loaded("dummy"));
	}
}

} // namespace
