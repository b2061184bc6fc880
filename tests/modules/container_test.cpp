// Structure of the built module files, read back independently of the
// tools that wrote them.
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <set>

#include "check.h"
#include "elf_edit.h"
#include "module_file.h"
#include "symbol_list.h"
#include <ostri/module_abi.h>

namespace {

class DummyFile : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(m.load(MODULE_DIR "/dummy")); }
	module_file m;

	std::vector<const modtool::ElfSymbol *> functions() const
	{
		std::vector<const modtool::ElfSymbol *> out;
		for (auto &s : m.elf.symbols())
			if (s.type() == STT_FUNC && s.name.rfind("__pfx_", 0) != 0 && s.name != "init_module" &&
			    s.name != "cleanup_module")
				out.push_back(&s);
		return out;
	}
	const uint8_t *code_at(int sec, int64_t off) const
	{
		return m.elf.bytes().data() + m.elf.sections()[sec].hdr.sh_offset + off;
	}
};

TEST_F(DummyFile, HeaderAndSectionOrder)
{
	const Elf64_Ehdr &e = m.elf.header();
	EXPECT_EQ(e.e_type, ET_REL);
	EXPECT_EQ(e.e_machine, EM_X86_64);
	EXPECT_EQ(e.e_ident[EI_OSABI], 0);
	EXPECT_EQ(e.e_entry, 0u);
	EXPECT_EQ(e.e_phnum, 0);
	EXPECT_EQ(e.e_shentsize, 64);
	// Section headers come last in the signed part; the signature follows.
	EXPECT_EQ(e.e_shoff + e.e_shnum * 64u, m.body.size());
	auto &s = m.elf.sections();
	ASSERT_GT(s.size(), 5u);
	EXPECT_EQ(s[1].name, ".note.gnu.build-id");
	EXPECT_EQ(s[2].name, ".note.Ostri");
	EXPECT_EQ(s[s.size() - 3].name, ".symtab");
	EXPECT_EQ(s[s.size() - 2].name, ".strtab");
	EXPECT_EQ(s[s.size() - 1].name, ".shstrtab");
	uint64_t prev_end = 0x40;
	for (size_t i = 1; i < s.size(); i++) {
		const Elf64_Shdr &h = s[i].hdr;
		EXPECT_GE(h.sh_offset, i == 1 ? 0x40u : 0u);
		if (h.sh_addralign > 1) EXPECT_EQ(h.sh_offset % h.sh_addralign, 0u) << s[i].name;
		EXPECT_EQ(h.sh_addr, 0u) << s[i].name;
		if (h.sh_type != SHT_NOBITS) prev_end = std::max(prev_end, h.sh_offset + h.sh_size);
	}
	EXPECT_LE(prev_end, e.e_shoff);
	EXPECT_EQ(s[1].hdr.sh_offset, 0x40u);
}

TEST_F(DummyFile, SectionFlagsAndAlignment)
{
	// The checker fixes the flags and alignment of the container's other
	// sections (ContainerChecker.RefusesEachWrongFlagAndAlignment); the
	// variables' sections are plain writable data.
	struct want {
		const char *name;
		uint64_t flags;
		uint64_t align;
	};
	const uint64_t A = SHF_ALLOC, W = SHF_WRITE;
	const want table[] = {
		{ ".data", A | W, 4 },
		{ ".data..read_mostly", A | W, 32 },
		{ ".bss", A | W, 1 },
	};
	for (auto &w : table) {
		int i = m.sec(w.name);
		ASSERT_GE(i, 0) << w.name;
		EXPECT_EQ(m.elf.sections()[i].hdr.sh_flags, w.flags) << w.name;
		EXPECT_EQ(m.elf.sections()[i].hdr.sh_addralign, w.align) << w.name;
	}
	EXPECT_EQ(m.elf.sections()[m.sec(".note.GNU-stack")].hdr.sh_size, 0u);
	EXPECT_EQ(m.elf.sections()[m.sec("__patchable_function_entries")].hdr.sh_link, unsigned(m.sec(".text")));
	// dummy exports nothing and uses no site tables of the other modules.
	for (const char *absent : { "__ksymtab", "__kcrctab", "__ksymtab_strings", ".retpoline_sites",
				    ".smp_locks", ".altinstructions", "__jump_table", "__dyndbg" })
		EXPECT_LT(m.sec(absent), 0) << absent;
	// Every relocation section: RELA, 24-byte entries, INFO link, symbol table.
	for (auto &s : m.elf.sections()) {
		if (s.hdr.sh_type == SHT_REL) ADD_FAILURE() << "REL section " << s.name;
		if (s.hdr.sh_type != SHT_RELA) continue;
		EXPECT_EQ(s.hdr.sh_entsize, 24u);
		EXPECT_TRUE(s.hdr.sh_flags & SHF_INFO_LINK) << s.name;
		EXPECT_EQ(int(s.hdr.sh_link), m.elf.symtab_index());
		EXPECT_EQ(s.name, ".rela" + m.section_name(int(s.hdr.sh_info)));
	}
}

