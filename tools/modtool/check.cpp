// `modtool check`: the general rules of the module container, checked on
// a finished module file.  Prints one line per violation.
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "../../modules/include/ostri/module_abi.h"
#include "check.h"
#include "elf_reader.h"
#include "modtool.h"
#include "symbol_list.h"

namespace modtool {

namespace {

// Length of a DER element with `n` content bytes.
size_t tlv(size_t n)
{
	size_t len = 1;
	if (n >= 0x80)
		for (size_t v = n; v; v >>= 8) len++;
	return 1 + len + n;
}

// The block as the signing step writes it, from the DER lengths of the
// signer's issuer name and serial number and the signature's length.
size_t block_size(size_t issuer, size_t serial, size_t sig)
{
	const size_t oid = 11;    // signedData, data: 9-byte OIDs
	const size_t sha512 = 13; // AlgorithmIdentifier without parameters
	const size_t rsa = 15;    // AlgorithmIdentifier with NULL parameters
	const size_t version = 3; // INTEGER 1
	size_t signer = tlv(version + tlv(issuer + serial) + sha512 + rsa + tlv(sig));
	size_t signed_data = tlv(version + tlv(sha512) + tlv(oid) + tlv(signer));
	return tlv(oid + tlv(signed_data));
}

bool signer_layout(CMS_SignerInfo *si, size_t sig_len, SignatureLayout &out, std::string &error)
{
	X509_NAME *issuer = nullptr;
	ASN1_INTEGER *serial = nullptr;
	if (CMS_SignerInfo_get0_signer_id(si, nullptr, &issuer, &serial) != 1 || !issuer || !serial) {
		ERR_clear_error();
		error = "signature's signer is not named by issuer and serial number";
		return false;
	}
	int i = i2d_X509_NAME(issuer, nullptr), n = i2d_ASN1_INTEGER(serial, nullptr);
	if (i <= 0 || n <= 0) {
		ERR_clear_error();
		error = "signature's signer cannot be encoded";
		return false;
	}
	out.signature = sig_len;
	out.block = block_size(size_t(i), size_t(n), sig_len);
	return true;
}

} // namespace

bool signature_layout(X509 *cert, SignatureLayout &out, std::string &error)
{
	EVP_PKEY *key = X509_get0_pubkey(cert);
	int i = i2d_X509_NAME(X509_get_issuer_name(cert), nullptr);
	int n = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER *>(X509_get0_serialNumber(cert)), nullptr);
	if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || i <= 0 || n <= 0 || EVP_PKEY_get_size(key) <= 0) {
		ERR_clear_error();
		error = "the certificate is not that of an RSA key";
		return false;
	}
	out.signature = size_t(EVP_PKEY_get_size(key));
	out.block = block_size(size_t(i), size_t(n), out.signature);
	return true;
}

namespace {

struct Checker {
	const CheckOptions &opt;
	std::vector<std::string> &problems;
	std::vector<uint8_t> bytes, body, der;
	ElfFile elf;

	void fail(const std::string &s) { problems.push_back(s); }
	int sec(const char *n) const { return elf.find_section(n); }
	// Indexes and offsets come from the file: these throw ostri::elf::Error
	// (naming the field) rather than reach outside it.
	const Elf64_Shdr &hdr(int64_t i) const { return elf.section(i).hdr; }
	const std::string &sname(int64_t i) const { return elf.section(i).name; }
	const uint8_t *at(int64_t s, uint64_t off, uint64_t len) const { return elf.bytes_at(s, off, len); }
	std::string string_at(int64_t s, int64_t off) const { return elf.string_in(s, uint64_t(off)); }
	// Runs `f`, naming `what` in a reader error it throws.
	template <class F>
	static auto about(const std::string &what, F f)
	{
		try {
			return f();
		} catch (const ostri::elf::Error &e) {
			throw ostri::elf::Error(what + ": " + e.what());
		}
	}
	// File bytes of a section; an SHT_NOBITS section has none (and is
	// refused where contents are required).
	std::vector<uint8_t> contents(int64_t i) const
	{
		return hdr(i).sh_type == SHT_NOBITS ? std::vector<uint8_t>() : elf.section_data(int(i));
	}

	struct Target {
		std::string symbol;
		int section = -1;
		int64_t offset = 0;
		uint32_t type = 0;
	};
	std::map<uint64_t, Target> relocs(int s) const
	{
		std::map<uint64_t, Target> out;
		int r = s < 0 ? -1 : elf.rela_for(s);
		if (r < 0) return out;
		for (auto &rel : elf.relocations(r)) {
			const ElfSymbol &sym = elf.symbol(ELF64_R_SYM(rel.r_info));
			Target t;
			t.type = ELF64_R_TYPE(rel.r_info);
			if (sym.sym.st_shndx == SHN_UNDEF) {
				t.symbol = sym.name;
			} else {
				t.symbol = sym.type() == STT_SECTION ? "" : sym.name;
				t.section = sym.sym.st_shndx;
				t.offset = int64_t(sym.sym.st_value + uint64_t(rel.r_addend)); // wraps, never overflows
			}
			out[rel.r_offset] = t;
		}
		return out;
	}

	bool split()
	{
		if (bytes.size() < 40 || std::memcmp(bytes.data() + bytes.size() - 28, MODULE_SIG_MARKER, 28)) {
			fail("no signature marker at the end of the file");
			return false;
		}
		const uint8_t *tr = bytes.data() + bytes.size() - 40;
		const uint8_t want[8] = { 0, 0, PKEY_ID_PKCS7, 0, 0, 0, 0, 0 };
		if (std::memcmp(tr, want, 8)) fail("signature trailer fields are not 0, 0, 2, 0, 0 and zero padding");
		uint32_t len = uint32_t(tr[8]) << 24 | uint32_t(tr[9]) << 16 | uint32_t(tr[10]) << 8 | tr[11];
		if (len == 0 || len > bytes.size() - 40) {
			fail("signature length out of range");
			return false;
		}
		body.assign(bytes.begin(), bytes.end() - 40 - long(len));
		der.assign(bytes.end() - 40 - long(len), bytes.end() - 40);
		if (body.size() >= 28 && std::memcmp(body.data() + body.size() - 28, MODULE_SIG_MARKER, 28) == 0)
			fail("the signed part ends in a signature: the module is signed twice");
		std::string err;
		if (!elf.parse(body, err)) {
			problems.assign(1, "signed part is not a readable ELF object: " + err);
			return false;
		}
		return true;
	}

	void header_and_order()
	{
		const Elf64_Ehdr &e = elf.header();
		if (e.e_type != ET_REL || e.e_machine != EM_X86_64 || e.e_ident[EI_OSABI] != 0 || e.e_entry != 0 ||
		    e.e_phnum != 0 || e.e_version != EV_CURRENT)
			fail("ELF header is not that of an x86-64 relocatable object (OS ABI 0, entry 0, no program headers)");
		if (e.e_shoff > body.size() || uint64_t(e.e_shnum) * 64 != body.size() - e.e_shoff)
			fail("section header table does not end the signed part");
		auto &s = elf.sections();
		if (s.size() < 6) return fail("too few sections");
		if (s[1].name != ".note.gnu.build-id" || s[2].name != ".note.Ostri")
			fail("the two notes are not the first sections");
		if (s[1].hdr.sh_offset != 0x40) fail("contents do not start at 0x40");
		if (s[s.size() - 3].name != ".symtab" || s[s.size() - 2].name != ".strtab" ||
		    s[s.size() - 1].name != ".shstrtab")
			fail(".symtab, .strtab and .shstrtab are not the last sections");
		// The sections a module may have, and their RELA companions.
		static const std::set<std::string> known = {
			".note.gnu.build-id", ".note.Ostri", ".text", ".init.text", ".exit.text", ".altinstr_replacement",
			"__ksymtab", "__kcrctab", "__ksymtab_strings", ".rodata", ".rodata.str1.1", ".rodata.str1.8", ".modinfo",
			"__param", "__versions", "__mcount_loc", "__patchable_function_entries", ".return_sites", ".call_sites",
			".retpoline_sites", ".smp_locks", ".static_call_sites", ".altinstructions", "__jump_table", "__dyndbg",
			".data", ".data..read_mostly", ".bss", ".init.data", ".exit.data", ".gnu.linkonce.this_module", ".comment",
			".note.GNU-stack", ".BTF", ".symtab", ".strtab", ".shstrtab"
		};
		for (size_t i = 1; i < s.size(); i++) {
			const std::string &n = s[i].name;
			if (!known.count(n) && !(n.rfind(".rela", 0) == 0 && known.count(n.substr(5))))
				fail("section " + std::to_string(i) + " (" + n + ") is not a section of the container");
			if (s[i].hdr.sh_addr) fail(s[i].name + ": non-zero address");
			if (s[i].hdr.sh_addralign > 1 && s[i].hdr.sh_offset % s[i].hdr.sh_addralign)
				fail(s[i].name + ": data not aligned in the file");
			if (s[i].hdr.sh_type != SHT_NOBITS && s[i].hdr.sh_offset + s[i].hdr.sh_size > e.e_shoff)
				fail(s[i].name + ": data after the section header table");
		}
	}