TEST_F(DummyFile, RelocationTypesAndZeroFields)
{
	std::set<uint32_t> allowed = { R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32, R_X86_64_32S, R_X86_64_PC64 };
	for (size_t i = 0; i < m.elf.sections().size(); i++) {
		auto rel = m.relocs(int(i));
		if (rel.empty()) continue;
		auto d = m.elf.section_data(int(i));
		for (auto &[off, t] : rel) {
			EXPECT_TRUE(allowed.count(t.type)) << m.section_name(int(i)) << " type " << t.type;
			size_t w = t.type == R_X86_64_64 || t.type == R_X86_64_PC64 ? 8 : 4;
			for (size_t b = 0; b < w; b++) EXPECT_EQ(d[off + b], 0) << m.section_name(int(i)) << "+" << off;
		}
	}
}

TEST_F(DummyFile, Notes)
{
	auto id = m.data(".note.gnu.build-id");
	ASSERT_EQ(id.size(), 36u);
	uint32_t w[3];
	memcpy(w, id.data(), 12);
	EXPECT_EQ(w[0], 4u);
	EXPECT_EQ(w[1], 20u);
	EXPECT_EQ(w[2], 3u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(id.data() + 12)), "GNU");
	const uint8_t ostri[] = { 6, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0, 0, 'O', 's', 't', 'r', 'i', 0, 0, 0, 0, 0, 0, 0,
				  6, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 'O', 's', 't', 'r', 'i', 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(m.data(".note.Ostri"), std::vector<uint8_t>(ostri, ostri + sizeof ostri));
	// Two copies of the compiler identification.
	auto c = m.data(".comment");
	std::vector<std::string> ids;
	for (size_t i = 0; i < c.size(); i++)
		if (c[i]) {
			ids.emplace_back(reinterpret_cast<char *>(c.data() + i));
			i += ids.back().size();
		}
	ASSERT_EQ(ids.size(), 2u);
	EXPECT_EQ(ids[0], ids[1]);
	EXPECT_EQ(ids[0].rfind("GCC: ", 0), 0u);
}

TEST_F(DummyFile, ModinfoOrderAndValues)
{
	auto d = m.data(".modinfo");
	std::vector<std::string> strs;
	for (size_t i = 0; i < d.size();) {
		std::string s(reinterpret_cast<char *>(d.data() + i));
		strs.push_back(s);
		i += s.size() + 1;
	}
	ASSERT_EQ(strs.size(), 11u);
	EXPECT_EQ(strs[0], "alias=rtnl-link-dummy");
	EXPECT_EQ(strs[1], "description=Dummy netdevice driver which discards all packets sent to it");
	EXPECT_EQ(strs[2], "license=GPL");
	EXPECT_EQ(strs[3], "parm=numdummies:Number of dummy pseudo devices");
	EXPECT_EQ(strs[4], "parmtype=numdummies:int");
	EXPECT_TRUE(std::regex_match(strs[5], std::regex("srcversion=[0-9A-F]{23}"))) << strs[5];
	EXPECT_EQ(strs[6], "depends=");
	EXPECT_EQ(strs[7], "retpoline=Y");
	EXPECT_EQ(strs[8], "intree=Y");
	EXPECT_EQ(strs[9], "name=dummy");
	EXPECT_EQ(strs[10], "vermagic=6.11.0-1-tamsu-unofficial SMP preempt mod_unload modversions ");
	EXPECT_EQ(d.back(), 0);
}

TEST_F(DummyFile, VersionTableCoversEveryImport)
{
	std::map<std::string, uint32_t> host;
	std::string err;
	ASSERT_TRUE(modtool::read_symbol_list(HOST_SYMBOLS, host, err)) << err;
	auto d = m.data("__versions");
	ASSERT_EQ(d.size() % 64, 0u);
	std::vector<std::string> names;
	for (size_t off = 0; off < d.size(); off += 64) {
		modversion_info mv;
		memcpy(&mv, d.data() + off, 64);
		std::string n(mv.name);
		for (size_t k = n.size(); k < sizeof mv.name; k++) EXPECT_EQ(mv.name[k], 0);
		ASSERT_TRUE(host.count(n)) << n;
		EXPECT_EQ(mv.crc, host[n]) << n;
		names.push_back(n);
	}
	ASSERT_FALSE(names.empty());
	EXPECT_EQ(names.back(), "module_layout");
	std::set<std::string> undefined;
	for (auto &s : m.elf.symbols())
		if (s.sym.st_shndx == SHN_UNDEF && !s.name.empty()) undefined.insert(s.name);
	EXPECT_EQ(undefined.size(), 29u);
	EXPECT_EQ(names.size(), undefined.size() + 1);
	for (auto &u : undefined) EXPECT_NE(std::find(names.begin(), names.end(), u), names.end()) << u;
}

TEST_F(DummyFile, ParameterRecord)
{
	auto d = m.data("__param");
	ASSERT_EQ(d.size(), 40u);
	kernel_param kp;
	memcpy(&kp, d.data(), 40);
	EXPECT_EQ(kp.perm, 0);
	EXPECT_EQ(kp.level, -1);
	EXPECT_EQ(kp.flags, 0);
	auto rel = m.relocs(m.sec("__param"));
	ASSERT_EQ(rel.size(), 4u);
	for (auto &[off, t] : rel) EXPECT_EQ(t.type, unsigned(R_X86_64_64));
	EXPECT_EQ(m.section_name(rel[0].section), ".rodata");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.data(".rodata").data() + rel[0].offset)), "numdummies");
	EXPECT_EQ(rel[8].symbol, "__this_module");
	EXPECT_EQ(rel[16].symbol, "param_ops_int");
	EXPECT_EQ(m.section_name(rel[32].section), ".data");
	int32_t v;
	memcpy(&v, m.data(".data").data() + rel[32].offset, 4);
	EXPECT_EQ(v, 1);
}