	void flags_and_alignment()
	{
		const uint64_t A = SHF_ALLOC, W = SHF_WRITE, X = SHF_EXECINSTR, MS = SHF_MERGE | SHF_STRINGS;
		struct Want {
			const char *name;
			uint64_t flags;
			uint64_t align;
		} table[] = {
			{ ".note.gnu.build-id", A, 4 },
			{ ".note.Ostri", A, 4 },
			{ ".text", A | X, 16 },
			{ ".init.text", A | X, 16 },
			{ ".exit.text", A | X, 16 },
			{ ".altinstr_replacement", A | X, 1 },
			{ "__ksymtab", A, 4 },
			{ "__kcrctab", A, 4 },
			{ "__ksymtab_strings", A | MS, 1 },
			{ ".rodata", A, 32 },
			{ ".rodata.str1.1", A | MS, 1 },
			{ ".rodata.str1.8", A | MS, 8 },
			{ ".modinfo", A, 1 },
			{ "__param", A, 8 },
			{ "__versions", A, 32 },
			{ "__mcount_loc", A, 1 },
			{ "__patchable_function_entries", A | W | SHF_LINK_ORDER, 8 },
			{ ".return_sites", A, 4 },
			{ ".call_sites", A, 4 },
			{ ".retpoline_sites", A, 4 },
			{ ".smp_locks", A, 4 },
			{ ".static_call_sites", A | W, 4 },
			{ ".altinstructions", A, 8 },
			{ "__jump_table", A | W, 8 },
			{ "__dyndbg", A | W, 8 },
			{ ".init.data", A | W, 8 },
			{ ".exit.data", A | W, 8 },
			{ ".gnu.linkonce.this_module", A | W, 64 },
			{ ".comment", MS, 1 },
			{ ".note.GNU-stack", 0, 1 },
			{ ".BTF", 0, 1 },
		};
		for (auto &w : table) {
			int i = sec(w.name);
			if (i < 0) continue;
			if (hdr(i).sh_type == SHT_NOBITS) fail(std::string(w.name) + ": has no file bytes (SHT_NOBITS)");
			if (hdr(i).sh_flags != w.flags) fail(std::string(w.name) + ": wrong flags");
			if (hdr(i).sh_addralign != w.align) fail(std::string(w.name) + ": wrong alignment");
		}
		for (const char *must : { ".gnu.linkonce.this_module", ".modinfo", "__versions", ".init.data", ".exit.data",
					  "__mcount_loc", "__patchable_function_entries", ".note.GNU-stack", ".comment" })
			if (sec(must) < 0) fail(std::string("missing section ") + must);
		int pfe = sec("__patchable_function_entries");
		if (pfe >= 0 && (hdr(pfe).sh_link == 0 || hdr(pfe).sh_link >= elf.sections().size() ||
				 !(hdr(int64_t(hdr(pfe).sh_link)).sh_flags & SHF_EXECINSTR)))
			fail("__patchable_function_entries is not linked to a code section");
		if (sec(".note.GNU-stack") >= 0 && hdr(sec(".note.GNU-stack")).sh_size) fail(".note.GNU-stack not empty");
		std::set<uint32_t> allowed = { R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32, R_X86_64_32S, R_X86_64_PC64 };
		for (size_t i = 0; i < elf.sections().size(); i++) {
			const ElfSection &s = elf.sections()[i];
			if (s.hdr.sh_type == SHT_REL) fail(s.name + ": REL relocations");
			if (s.hdr.sh_type != SHT_RELA) continue;
			if (s.hdr.sh_entsize != 24 || !(s.hdr.sh_flags & SHF_INFO_LINK) ||
			    int64_t(s.hdr.sh_link) != elf.symtab_index() || s.name != ".rela" + sname(int64_t(s.hdr.sh_info)))
				fail(s.name + ": not a RELA companion (24-byte entries, INFO link, symbol table)");
			int64_t target = int64_t(s.hdr.sh_info);
			for (auto &[off, t] : relocs(target)) {
				if (!allowed.count(t.type)) fail(sname(target) + ": relocation type " + std::to_string(t.type));
				size_t w = t.type == R_X86_64_64 || t.type == R_X86_64_PC64 ? 8 : 4;
				if (hdr(target).sh_type != SHT_NOBITS && off + w <= hdr(target).sh_size)
					for (size_t b = 0; b < w; b++)
						if (at(target, off, w)[b]) {
							fail(sname(target) + ": relocated field not zero at +" + std::to_string(off));
							break;
						}
			}
		}
	}

	void notes()
	{
		if (elf.sections().size() < 3) return;
		auto id = contents(1);
		uint32_t w[3] = {};
		if (id.size() >= 12) std::memcpy(w, id.data(), 12);
		if (id.size() != 36 || w[0] != 4 || w[1] != 20 || w[2] != 3 || std::memcmp(id.data() + 12, "GNU", 4))
			fail(".note.gnu.build-id is not one GNU note of type 3 with 20 bytes");
		const uint8_t ostri[] = { 6, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0, 0, 'O', 's', 't', 'r', 'i', 0, 0, 0, 0, 0, 0, 0,
					  6, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 'O', 's', 't', 'r', 'i', 0, 0, 0, 0, 0, 0, 0 };
		if (contents(2) != std::vector<uint8_t>(ostri, ostri + sizeof ostri))
			fail(".note.Ostri does not hold the two notes 0x101 (0) and 0x100 (\"\")");
		int c = sec(".comment");
		if (c >= 0) {
			auto d = contents(c);
			std::vector<std::string> ids;
			for (size_t i = 0; i < d.size(); i++)
				if (d[i]) {
					auto end = std::find(d.begin() + long(i), d.end(), uint8_t(0));
					ids.emplace_back(d.begin() + long(i), end);
					i += ids.back().size();
				}
			if (ids.size() != 2 || ids[0] != ids[1]) fail(".comment does not hold two copies of one string");
		}
	}

	std::vector<std::string> modinfo;
	std::string module_name;

	void modinfo_strings()
	{
		int mi = sec(".modinfo");
		if (mi < 0) return;
		auto d = contents(mi);
		if (d.empty() || d.back()) return fail(".modinfo does not end in a NUL");
		bool empty = false;
		for (size_t i = 0; i < d.size();) {
			std::string s(reinterpret_cast<char *>(d.data() + i));
			if (s.empty()) empty = true;
			else modinfo.push_back(s);
			i += s.size() + 1;
		}
		if (empty) fail(".modinfo: empty string between the entries");
		static const char *tail[] = { "srcversion", "depends", "retpoline", "intree", "name", "vermagic" };
		if (modinfo.size() < 6) return fail(".modinfo lacks the six keys the build appends");
		size_t own = modinfo.size() - 6;
		bool tail_ok = true;
		for (size_t k = 0; k < 6; k++)
			if (modinfo[own + k].rfind(std::string(tail[k]) + "=", 0) != 0) {
				fail(std::string(".modinfo: key ") + tail[k] + " not in its place at the end");
				tail_ok = false;
			}
		if (!tail_ok) return;
		std::set<std::string> own_keys = { "license", "description", "author", "alias", "parm", "parmtype" };
		for (size_t k = 0; k < own; k++) {
			std::string key = modinfo[k].substr(0, modinfo[k].find('='));
			if (!own_keys.count(key) || modinfo[k].find('=') == std::string::npos)
				fail(".modinfo: unexpected own key " + key);
		}
		if (!std::regex_match(modinfo[own], std::regex("srcversion=[0-9A-F]{23}")))
			fail(".modinfo: srcversion is not 23 upper-case hexadecimal digits");
		if (modinfo[own + 2] != "retpoline=Y" || modinfo[own + 3] != "intree=Y")
			fail(".modinfo: retpoline and intree are not Y");
		module_name = modinfo[own + 4].substr(5);
		std::string vm = modinfo[own + 5].substr(9);
		if (vm.empty() || vm.back() != ' ') fail(".modinfo: version magic does not end in a blank");
		if (!opt.vermagic.empty() && vm != opt.vermagic) fail(".modinfo: version magic '" + vm + "' is not the host's");
		if (opt.vermagic.empty() && vm != VERMAGIC_STRING) fail(".modinfo: version magic '" + vm + "' is not the host's");
		// parm and parmtype strings name the parameter records.
		std::set<std::string> parm_names, type_names;
		for (size_t k = 0; k < own; k++) {
			size_t colon = modinfo[k].find(':');
			if (colon == std::string::npos) continue;
			if (modinfo[k].rfind("parm=", 0) == 0) parm_names.insert(modinfo[k].substr(5, colon - 5));
			if (modinfo[k].rfind("parmtype=", 0) == 0) type_names.insert(modinfo[k].substr(9, colon - 9));
		}
		if (parm_names != type_names) fail(".modinfo: parm and parmtype do not name the same parameters");
		std::set<std::string> records;
		int ps = sec("__param");
		if (ps >= 0) {
			if (hdr(ps).sh_size % 40) fail("__param size is not a multiple of 40");
			auto rel = relocs(ps);
			for (uint64_t off = 0; off + 40 <= hdr(ps).sh_size; off += 40) {
				kernel_param kp;
				std::memcpy(&kp, at(ps, off, 40), 40);
				if (kp.level != -1 || kp.flags != 0) fail("__param: level is not -1 or flags not 0");
				auto name = rel[off], mod = rel[off + 8], ops = rel[off + 16], arg = rel[off + 32];
				if (name.section < 0 || sname(name.section) != ".rodata") fail("__param: name not in .rodata");
				else records.insert(about("__param record +" + std::to_string(off) + " name",
							  [&] { return string_at(name.section, name.offset); }));
				if (mod.symbol != "__this_module") fail("__param: mod is not __this_module");
				if (ops.symbol.rfind("param_ops_", 0) != 0) fail("__param: ops is not a host param_ops_ table");
				if (arg.section < 0) fail("__param: arg does not point into the module");
			}
		}
		if (records != type_names) fail("__param records and .modinfo parmtype strings differ");
	}

	std::map<std::string, uint32_t> known;