TEST_F(DummyFile, ModuleRecordAndEntryPoints)
{
	auto d = m.data(".gnu.linkonce.this_module");
	ASSERT_EQ(d.size(), 1280u);
	auto rel = m.relocs(m.sec(".gnu.linkonce.this_module"));
	ASSERT_EQ(rel.size(), 2u);
	EXPECT_EQ(rel[0x138].symbol, "init_module");
	EXPECT_EQ(rel[0x498].symbol, "cleanup_module");
	for (size_t i = 0; i < d.size(); i++)
		if (i < 0x18 || i >= 0x18 + 56) EXPECT_EQ(d[i], 0) << i;
	EXPECT_EQ(std::string(reinterpret_cast<char *>(d.data() + 0x18)), "dummy");
	const auto *rec = m.elf.find_symbol("__this_module");
	ASSERT_TRUE(rec);
	EXPECT_EQ(rec->type(), unsigned(STT_OBJECT));
	EXPECT_EQ(rec->bind(), unsigned(STB_GLOBAL));
	EXPECT_EQ(rec->sym.st_size, 1280u);

	for (auto [alias, local, sec] : { std::tuple{ "init_module", "dummy_init_module", ".init.text" },
					  std::tuple{ "cleanup_module", "dummy_cleanup_module", ".exit.text" } }) {
		const auto *a = m.elf.find_symbol(alias);
		const auto *l = m.elf.find_symbol(local);
		ASSERT_TRUE(a && l) << alias;
		EXPECT_EQ(a->bind(), unsigned(STB_GLOBAL));
		EXPECT_EQ(a->type(), unsigned(STT_FUNC));
		EXPECT_EQ(l->bind(), unsigned(STB_LOCAL));
		EXPECT_EQ(a->sym.st_shndx, l->sym.st_shndx);
		EXPECT_EQ(a->sym.st_value, l->sym.st_value);
		EXPECT_EQ(m.section_name(a->sym.st_shndx), sec);
		// Only that function (and its padding) lives in the section.
		for (auto &s : m.elf.symbols())
			if (s.type() == STT_FUNC && s.sym.st_shndx == a->sym.st_shndx)
				EXPECT_TRUE(s.name == alias || s.name == local || s.name == std::string("__pfx_") + local) << s.name;
	}
	auto init_ptr = m.relocs(m.sec(".init.data"));
	auto exit_ptr = m.relocs(m.sec(".exit.data"));
	EXPECT_EQ(m.data(".init.data").size(), 8u);
	EXPECT_EQ(init_ptr[0].symbol, "init_module");
	EXPECT_EQ(exit_ptr[0].symbol, "cleanup_module");
	const auto *ops = m.elf.find_symbol("dummy_link_ops");
	ASSERT_TRUE(ops);
	EXPECT_EQ(m.section_name(ops->sym.st_shndx), ".data..read_mostly");
}

TEST_F(DummyFile, PaddingSymbolsAndEntryCalls)
{
	auto fns = functions();
	ASSERT_EQ(fns.size(), 9u);
	auto mcount = m.relocs(m.sec("__mcount_loc"));
	auto pfe = m.relocs(m.sec("__patchable_function_entries"));
	std::set<std::pair<int, int64_t>> mc_targets, pfe_targets;
	for (auto &[off, t] : mcount) {
		EXPECT_EQ(t.type, unsigned(R_X86_64_64));
		mc_targets.insert({ t.section, t.offset });
	}
	for (auto &[off, t] : pfe) pfe_targets.insert({ t.section, t.offset });
	EXPECT_EQ(mcount.size(), fns.size() - 1);
	EXPECT_EQ(pfe.size(), fns.size());
	for (const auto *f : fns) {
		const auto *p = m.elf.find_symbol("__pfx_" + f->name);
		ASSERT_TRUE(p) << f->name;
		EXPECT_EQ(p->type(), unsigned(STT_FUNC));
		EXPECT_EQ(p->sym.st_size, 16u);
		EXPECT_EQ(p->sym.st_shndx, f->sym.st_shndx);
		EXPECT_EQ(p->sym.st_value + 16, f->sym.st_value);
		EXPECT_EQ(f->sym.st_value % 16, 0u) << f->name;
		const uint8_t *pad = code_at(f->sym.st_shndx, int64_t(p->sym.st_value));
		for (int k = 0; k < 16; k++) EXPECT_EQ(pad[k], 0x90) << f->name;
		EXPECT_TRUE(pfe_targets.count({ f->sym.st_shndx, int64_t(p->sym.st_value) })) << f->name;
		bool is_exit = f->name == "dummy_cleanup_module";
		EXPECT_EQ(mc_targets.count({ f->sym.st_shndx, int64_t(f->sym.st_value) }), is_exit ? 0u : 1u) << f->name;
		if (!is_exit) {
			EXPECT_EQ(code_at(f->sym.st_shndx, int64_t(f->sym.st_value))[0], 0xE8);
			auto r = m.relocs(f->sym.st_shndx);
			EXPECT_EQ(r[f->sym.st_value + 1].symbol, "__fentry__") << f->name;
		}
	}
}