	void versions()
	{
		int v = sec("__versions");
		if (v < 0) return;
		auto d = contents(v);
		if (d.size() % 64) return fail("__versions size is not a multiple of 64");
		std::vector<std::string> names;
		for (size_t off = 0; off < d.size(); off += 64) {
			modversion_info mv;
			std::memcpy(&mv, d.data() + off, 64);
			std::string n(mv.name, strnlen(mv.name, sizeof mv.name));
			for (size_t k = n.size(); k < sizeof mv.name; k++)
				if (mv.name[k]) {
					fail("__versions: " + n + " not NUL-padded");
					break;
				}
			auto it = known.find(n);
			if (it == known.end()) fail("__versions: " + n + " is not exported by the host or a dependency");
			else if (mv.crc != it->second) fail("__versions: checksum of " + n + " differs from the host's");
			names.push_back(n);
		}
		if (names.empty() || names.back() != "module_layout") fail("__versions: module_layout is not the last record");
		std::set<std::string> undefined, listed(names.begin(), names.end());
		for (auto &s : elf.symbols())
			if (s.sym.st_shndx == SHN_UNDEF && !s.name.empty()) undefined.insert(s.name);
		for (auto &u : undefined)
			if (!listed.count(u)) fail("__versions: no record for " + u);
		if (names.size() != undefined.size() + 1 || listed.size() != names.size())
			fail("__versions: not exactly one record per undefined symbol plus module_layout");
		if (opt.imports >= 0 && int(undefined.size()) != opt.imports)
			fail("__versions: " + std::to_string(undefined.size()) + " imports, expected " + std::to_string(opt.imports));
	}

	void exports()
	{
		int ks = sec("__ksymtab"), kc = sec("__kcrctab"), kstr = sec("__ksymtab_strings");
		if (ks < 0 && kc < 0 && kstr < 0) return;
		if (ks < 0 || kc < 0 || kstr < 0) return fail("export tables incomplete");
		size_t n = hdr(ks).sh_size / 12;
		if (hdr(ks).sh_size % 12 || hdr(kc).sh_size != 4 * n) return fail("__ksymtab and __kcrctab sizes disagree");
		auto rel = relocs(ks);
		auto strs = contents(kstr);
		std::string prev;
		std::vector<std::string> names;
		for (size_t k = 0; k < n; k++) {
			auto v = rel[12 * k], nm = rel[12 * k + 4], ns = rel[12 * k + 8];
			if (v.type != R_X86_64_PC32 || nm.section != kstr || ns.section != kstr)
				return fail("__ksymtab: record " + std::to_string(k) + " does not point at its symbol and strings");
			std::string name = string_at(kstr, nm.offset);
			if (uint64_t(ns.offset) != uint64_t(nm.offset) + name.size() + 1 || string_at(kstr, ns.offset) != "")
				fail("__ksymtab_strings: " + name + " not followed by an empty namespace");
			if (k && prev >= name) fail("__ksymtab not sorted by name at " + name);
			prev = name;
			names.push_back(name);
			for (const char *p : { "__ksymtab_", "__kstrtab_", "__kstrtabns_", "__crc_" }) {
				const ElfSymbol *s = elf.find_symbol(p + name);
				if (!s || s->bind() != STB_LOCAL) fail(std::string("missing local symbol ") + p + name);
			}
			const ElfSymbol *target = elf.find_symbol(name);
			if (!target || target->sym.st_shndx != v.section || int64_t(target->sym.st_value) != v.offset)
				fail("__ksymtab: " + name + " does not point at the symbol");
			uint32_t crc;
			std::memcpy(&crc, at(kc, 4 * k, 4), 4);
			auto it = opt.export_crcs.find(name);
			if (!opt.export_crcs.empty() && (it == opt.export_crcs.end() || it->second != crc))
				fail("__kcrctab: checksum of " + name + " differs from its export list");
		}
		if (strs.size() != [&] {
			    size_t t = 0;
			    for (auto &s : names) t += s.size() + 2;
			    return t;
		    }())
			fail("__ksymtab_strings holds more than the export names");
		if (opt.exports >= 0 && int(n) != opt.exports)
			fail(std::to_string(n) + " exports, expected " + std::to_string(opt.exports));
	}

	void record_and_entries()
	{
		int r = sec(".gnu.linkonce.this_module");
		if (r < 0) return;
		if (hdr(r).sh_size != MODULE_RECORD_SIZE) return fail("module record is not 1280 bytes");
		auto rel = relocs(r);
		uint64_t exit_off = opt.exit_offset;
		if (rel.size() != 2 || rel[MODULE_RECORD_INIT].symbol != "init_module" ||
		    rel[exit_off].symbol != "cleanup_module" || rel[MODULE_RECORD_INIT].type != R_X86_64_64 ||
		    rel[exit_off].type != R_X86_64_64)
			fail("module record: init and exit pointers not at their offsets");
		const uint8_t *d = at(r, 0, MODULE_RECORD_SIZE);
		for (size_t i = 0; i < MODULE_RECORD_SIZE; i++)
			if (d[i] && (i < MODULE_RECORD_NAME || i >= MODULE_RECORD_NAME + MODULE_NAME_LEN)) {
				fail("module record: non-zero byte outside the name");
				break;
			}
		std::string name(reinterpret_cast<const char *>(d + MODULE_RECORD_NAME),
				 strnlen(reinterpret_cast<const char *>(d + MODULE_RECORD_NAME), MODULE_NAME_LEN));
		if (name != module_name) fail("module record name '" + name + "' is not the .modinfo name");
		const ElfSymbol *rec = elf.find_symbol("__this_module");
		if (!rec || rec->bind() != STB_GLOBAL || rec->type() != STT_OBJECT || rec->sym.st_shndx != r ||
		    rec->sym.st_size != MODULE_RECORD_SIZE)
			fail("__this_module is not the global object naming the record");
		for (auto [alias, sect, ptrsec] : { std::tuple{ "init_module", ".init.text", ".init.data" },
						    std::tuple{ "cleanup_module", ".exit.text", ".exit.data" } }) {
			const ElfSymbol *a = elf.find_symbol(alias);
			if (!a || a->bind() != STB_GLOBAL || a->type() != STT_FUNC || !in_section(*a) || sname(a->sym.st_shndx) != sect) {
				fail(std::string(alias) + " is not a global function in " + sect);
				continue;
			}
			const ElfSymbol *local = nullptr;
			for (auto &s : elf.symbols())
				if (s.bind() == STB_LOCAL && s.type() == STT_FUNC && s.sym.st_shndx == a->sym.st_shndx &&
				    s.sym.st_value == a->sym.st_value)
					local = &s;
			if (!local) fail(std::string(alias) + " is not an alias of a local function");
			for (auto &s : elf.symbols())
				if (s.type() == STT_FUNC && s.sym.st_shndx == a->sym.st_shndx && s.name != alias &&
				    (!local || (s.name != local->name && s.name != "__pfx_" + local->name)))
					fail(std::string(sect) + " holds another function: " + s.name);
			int ps = sec(ptrsec);
			if (ps >= 0 && (hdr(ps).sh_size != 8 || relocs(ps)[0].symbol != alias))
				fail(std::string(ptrsec) + " is not one pointer to " + alias);
		}
	}

	static bool in_section(const ElfSymbol &s) { return s.sym.st_shndx != SHN_UNDEF && s.sym.st_shndx < SHN_LORESERVE; }
	bool is_text(int64_t s) const
	{
		return s > 0 && uint64_t(s) < elf.sections().size() && (hdr(s).sh_flags & SHF_EXECINSTR) &&
		       sname(s) != ".altinstr_replacement";
	}