// Every site table lists exactly the instructions of its kind.
TEST_F(DummyFile, CallAndReturnSiteTables)
{
	std::set<std::pair<int, int64_t>> want_calls, want_rets, want_static;
	for (int sec : { m.sec(".text"), m.sec(".init.text"), m.sec(".exit.text") }) {
		for (auto &[off, t] : m.relocs(sec)) {
			if (t.type != R_X86_64_PLT32) continue;
			uint8_t op = code_at(sec, int64_t(off) - 1)[0];
			if (t.symbol == "__x86_return_thunk") {
				EXPECT_EQ(op, 0xE9);
				want_rets.insert({ sec, int64_t(off) - 1 });
			} else if (op == 0xE8 && t.symbol.rfind("__SCT__", 0) == 0) {
				want_static.insert({ sec, int64_t(off) - 1 });
			} else if (op == 0xE8) {
				EXPECT_EQ(t.symbol.rfind("__x86_indirect_thunk_", 0), std::string::npos);
				want_calls.insert({ sec, int64_t(off) - 1 });
			}
		}
	}
	auto listed = [&](const char *table) {
		std::set<std::pair<int, int64_t>> out;
		int s = m.sec(table);
		for (auto &[off, t] : m.relocs(s)) {
			EXPECT_EQ(t.type, unsigned(R_X86_64_PC32)) << table;
			if (std::string(table) == ".static_call_sites" && off % 8 == 4) {
				EXPECT_EQ(t.symbol, "__SCT__cond_resched");
				continue;
			}
			out.insert({ t.section, t.offset });
		}
		return out;
	};
	EXPECT_EQ(listed(".call_sites"), want_calls);
	EXPECT_EQ(listed(".return_sites"), want_rets);
	EXPECT_EQ(listed(".static_call_sites"), want_static);
	EXPECT_EQ(want_static.size(), 3u);
	EXPECT_GT(want_calls.size(), 20u);
}

TEST_F(DummyFile, SplitTypeInformation)
{
	auto d = m.data(".BTF");
	ASSERT_GE(d.size(), 24u);
	uint16_t magic;
	memcpy(&magic, d.data(), 2);
	EXPECT_EQ(magic, 0xEB9F);
	EXPECT_EQ(d[2], 1);
	EXPECT_EQ(d[3], 0);
	uint32_t h[5];
	memcpy(h, d.data() + 4, 20);
	EXPECT_EQ(h[0], 24u);
	EXPECT_EQ(h[1], 0u);
	EXPECT_EQ(h[3], h[2]);
	EXPECT_EQ(24u + h[2] + h[4], d.size());
	const uint8_t *types = d.data() + 24;
	const char *strs = reinterpret_cast<const char *>(types + h[3]);
	EXPECT_EQ(strs[0], 0);
	const uint32_t host_strings = 2422353, host_types = 132237;
	std::set<std::string> funcs;
	uint32_t id = host_types, off = 0;
	while (off < h[2]) {
		uint32_t t[3];
		memcpy(t, types + off, 12);
		id++;
		unsigned kind = (t[1] >> 24) & 0x1f, vlen = t[1] & 0xffff;
		if (t[0]) {
			ASSERT_GE(t[0], host_strings);
			ASSERT_LT(t[0] - host_strings, h[4]);
		}
		std::string name = t[0] ? strs + (t[0] - host_strings) : "";
		off += 12;
		if (kind == 1 || kind == 3) off += kind == 1 ? 4 : 12;
		if (kind == 4 || kind == 5) off += 12 * vlen;
		if (kind == 13) off += 8 * vlen;
		if (kind == 12) {
			funcs.insert(name);
			EXPECT_GT(t[2], host_types);
			EXPECT_LT(t[2], id);
		}
	}
	EXPECT_EQ(off, h[2]);
	for (const auto *f : functions()) EXPECT_TRUE(funcs.count(f->name)) << f->name;
}