	void code_sites()
	{
		std::vector<const ElfSymbol *> fns;
		for (auto &s : elf.symbols())
			if (s.type() == STT_FUNC && s.name.rfind("__pfx_", 0) != 0 && s.name != "init_module" &&
			    s.name != "cleanup_module")
				fns.push_back(&s);
		std::set<std::pair<int, int64_t>> mcount, pfe;
		for (auto &[off, t] : relocs(sec("__mcount_loc"))) mcount.insert({ t.section, t.offset });
		for (auto &[off, t] : relocs(sec("__patchable_function_entries"))) pfe.insert({ t.section, t.offset });
		const ElfSymbol *exitfn = elf.find_symbol("cleanup_module");
		size_t expected_mcount = 0;
		for (const ElfSymbol *f : fns) {
			const ElfSymbol *p = elf.find_symbol("__pfx_" + f->name);
			if (!in_section(*f) || !p || p->type() != STT_FUNC || p->sym.st_size != 16 ||
			    p->sym.st_shndx != f->sym.st_shndx || p->sym.st_value + 16 != f->sym.st_value) {
				fail("no 16-byte __pfx_ symbol before " + f->name);
				continue;
			}
			const uint8_t *pad = about("symbol __pfx_" + f->name + ": st_value " + ostri::elf::hex(p->sym.st_value),
						   [&] { return at(f->sym.st_shndx, p->sym.st_value, 16); });
			for (int k = 0; k < 16; k++)
				if (pad[k] != 0x90) {
					fail("padding before " + f->name + " is not 16 NOPs");
					break;
				}
			if (!pfe.count({ f->sym.st_shndx, int64_t(p->sym.st_value) }))
				fail("__patchable_function_entries lacks the padding of " + f->name);
			bool is_exit = exitfn && exitfn->sym.st_shndx == f->sym.st_shndx && exitfn->sym.st_value == f->sym.st_value;
			bool listed = mcount.count({ f->sym.st_shndx, int64_t(f->sym.st_value) });
			auto r = relocs(f->sym.st_shndx);
			bool entry_call = about("symbol " + f->name + ": st_value " + ostri::elf::hex(f->sym.st_value),
						[&] { return at(f->sym.st_shndx, f->sym.st_value, 1); })[0] == 0xE8 &&
					  r[f->sym.st_value + 1].symbol == "__fentry__";
			if (is_exit && (listed || entry_call)) fail("the exit function has an entry call");
			if (!is_exit && (!listed || !entry_call)) fail(f->name + " does not begin with a listed call of __fentry__");
			if (!is_exit) expected_mcount++;
		}
		if (pfe.size() != fns.size()) fail("__patchable_function_entries has entries that are no function's padding");
		if (mcount.size() != expected_mcount) fail("__mcount_loc has entries that are no function's entry call");

		std::set<std::pair<int, int64_t>> want_calls, want_rets, want_thunks, want_static;
		for (size_t s = 1; s < elf.sections().size(); s++) {
			if (!is_text(int(s))) continue;
			for (auto &[off, t] : relocs(int(s))) {
				if (t.type != R_X86_64_PLT32 && t.type != R_X86_64_PC32) continue;
				if (off < 1) continue;
				uint8_t op = at(int64_t(s), off - 1, 1)[0];
				std::pair<int, int64_t> site{ int(s), int64_t(off) - 1 };
				if (t.symbol == "__x86_return_thunk") {
					if (op == 0xE9) want_rets.insert(site);
					else fail("return thunk reached other than by jmp");
				} else if (t.symbol.rfind("__x86_indirect_thunk_", 0) == 0 && (op == 0xE8 || op == 0xE9)) {
					want_thunks.insert(site);
				} else if (op == 0xE8 && t.symbol.rfind("__SCT__", 0) == 0) {
					want_static.insert(site);
				} else if (op == 0xE8 && t.type == R_X86_64_PLT32) {
					want_calls.insert(site);
				}
			}
		}
		auto listed = [&](const char *table, bool pairs) {
			std::set<std::pair<int, int64_t>> out;
			int s = sec(table);
			if (s < 0) return out;
			for (auto &[off, t] : relocs(s)) {
				if (pairs && off % 8 == 4) continue;
				out.insert({ t.section, t.offset });
			}
			return out;
		};
		// Calls within a section carry no relocation, so only relocated calls
		// can be required; every listed entry must still be a direct call.
		auto calls = listed(".call_sites", false);
		for (auto &c : want_calls)
			if (!calls.count(c)) fail(".call_sites lacks a direct call at " + sname(c.first) + "+" + std::to_string(c.second));
		for (auto &c : calls)
			if (!is_text(c.first) || about(".call_sites entry", [&] { return at(c.first, uint64_t(c.second), 1); })[0] != 0xE8)
				fail(".call_sites entry does not name a direct call");
		if (listed(".return_sites", false) != want_rets) fail(".return_sites does not list exactly the return jumps");
		if (listed(".retpoline_sites", false) != want_thunks)
			fail(".retpoline_sites does not list exactly the thunk calls");
		if (listed(".static_call_sites", true) != want_static)
			fail(".static_call_sites does not list exactly the static calls");
		int sc = sec(".static_call_sites");
		if (sc >= 0)
			for (auto &[off, t] : relocs(sc))
				if (off % 8 == 4 && t.symbol.rfind("__SCT__", 0) != 0) fail(".static_call_sites: key is not a trampoline");
		for (auto &entry : relocs(sec(".smp_locks"))) {
			const Target &t = entry.second;
			if (!is_text(t.section) || about(".smp_locks entry +" + std::to_string(entry.first),
							 [&] { return at(t.section, uint64_t(t.offset), 1); })[0] != 0xF0)
				fail(".smp_locks entry does not name a lock prefix");
		}
		int jt = sec("__jump_table");
		if (jt >= 0) {
			auto rel = relocs(jt);
			const uint8_t nop5[5] = { 0x0F, 0x1F, 0x44, 0x00, 0x00 };
			for (uint64_t e = 0; e + 16 <= hdr(jt).sh_size; e += 16) {
				auto code = rel[e], key = rel[e + 8];
				if (!is_text(code.section) ||
				    std::memcmp(about("__jump_table entry +" + std::to_string(e),
						      [&] { return at(code.section, uint64_t(code.offset), 5); }),
						nop5, 5))
					fail("__jump_table entry does not name a 5-byte NOP");
				if (key.type != R_X86_64_PC64 || key.section != sec("__dyndbg") || key.offset % 56 != 42)
					fail("__jump_table key is not a __dyndbg static key + 2");
			}
		}
		int dd = sec("__dyndbg");
		if (dd >= 0 && hdr(dd).sh_size % 56) fail("__dyndbg size is not a multiple of 56");
	}

	void btf()
	{
		int b = sec(".BTF");
		if (b < 0) return;
		auto d = contents(b);
		uint32_t h[5] = {};
		if (d.size() >= 24) std::memcpy(h, d.data() + 4, 20);
		if (d.size() < 24 || d[0] != 0x9f || d[1] != 0xeb || d[2] != 1 || d[3] != 0 || h[0] != 24 || h[1] != 0 ||
		    h[3] != h[2] || 24ull + h[2] + h[4] != d.size())
			fail(".BTF header is not that of split type information");
	}