TEST_F(DummyFile, SignatureBlock)
{
	size_t n = m.bytes.size();
	EXPECT_EQ(std::string(m.bytes.end() - 28, m.bytes.end()), "~Module signature appended~\n");
	const uint8_t trailer[8] = { 0, 0, 2, 0, 0, 0, 0, 0 };
	EXPECT_EQ(memcmp(m.bytes.data() + n - 40, trailer, 8), 0);
	// The build's certificate gives the signer and the sizes; the key the
	// build generates itself gives 681 and 512 bytes.
	std::string error;
	X509 *cert = modtool::load_certificate(SIG_CERT, error);
	ASSERT_TRUE(cert) << error;
	modtool::SignatureLayout layout;
	EXPECT_TRUE(modtool::signature_layout(cert, layout, error)) << error;
	EXPECT_EQ(m.der.size(), layout.block);
	if (SIG_KEY_GENERATED) EXPECT_EQ(m.der.size(), 681u);
	const unsigned char *p = m.der.data();
	CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(m.der.size()));
	ASSERT_TRUE(cms);
	EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(cms)), NID_pkcs7_signed);
	EXPECT_EQ(OBJ_obj2nid(CMS_get0_eContentType(cms)), NID_pkcs7_data);
	ASN1_OCTET_STRING **content = CMS_get0_content(cms);
	EXPECT_TRUE(content == nullptr || *content == nullptr); // detached
	STACK_OF(X509) *certs = CMS_get1_certs(cms);
	EXPECT_EQ(certs, nullptr);
	sk_X509_pop_free(certs, X509_free);
	STACK_OF(CMS_SignerInfo) *sis = CMS_get0_SignerInfos(cms);
	ASSERT_EQ(sk_CMS_SignerInfo_num(sis), 1);
	CMS_SignerInfo *si = sk_CMS_SignerInfo_value(sis, 0);
	EXPECT_EQ(CMS_signed_get_attr_count(si), -1);
	ASN1_OCTET_STRING *keyid = nullptr;
	X509_NAME *issuer = nullptr;
	ASN1_INTEGER *serial = nullptr;
	ASSERT_EQ(CMS_SignerInfo_get0_signer_id(si, &keyid, &issuer, &serial), 1);
	EXPECT_EQ(keyid, nullptr);
	ASSERT_TRUE(issuer && serial);
	EXPECT_EQ(X509_NAME_cmp(issuer, X509_get_issuer_name(cert)), 0);
	EXPECT_EQ(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(cert)), 0);
	if (SIG_KEY_GENERATED) {
		EXPECT_EQ(X509_NAME_entry_count(issuer), 1);
		char cn[128] = {};
		X509_NAME_get_text_by_NID(issuer, NID_commonName, cn, sizeof cn);
		EXPECT_STREQ(cn, "Build time autogenerated kernel key");
		EXPECT_EQ(ASN1_STRING_length(serial), 20);
	}
	X509_free(cert);
	X509_ALGOR *dig = nullptr, *sig = nullptr;
	CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &sig);
	const ASN1_OBJECT *obj;
	X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
	EXPECT_EQ(OBJ_obj2nid(obj), NID_sha512);
	int ptype;
	X509_ALGOR_get0(&obj, &ptype, nullptr, sig);
	EXPECT_EQ(OBJ_obj2nid(obj), NID_rsaEncryption);
	EXPECT_EQ(ptype, V_ASN1_NULL);
	EXPECT_EQ(size_t(ASN1_STRING_length(CMS_SignerInfo_get0_signature(si))), layout.signature);
	if (SIG_KEY_GENERATED) EXPECT_EQ(layout.signature, 512u);
	CMS_ContentInfo_free(cms);
}

// Export tables of a module with exports declared out of name order.
TEST(ExportingModule, SortedTableAndDeclarationOrderedNames)
{
	module_file m;
	ASSERT_TRUE(m.load(MODULE_DIR "/modtest_exp"));
	int ks = m.sec("__ksymtab"), kc = m.sec("__kcrctab"), kstr = m.sec("__ksymtab_strings");
	ASSERT_GE(ks, 0);
	ASSERT_GE(kc, 0);
	ASSERT_GE(kstr, 0);
	EXPECT_EQ(m.elf.sections()[ks].hdr.sh_addralign, 4u);
	EXPECT_EQ(m.elf.sections()[kc].hdr.sh_addralign, 4u);
	EXPECT_EQ(m.elf.sections()[kstr].hdr.sh_flags, uint64_t(SHF_ALLOC | SHF_MERGE | SHF_STRINGS));
	auto strs = m.data("__ksymtab_strings");
	const char want_strs[] = "modtest_zeta\0\0MODTEST_Upper\0\0__modtest_under\0\0modtest_alpha_value\0";
	EXPECT_EQ(std::string(strs.begin(), strs.end()), std::string(want_strs, sizeof want_strs));
	auto rel = m.relocs(ks);
	ASSERT_EQ(m.data("__ksymtab").size(), 48u);
	std::vector<std::string> names;
	for (uint64_t r = 0; r < 48; r += 12) {
		auto v = rel[r], nm = rel[r + 4], ns = rel[r + 8];
		EXPECT_EQ(v.type, unsigned(R_X86_64_PC32));
		EXPECT_EQ(m.section_name(nm.section), "__ksymtab_strings");
		EXPECT_EQ(m.section_name(ns.section), "__ksymtab_strings");
		std::string name(reinterpret_cast<const char *>(strs.data() + nm.offset));
		EXPECT_EQ(strs[size_t(ns.offset)], 0);
		EXPECT_EQ(ns.offset, nm.offset + int64_t(name.size()) + 1);
		names.push_back(name);
		const auto *target = m.elf.find_symbol(name);
		ASSERT_TRUE(target);
		EXPECT_EQ(v.section, target->sym.st_shndx);
		EXPECT_EQ(v.offset, int64_t(target->sym.st_value));
		const auto *mark = m.elf.find_symbol("__ksymtab_" + name);
		ASSERT_TRUE(mark);
		EXPECT_EQ(mark->bind(), unsigned(STB_LOCAL));
		EXPECT_EQ(mark->sym.st_value, r);
		for (const char *prefix : { "__kstrtab_", "__kstrtabns_", "__crc_" })
			EXPECT_TRUE(m.elf.find_symbol(prefix + name)) << prefix << name;
	}
	EXPECT_EQ(names, (std::vector<std::string>{ "MODTEST_Upper", "__modtest_under", "modtest_alpha_value", "modtest_zeta" }));
	std::map<std::string, uint32_t> list;
	std::string err;
	ASSERT_TRUE(modtool::read_symbol_list(TEST_SOURCE_DIR "/exp/exports.list", list, err)) << err;
	auto crcs = m.data("__kcrctab");
	ASSERT_EQ(crcs.size(), 16u);
	for (size_t k = 0; k < 4; k++) {
		uint32_t c;
		memcpy(&c, crcs.data() + 4 * k, 4);
		const auto *mark = m.elf.find_symbol("__crc_" + names[k]);
		ASSERT_TRUE(mark);
		EXPECT_EQ(mark->sym.st_value, 4 * k);
		EXPECT_EQ(m.section_name(mark->sym.st_shndx), "__kcrctab");
		EXPECT_EQ(c, list[names[k]]) << names[k];
	}
	// No parameters: no __param; no dependency: empty depends.
	EXPECT_LT(m.sec("__param"), 0);
}

} // namespace

// The general checker (run on every module as modules.container.<name>)
// catches damaged files.

namespace {

TEST(ContainerChecker, AcceptsTheBuildAndCatchesFaults)
{
	module_file m;
	ASSERT_TRUE(m.load(MODULE_DIR "/dummy"));
	modtool::CheckOptions opt;
	opt.symbols = HOST_SYMBOLS;
	opt.cert = SIG_CERT;
	opt.imports = 29;
	opt.exports = 0;
	std::vector<std::string> problems;
	EXPECT_TRUE(modtool::check_module(MODULE_DIR "/dummy", opt, problems)) << problems[0];

	auto find = [](const std::vector<uint8_t> &v, const std::string &s) {
		return size_t(std::search(v.begin(), v.end(), s.begin(), s.end()) - v.begin());
	};
	struct tcase {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> mutate;
		const char *problem;
	} cases[] = {
		{ "vermagic", [&](auto &b) { b[find(b, std::string("modversions \0", 13)) + 11] = 0; },
		  "version magic does not end in a blank" },
		{ "checksum", [&](auto &b) { b[find(b, std::string("consume_skb\0", 12)) - 8] ^= 1; },
		  "checksum of consume_skb differs" },
		{ "pad", [&](auto &b) { b[m.elf.sections()[size_t(m.sec(".text"))].hdr.sh_offset + 3] = 0xCC; },
		  "is not 16 NOPs" },
		{ "record", [&](auto &b) { b[m.elf.sections()[size_t(m.sec(".gnu.linkonce.this_module"))].hdr.sh_offset + 0x200] = 1; },
		  "non-zero byte outside the name" },
		{ "note", [&](auto &b) { b[m.elf.sections()[2].hdr.sh_offset + 20] = 1; }, ".note.Ostri does not hold" },
	};
	for (auto &c : cases) {
		auto body = m.body;
		c.mutate(body);
		auto file = resign(body);
		std::string path = std::string(::testing::TempDir()) + "/mutated_" + c.what;
		ASSERT_TRUE(modtool::write_file(path, file));
		problems.clear();
		EXPECT_FALSE(modtool::check_module(path, opt, problems)) << c.what;
		bool seen = false;
		for (auto &p : problems) seen |= p.find(c.problem) != std::string::npos;
		EXPECT_TRUE(seen) << c.what << ": " << (problems.empty() ? "" : problems[0]);
	}
	// Without re-signing, the signature no longer verifies.
	auto tampered = m.bytes;
	tampered[0x100] ^= 1;
	std::string path = std::string(::testing::TempDir()) + "/tampered";
	ASSERT_TRUE(modtool::write_file(path, tampered));
	problems.clear();
	EXPECT_FALSE(modtool::check_module(path, opt, problems));
	EXPECT_NE(std::find(problems.begin(), problems.end(), "signature does not verify with the certificate"),
		  problems.end());
	// A signature length reaching one byte beyond the file.
	auto long_sig = m.bytes;
	const uint32_t too_long = uint32_t(long_sig.size() - 40 + 1);
	for (int i = 0; i < 4; i++) long_sig[long_sig.size() - 28 - 4 + size_t(i)] = uint8_t(too_long >> (24 - 8 * i));
	ASSERT_TRUE(modtool::write_file(path, long_sig));
	problems.clear();
	EXPECT_FALSE(modtool::check_module(path, opt, problems));
	EXPECT_NE(std::find(problems.begin(), problems.end(), "signature length out of range"), problems.end());
}

// The end of the file is the build's exactly: the trailer before the
// length (algorithm, hash, identifier type, signer-name and key-id lengths,
// three bytes of padding), the length and the marker that frame the block.
TEST(ContainerChecker, RefusesDamagedSignatureTrailer)
{
	module_file m;
	ASSERT_TRUE(m.load(MODULE_DIR "/dummy"));
	modtool::CheckOptions opt;
	opt.symbols = HOST_SYMBOLS;
	opt.cert = SIG_CERT;
	const char *fields = "signature trailer fields are not 0, 0, 2, 0, 0 and zero padding";
	const char *marker = "no signature marker at the end of the file";
	// Offsets from the end: the marker is 28 bytes, the length 4 before it,
	// the trailer fields the 8 before that.
	const struct {
		const char *what;
		size_t from_end;
		uint8_t value;
		const char *problem;
	} cases[] = {
		{ "algorithm", 40, 1, fields },
		{ "hash", 39, 4, fields },
		{ "identifier type 1", 38, 1, fields },
		{ "identifier type 0", 38, 0, fields },
		{ "signer name", 37, 1, fields },
		{ "key identifier", 36, 1, fields },
		{ "padding 1", 35, 1, fields },
		{ "padding 2", 34, 0x80, fields },
		{ "padding 3", 33, 1, fields },
		{ "marker without its newline", 1, ' ', marker },
		{ "marker's first byte", 28, '-', marker },
	};
	std::string path = std::string(::testing::TempDir()) + "/trailer";
	auto refused_with = [&](const std::vector<uint8_t> &bytes, const char *problem) {
		ASSERT_TRUE(modtool::write_file(path, bytes));
		std::vector<std::string> problems;
		EXPECT_FALSE(modtool::check_module(path, opt, problems));
		EXPECT_NE(std::find(problems.begin(), problems.end(), problem), problems.end())
			<< (problems.empty() ? "accepted" : problems[0]);
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto bytes = m.bytes;
		bytes[bytes.size() - c.from_end] = c.value;
		refused_with(bytes, c.problem);
	}
	SCOPED_TRACE("length 0");
	auto bytes = m.bytes;
	std::fill(bytes.end() - 28 - 4, bytes.end() - 28, 0);
	refused_with(bytes, "signature length out of range");
}

// Damaged structure is refused with one line naming the field, after the
// body is re-signed so that the signature does not hide the fault; none
// of these may crash or read outside the file.
TEST(ContainerChecker, RefusesDamagedStructureWithOneLine)
{
	module_file dummy;
	ASSERT_TRUE(dummy.load(MODULE_DIR "/dummy"));
	const Elf64_Ehdr &eh = dummy.elf.header();
	auto shdr_at = [&](int i) { return eh.e_shoff + 64 * uint64_t(i); };
	auto sym_at = [&](const std::string &name) {
		for (size_t k = 0; k < dummy.elf.symbols().size(); k++)
			if (dummy.elf.symbols()[k].name == name)
				return dummy.elf.sections()[size_t(dummy.elf.symtab_index())].hdr.sh_offset + 24 * k;
		ADD_FAILURE() << "no symbol " << name;
		return uint64_t(0);
	};
	auto rela_at = [&](const std::string &sec, size_t k) {
		return dummy.elf.sections()[size_t(dummy.sec(sec))].hdr.sh_offset + 24 * k;
	};
	auto put = [](std::vector<uint8_t> &b, uint64_t off, uint64_t v, size_t n) {
		for (size_t i = 0; i < n; i++) b.at(off + i) = uint8_t(v >> (8 * i));
	};
	std::string first_pfx;
	for (auto &s : dummy.elf.symbols())
		if (first_pfx.empty() && s.name.rfind("__pfx_", 0) == 0) first_pfx = s.name;
	ASSERT_FALSE(first_pfx.empty());
	struct tcase {
		const char *what;
		const char *file;
		std::function<void(std::vector<uint8_t> &)> damage;
		const char *problem;
		bool one_line = true; // a field that cannot be followed stops the check
	} cases[] = {
		// Single bytes of the built modules that used to crash the checker.
		{ "dummy byte 0x274a ^ 0x6b", "dummy", [](auto &b) { b.at(0x274a) ^= 0x6b; }, "r_offset" },
		{ "core byte 0x743d ^ 0x94", "core", [](auto &b) { b.at(0x743d) ^= 0x94; }, "offset 0x940000000108" },
		{ "e_shoff all ones", "dummy", [&](auto &b) { put(b, 0x28, ~0ull, 8); },
		  "e_shoff 0xffffffffffffffff is outside the file" },
		{ "e_shnum too large", "dummy", [&](auto &b) { put(b, 0x3c, 0x7fff, 2); }, "e_shnum 32767" },
		{ "e_shstrndx", "dummy", [&](auto &b) { put(b, 0x3e, 0x4000, 2); }, "e_shstrndx 16384" },
		{ "sh_offset", "dummy", [&](auto &b) { put(b, shdr_at(dummy.sec(".text")) + 0x18, ~0ull - 8, 8); },
		  "sh_offset 0xfffffffffffffff7" },
		{ "sh_size", "dummy", [&](auto &b) { put(b, shdr_at(dummy.sec(".modinfo")) + 0x20, 1ull << 62, 8); },
		  "sh_size 0x4000000000000000" },
		{ "sh_name", "dummy", [&](auto &b) { put(b, shdr_at(3) + 0, 0xfffffff0u, 4); }, "sh_name 0xfffffff0" },
		{ "sh_info of a RELA section", "dummy",
		  [&](auto &b) { put(b, shdr_at(dummy.sec(".rela.text")) + 0x2c, 0xffff, 4); }, "sh_info 65535" },
		{ "sh_link of a RELA section", "dummy",
		  [&](auto &b) { put(b, shdr_at(dummy.sec(".rela.text")) + 0x28, 2, 4); }, "sh_link 2 is not a symbol table" },
		{ "sh_link of the symbol table", "dummy",
		  [&](auto &b) { put(b, shdr_at(dummy.elf.symtab_index()) + 0x28, 900, 4); }, "sh_link 900" },
		{ "sh_link of __patchable_function_entries", "dummy",
		  [&](auto &b) { put(b, shdr_at(dummy.sec("__patchable_function_entries")) + 0x28, 60000, 4); },
		  "__patchable_function_entries is not linked to a code section", false },
		{ "relocation symbol index", "dummy", [&](auto &b) { put(b, rela_at(".rela.text", 0) + 12, 0x7ffffff, 4); },
		  "symbol index 134217727" },
		{ "relocation offset", "dummy", [&](auto &b) { put(b, rela_at(".rela.text", 0), ~0ull - 2, 8); },
		  "r_offset 0xfffffffffffffffd" },
		{ "st_name", "dummy", [&](auto &b) { put(b, sym_at("init_module"), 0x7fffffff, 4); }, "st_name 0x7fffffff" },
		{ "st_shndx", "dummy", [&](auto &b) { put(b, sym_at("init_module") + 6, 0x7000, 2); }, "st_shndx 28672" },
		{ "st_value of a function and its padding", "dummy",
		  [&](auto &b) {
			  put(b, sym_at(first_pfx) + 8, 0x7ffffffffff0, 8);
			  put(b, sym_at(first_pfx.substr(6)) + 8, 0x800000000000, 8);
		  },
		  "st_value 0x7ffffffffff0" },
		{ "control character in a section name", "dummy",
		  [&](auto &b) {
			  int text = dummy.sec(".text");
			  auto &strs = dummy.elf.sections()[eh.e_shstrndx].hdr;
			  b.at(strs.sh_offset + dummy.elf.sections()[size_t(text)].hdr.sh_name) = '\n';
			  put(b, shdr_at(text) + 0x10, 0x1000, 8); // sh_addr, so that a problem names the section
		  },
		  "\\x0atext: non-zero address", false },
		{ "section not of the container", "dummy",
		  [&](auto &b) {
			  auto &strs = dummy.elf.sections()[eh.e_shstrndx].hdr;
			  b.at(strs.sh_offset + dummy.elf.sections()[size_t(dummy.sec(".text"))].hdr.sh_name) = '_';
		  },
		  "(_text) is not a section of the container", false },
		{ ".modinfo without file bytes", "dummy",
		  [&](auto &b) { put(b, shdr_at(dummy.sec(".modinfo")) + 4, SHT_NOBITS, 4); }, ".modinfo: has no file bytes", false },
	};
	modtool::CheckOptions opt;
	opt.symbols = HOST_SYMBOLS;
	opt.cert = SIG_CERT;
	for (auto &c : cases) {
		module_file m;
		ASSERT_TRUE(m.load(std::string(MODULE_DIR "/") + c.file)) << c.file;
		auto body = m.body;
		c.damage(body);
		std::string path = std::string(::testing::TempDir()) + "/damaged_" + c.file;
		ASSERT_TRUE(modtool::write_file(path, resign(body)));
		std::vector<std::string> problems;
		EXPECT_FALSE(modtool::check_module(path, opt, problems)) << c.what;
		bool seen = false;
		for (auto &p : problems) seen |= p.find(c.problem) != std::string::npos;
		EXPECT_TRUE(seen) << c.what << ": " << (problems.empty() ? "accepted" : problems[0]);
		if (c.one_line) EXPECT_EQ(problems.size(), 1u) << c.what;
		for (auto &p : problems) EXPECT_EQ(p.find('\n'), std::string::npos) << c.what << ": " << p;
	}
}

// A module with any section's flag or alignment wrong is refused, naming
// the section: each flag of every section the container fixes is turned
// over in turn, and each alignment doubled.
TEST(ContainerChecker, RefusesEachWrongFlagAndAlignment)
{
	modtool::CheckOptions opt;
	opt.symbols = HOST_SYMBOLS;
	opt.cert = SIG_CERT;
	// Sections whose flags the container leaves to the compiler.
	const std::set<std::string> free = { ".data", ".data..read_mostly", ".bss", ".symtab", ".strtab", ".shstrtab" };
	const uint64_t flips[] = { SHF_ALLOC, SHF_WRITE, SHF_EXECINSTR, SHF_MERGE | SHF_STRINGS };
	size_t sections = 0;
	for (const char *name : { "dummy", "7514", "core" }) {
		module_file m;
		ASSERT_TRUE(m.load(std::string(MODULE_DIR "/") + name)) << name;
		for (int i = 1; i < int(m.elf.sections().size()); i++) {
			const std::string &sec = m.section_name(i);
			if (free.count(sec) || m.elf.sections()[size_t(i)].hdr.sh_type == SHT_RELA) continue;
			sections++;
			for (int k = 0; k <= 4; k++) {
				std::vector<uint8_t> body = m.body;
				elf_edit d{ body };
				Elf64_Shdr h = d.shdr(i);
				if (k < 4) h.sh_flags ^= flips[k];
				else h.sh_addralign = h.sh_addralign * 2;
				d.set_shdr(i, h);
				std::vector<std::string> problems;
				EXPECT_FALSE(modtool::check_module_data(resign(body), opt, problems)) << name << " " << sec << " " << k;
				std::string want = sec + (k < 4 ? ": wrong flags" : ": wrong alignment");
				EXPECT_NE(std::find(problems.begin(), problems.end(), want), problems.end())
					<< name << ": " << want << "; got " << (problems.empty() ? "" : problems[0]);
			}
		}
	}
	EXPECT_GT(sections, 30u);
}

// Every truncation of the file is refused without reading past its end.
TEST(ContainerChecker, RefusesEveryTruncation)
{
	module_file m;
	ASSERT_TRUE(m.load(MODULE_DIR "/dummy"));
	modtool::CheckOptions opt;
	opt.symbols = HOST_SYMBOLS;
	std::string path = std::string(::testing::TempDir()) + "/truncated";
	for (size_t len = 1; len < m.body.size(); len += 97) {
		std::vector<uint8_t> body(m.body.begin(), m.body.begin() + long(len));
		std::vector<uint8_t> cut(m.bytes.begin(), m.bytes.begin() + long(len));
		for (auto *file : { &cut, &body }) {
			auto bytes = file == &body ? resign(body) : cut;
			ASSERT_TRUE(modtool::write_file(path, bytes));
			std::vector<std::string> problems;
			EXPECT_FALSE(modtool::check_module(path, opt, problems)) << len;
			EXPECT_FALSE(problems.empty()) << len;
		}
	}
}

} // namespace