	void signature()
	{
		const unsigned char *p = der.data();
		CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.size()));
		if (!cms) return fail("signature block is not a PKCS#7 ContentInfo");
		if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) fail("signature is not signedData");
		const ASN1_OBJECT *type = CMS_get0_eContentType(cms);
		if (!type || OBJ_obj2nid(type) != NID_pkcs7_data) fail("signed content type is not data");
		ASN1_OCTET_STRING **content = CMS_get0_content(cms);
		if (content && *content) fail("signature carries its content (not detached)");
		STACK_OF(X509) *certs = CMS_get1_certs(cms);
		if (certs) fail("signature carries certificates");
		sk_X509_pop_free(certs, X509_free);
		STACK_OF(CMS_SignerInfo) *sis = CMS_get0_SignerInfos(cms);
		if (sk_CMS_SignerInfo_num(sis) != 1) {
			CMS_ContentInfo_free(cms);
			return fail("signature has not exactly one signer");
		}
		CMS_SignerInfo *si = sk_CMS_SignerInfo_value(sis, 0);
		if (CMS_signed_get_attr_count(si) >= 0) fail("signature has signed attributes");
		X509_ALGOR *dig = nullptr, *alg = nullptr;
		CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &alg);
		const ASN1_OBJECT *obj;
		X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
		if (OBJ_obj2nid(obj) != NID_sha512) fail("signature digest is not SHA-512");
		X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
		if (OBJ_obj2nid(obj) != NID_rsaEncryption) fail("signature algorithm is not rsaEncryption");
		size_t sig_len = size_t(ASN1_STRING_length(CMS_SignerInfo_get0_signature(si)));
		X509 *cert = nullptr;
		if (!opt.cert.empty()) {
			std::string error;
			cert = load_certificate(opt.cert, error);
			if (!cert) {
				CMS_ContentInfo_free(cms);
				return fail(error);
			}
		}
		// The block's size follows from the signer's issuer and serial and the
		// key's modulus: the certificate's when given, else what the block
		// itself names.  Anything more in the block is not of the container.
		SignatureLayout want;
		std::string error;
		bool have = cert ? signature_layout(cert, want, error) : signer_layout(si, sig_len, want, error);
		if (!have) fail(error);
		else {
			if (der.size() != want.block)
				fail("signature block is " + std::to_string(der.size()) + " bytes, not " + std::to_string(want.block) +
				     (cert ? " (as the certificate's issuer, serial and key give)" : " (as its signer and signature give)"));
			if (sig_len != want.signature)
				fail("signature is " + std::to_string(sig_len) + " bytes, not " + std::to_string(want.signature) +
				     " (RSA-" + std::to_string(8 * want.signature) + ")");
		}
		if (cert) {
			STACK_OF(X509) *st = sk_X509_new_null();
			sk_X509_push(st, cert);
			BIO *data = BIO_new_mem_buf(body.data(), int(body.size()));
			if (CMS_verify(cms, st, nullptr, data, nullptr,
				       CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED) != 1)
				fail("signature does not verify with the certificate");
			BIO_free(data);
			sk_X509_free(st);
			X509_free(cert);
		}
		ERR_clear_error();
		CMS_ContentInfo_free(cms);
	}
};

} // namespace

bool check_module(const std::string &path, const CheckOptions &opt, std::vector<std::string> &problems)
{
	std::vector<uint8_t> bytes;
	std::string error;
	if (!read_file(path, bytes, error)) {
		problems.push_back(error);
		return false;
	}
	return check_module_data(bytes, opt, problems);
}

namespace {

bool check_data(const std::vector<uint8_t> &bytes, const CheckOptions &opt, std::vector<std::string> &problems)
{
	Checker c{ opt, problems, bytes, {}, {}, {}, {}, {}, {} };
	if (!c.split()) return false;
	std::string err;
	if (!read_symbol_list(opt.symbols, c.known, err)) {
		problems.push_back(err);
		return false;
	}
	for (auto &[n, crc] : opt.dep_crcs) c.known[n] = crc;
	try {
		c.header_and_order();
		c.flags_and_alignment();
		c.notes();
		c.modinfo_strings();
		c.versions();
		c.exports();
		c.record_and_entries();
		c.code_sites();
		c.btf();
		c.signature();
	} catch (const ostri::elf::Error &e) {
		// A field that cannot be followed makes later findings meaningless.
		problems.assign(1, std::string("malformed file: ") + e.what());
	} catch (const std::exception &e) {
		problems.assign(1, std::string("malformed file: ") + e.what());
	}
	return problems.empty();
}

} // namespace

bool check_module_data(const std::vector<uint8_t> &bytes, const CheckOptions &opt,
		       std::vector<std::string> &problems)
{
	bool ok = check_data(bytes, opt, problems);
	// Names come from the file: one line per problem whatever they hold.
	for (auto &p : problems) p = ostri::elf::printable(p);
	return ok;
}

} // namespace modtool
