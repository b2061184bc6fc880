// Module loader: signature, structure, version checks, placement,
// symbol binding, relocation, patch-site validation, parameters, init.
#include <elf.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <ostri/dynamic_debug.h>
#include <ostri/irq.h>

#include "host_exports.h"
#include "modhost_profile.h"
#include "modhost.h"
#include "modhost_internal.h"

namespace {

// Modules live in a fixed window below 2 GiB, so that sign-extended 32-bit
// absolute references and 32-bit PC-relative references to the host
// (linked without PIE near 4 MiB) reach.  The window sits above the range
// where the randomised heap may start (up to 1 GiB past the executable).
constexpr uintptr_t kArenaCandidates[] = { 0x60000000, 0x68000000, 0x50000000 };
// Shared by all loaded modules, and also the upper limit check_elf sets on a single loaded
// section.
constexpr size_t kArenaSize = 64u << 20;
constexpr size_t kPage = 4096;

// Space is handed out by advancing `used`; release moves it back only for the area at the very
// end.
struct arena_state {
	uint8_t *base = nullptr;
	size_t used = 0;
};
arena_state arena;

// Owned here. While it is null, verify_signature refuses each module.
X509 *trusted_cert = nullptr;

struct section_place {
	uint8_t *addr = nullptr;
};

} // namespace

// One loaded module and the arena area it occupies. The section vectors are indexed by ELF section
// number, so an index found through elf_view::find fits them too. The strings and maps are copies
// and do not depend on the file buffer, while the addresses point into the area and are dead after
// release.
struct loaded_module {
	std::string name;
	uint8_t *area = nullptr;
	size_t area_size = 0;
	size_t arena_offset = 0;
	size_t exec_end = 0; // code occupies [area, area + exec_end)
	std::vector<std::string> section_names;
	// Null for sections without SHF_ALLOC, which get no place in the arena; users test for that
	// before taking an address.
	std::vector<uint8_t *> section_addr;
	std::vector<uint64_t> section_size;
	std::vector<bool> section_exec;
	// Holds every named symbol in a placed section, local ones included. If a name occurs more
	// than once, the last one in the symbol table is kept.
	std::map<std::string, uint8_t *> symbols;
	struct exported {
		uint32_t crc;
		void *addr;
	};
	// Filled by check_ksymtab, but visible to find_export only once the module is in `modules`.
	std::map<std::string, exported> exports;
	std::vector<std::string> depends;
	// The module record inside the area. It is set just before init is called, and modhost_unload
	// reads the exit function through it.
	uint8_t *record = nullptr;
};

// In load order. Elements are held by pointer, so a loaded_module keeps its address when the
// vector grows or shrinks.
static std::vector<std::unique_ptr<loaded_module>> modules;

// Maps the arena on first use and succeeds at once afterwards. The first candidate address that
// can be had exactly is taken, and the mapping is kept for later modules.
static bool arena_init()
{
	if (arena.base) return true;
	for (uintptr_t base : kArenaCandidates) {
		void *p = mmap(reinterpret_cast<void *>(base), kArenaSize, PROT_READ | PROT_WRITE | PROT_EXEC,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (p == reinterpret_cast<void *>(base)) {
			arena.base = static_cast<uint8_t *>(p);
			return true;
		}
		// A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may map
		// elsewhere. Such a mapping would break the 32-bit reach, so it is given back.
		if (p != MAP_FAILED) munmap(p, kArenaSize);
	}
	return false;
}

// If the file cannot be opened, the previous certificate stays. If it opens but holds no PEM
// certificate, the pointer becomes null and later loads are refused.
void modhost_set_trusted_cert(const char *path)
{
	BIO *b = BIO_new_file(path, "r");
	if (b) {
		X509_free(trusted_cert);
		trusted_cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
	}
	BIO_free(b);
}

// Formats the reason and hands back `err`, so that a caller can refuse in a single return
// statement. Reasons longer than 511 characters are cut.
static int refuse(std::string &error, int err, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	error = buf;
	return err;
}

// The signature block's structure, by the rules the build's checker applies:
// a detached signedData over content of type data, no certificates or
// revocation lists, one signer without signed attributes, SHA-512 with
// rsaEncryption.  A signature that verifies but names another digest is
// still refused.
static bool check_signature_structure(CMS_ContentInfo *cms, std::string &why)
{
	// The comma expression stores the reason and then returns false; the checks in this and later
	// functions use the same form.
	if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) return why = "signature is not signedData", false;
	const ASN1_OBJECT *ct = CMS_get0_eContentType(cms);
	if (!ct || OBJ_obj2nid(ct) != NID_pkcs7_data) return why = "signed content type is not data", false;
	ASN1_OCTET_STRING **content = CMS_get0_content(cms);
	if (content && *content) return why = "signature carries its content (not detached)", false;
	// The get1 calls return a new stack holding its own references, which must be popped and
	// freed; null means that the block has none.
	STACK_OF(X509) *certs = CMS_get1_certs(cms);
	bool has_certs = certs != nullptr;
	sk_X509_pop_free(certs, X509_free);
	if (has_certs) return why = "signature carries certificates", false;
	STACK_OF(X509_CRL) *crls = CMS_get1_crls(cms);
	bool has_crls = crls != nullptr;
	sk_X509_CRL_pop_free(crls, X509_CRL_free);
	if (has_crls) return why = "signature carries revocation lists", false;
	STACK_OF(CMS_SignerInfo) *sis = CMS_get0_SignerInfos(cms);
	if (sk_CMS_SignerInfo_num(sis) != 1) return why = "signature has not exactly one signer", false;
	CMS_SignerInfo *si = sk_CMS_SignerInfo_value(sis, 0);
	// The count is -1 when the attribute field is absent, so zero, a field that is present but
	// empty, is refused as well.
	if (CMS_signed_get_attr_count(si) >= 0) return why = "signature has signed attributes", false;
	X509_ALGOR *dig = nullptr, *alg = nullptr;
	CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &dig, &alg);
	const ASN1_OBJECT *obj = nullptr;
	if (dig) X509_ALGOR_get0(&obj, nullptr, nullptr, dig);
	if (!obj || OBJ_obj2nid(obj) != NID_sha512) return why = "signature digest is not SHA-512", false;
	obj = nullptr;
	if (alg) X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
	if (!obj || OBJ_obj2nid(obj) != NID_rsaEncryption) return why = "signature algorithm is not rsaEncryption", false;
	return true;
}

// Checks the DER block against the signed bytes and the trusted certificate. Each exit after
// parsing frees the CMS object and empties OpenSSL's error queue, so a failure leaves no stale
// error for the next load.
static bool verify_signature(const uint8_t *body, size_t body_len, const uint8_t *der, size_t der_len,
			     std::string &why)
{
	if (!trusted_cert) {
		why = "no trusted certificate";
		return false;
	}
	// BIO_new_mem_buf takes an int length, so larger inputs are stopped before the casts below.
	if (der_len > size_t(INT32_MAX) || body_len > size_t(INT32_MAX)) {
		why = "file too large";
		return false;
	}
	const unsigned char *p = der;
	CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(der_len));
	// Parsing moves p to the end of the structure. It has to land exactly on the end of the block:
	// a 590-byte structure in a 600-byte block is refused.
	if (!cms || p != der + der_len) {
		CMS_ContentInfo_free(cms);
		ERR_clear_error();
		why = "malformed PKCS#7 block";
		return false;
	}
	if (!check_signature_structure(cms, why)) {
		CMS_ContentInfo_free(cms);
		ERR_clear_error();
		return false;
	}
	STACK_OF(X509) *certs = sk_X509_new_null();
	// The stack only borrows the certificate. It is freed below with sk_X509_free, which leaves
	// the elements alone, so trusted_cert stays valid for the next load.
	sk_X509_push(certs, trusted_cert);
	// A read-only view of the caller's bytes, not a copy.
	BIO *content = BIO_new_mem_buf(body, int(body_len));
	// The build's certificate is trusted as such (a key ring, not a chain).
	int ok = CMS_verify(cms, certs, nullptr, content, nullptr,
			    CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED);
	if (!ok) {
		char buf[256];
		// Takes the oldest queued error, the first thing that went wrong inside CMS_verify.
		ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
		why = buf;
	}
	ERR_clear_error();
	BIO_free(content);
	sk_X509_free(certs);
	CMS_ContentInfo_free(cms);
	return ok == 1;
}

// Searches the active profile's exports. An entry may be found with a null address, meaning listed
// but not provided; callers that need the address must test it.
static const host_export *host_lookup(const std::string &name)
{
	const modhost_profile &p = modhost_active_profile();
	for (unsigned i = 0; i < p.export_count; i++)
		if (name == p.exports[i].name) return &p.exports[i];
	return nullptr;
}

// Finds an export of the host or of a loaded module.
static bool find_export(const std::string &name, uint32_t &crc, void *&addr)
{
	const host_export *h = host_lookup(name);
	// A listed export without an address is not a match, so a loaded module can still supply the
	// name. An export the host does provide takes precedence over one from a module.
	if (h && h->addr) {
		crc = h->crc;
		addr = const_cast<void *>(h->addr);
		return true;
	}
	for (auto &m : modules) {
		auto it = m->exports.find(name);
		if (it != m->exports.end()) {
			crc = it->second.crc;
			addr = it->second.addr;
			return true;
		}
	}
	return false;
}

// Collects the values for `key` from the NUL-separated key=value strings. All of them are
// returned, not just the first, so the caller can refuse a key that is missing or repeated.
static std::vector<std::string> modinfo_values(const std::vector<uint8_t> &modinfo, const std::string &key)
{
	std::vector<std::string> out;
	size_t i = 0;
	while (i < modinfo.size()) {
		size_t e = i;
		while (e < modinfo.size() && modinfo[e]) e++;
		std::string s(modinfo.begin() + long(i), modinfo.begin() + long(e));
		// The '=' is part of the comparison, so the key "name" does not match an entry such as
		// "namespace=x".
		if (s.compare(0, key.size() + 1, key + "=") == 0) out.push_back(s.substr(key.size() + 1));
		i = e + 1;
	}
	return out;
}

namespace {

// The container while it is checked.  Headers, symbols and relocations are
// copied out with memcpy: the file promises no alignment for them.
struct elf_view {
	// Borrowed from the caller; shstr and strtab point into the same buffer, which must outlive
	// the view.
	const uint8_t *data = nullptr;
	size_t len = 0;
	Elf64_Ehdr eh{};
	std::vector<Elf64_Shdr> sh;
	std::vector<Elf64_Sym> syms;
	const char *shstr = nullptr;
	const char *strtab = nullptr;
	int symtab = -1;

	// The accessors below check no bounds themselves. They rely on check_elf having accepted the
	// file, and on the caller passing a section or symbol from it.
	int nsec() const { return int(sh.size()); }
	const char *sec_name(int i) const { return shstr + sh[i].sh_name; }
	// Returns the first section of that name, or -1.
	int find(const char *name) const
	{
		for (int i = 0; i < nsec(); i++)
			if (!strcmp(sec_name(i), name)) return i;
		return -1;
	}
	// Yields an empty vector for index -1, so the result of find can be passed in directly, and
	// for NOBITS sections, whose size stands for no bytes in the file.
	std::vector<uint8_t> contents(int i) const
	{
		if (i < 0 || sh[i].sh_type == SHT_NOBITS) return {};
		return std::vector<uint8_t>(data + sh[i].sh_offset, data + sh[i].sh_offset + sh[i].sh_size);
	}
	size_t nsyms() const { return syms.size(); }
	const char *sym_name(const Elf64_Sym &s) const { return strtab + s.st_name; }
	Elf64_Rela rela(int sec, size_t k) const
	{
		Elf64_Rela r;
		memcpy(&r, data + sh[sec].sh_offset + k * sizeof r, sizeof r);
		return r;
	}
};

} // namespace

static std::string sec_label(const elf_view &v, int i)
{
	return "section " + std::to_string(i) + " (" + v.sec_name(i) + ")";
}

// Fills `v` step by step, each check making the next read possible: first the header, then the
// section table, names, symbols, and last the relocation sections and required sections. On
// success the elf_view accessors can be used without further bounds checks.
static bool check_elf(const uint8_t *data, size_t len, elf_view &v, std::string &why)
{
	v.data = data;
	v.len = len;
	if (len < sizeof(Elf64_Ehdr)) return why = "file too short for an ELF header", false;
	memcpy(&v.eh, data, sizeof v.eh);
	const Elf64_Ehdr &e = v.eh;
	if (memcmp(e.e_ident, ELFMAG, SELFMAG) || e.e_ident[EI_CLASS] != ELFCLASS64 ||
	    e.e_ident[EI_DATA] != ELFDATA2LSB || e.e_ident[EI_VERSION] != EV_CURRENT)
		return why = "not an ELF64 little-endian file", false;
	if (e.e_type != ET_REL || e.e_machine != EM_X86_64 || e.e_version != EV_CURRENT)
		return why = "not an x86-64 relocatable object", false;
	if (e.e_phnum != 0 || e.e_shentsize != sizeof(Elf64_Shdr) || e.e_ehsize != sizeof(Elf64_Ehdr))
		return why = "bad ELF header sizes", false;
	if (e.e_shnum >= SHN_LORESERVE) return why = "too many sections", false;
	// The table size is compared with the space left after e_shoff. The subtraction cannot wrap,
	// because e_shoff > len has been ruled out just before.
	if (e.e_shoff < sizeof(Elf64_Ehdr) || e.e_shoff > len || e.e_shnum == 0 ||
	    size_t(e.e_shnum) * sizeof(Elf64_Shdr) > len - e.e_shoff || e.e_shstrndx >= e.e_shnum)
		return why = "section header table out of file", false;
	v.sh.resize(e.e_shnum);
	memcpy(v.sh.data(), data + e.e_shoff, size_t(e.e_shnum) * sizeof(Elf64_Shdr));
	for (int i = 0; i < v.nsec(); i++) {
		const Elf64_Shdr &s = v.sh[i];
		// NOBITS sections take no file space, so their size is not held against the file length.
		if (s.sh_type != SHT_NOBITS && (s.sh_offset > len || s.sh_size > len - s.sh_offset))
			return why = "section " + std::to_string(i) + " out of file", false;
		// Non-zero only when the value is not a power of two: 24 & 23 is 16, while 16 & 15 is 0.
		// Zero passes, and load_module treats it as 1.
		if (s.sh_addralign & (s.sh_addralign - 1)) return why = "bad section alignment", false;
		if (s.sh_flags & SHF_ALLOC) {
			if (s.sh_addralign > kPage) return why = "section " + std::to_string(i) + " aligned beyond a page", false;
			if (s.sh_size > kArenaSize) return why = "section " + std::to_string(i) + " larger than the module arena", false;
		}
	}
	const Elf64_Shdr &ss = v.sh[e.e_shstrndx];
	// The final NUL byte means that any offset inside the table starts a terminated string, so
	// names can be used as C strings.
	if (ss.sh_type != SHT_STRTAB || ss.sh_size == 0 || data[ss.sh_offset + ss.sh_size - 1] != 0)
		return why = "bad section name table", false;
	v.shstr = reinterpret_cast<const char *>(data + ss.sh_offset);
	for (int i = 0; i < v.nsec(); i++) {
		if (v.sh[i].sh_name >= ss.sh_size) return why = "bad section name", false;
		if (v.sh[i].sh_type == SHT_SYMTAB) {
			if (v.symtab >= 0) return why = "more than one symbol table", false;
			v.symtab = i;
		}
	}
	if (v.symtab < 0) return why = "no symbol table", false;
	const Elf64_Shdr &st = v.sh[v.symtab];
	if (st.sh_entsize != sizeof(Elf64_Sym) || st.sh_size % sizeof(Elf64_Sym) || st.sh_size == 0 ||
	    st.sh_link >= e.e_shnum || v.sh[st.sh_link].sh_type != SHT_STRTAB)
		return why = "bad symbol table", false;
	const Elf64_Shdr &strs = v.sh[st.sh_link];
	if (strs.sh_size == 0 || data[strs.sh_offset + strs.sh_size - 1] != 0)
		return why = "bad symbol string table", false;
	v.strtab = reinterpret_cast<const char *>(data + strs.sh_offset);
	v.syms.resize(st.sh_size / sizeof(Elf64_Sym));
	memcpy(v.syms.data(), data + st.sh_offset, v.syms.size() * sizeof(Elf64_Sym));
	for (size_t i = 0; i < v.nsyms(); i++) {
		const Elf64_Sym &s = v.syms[i];
		if (s.st_name >= strs.sh_size) return why = "bad symbol name", false;
		if (s.st_shndx == SHN_UNDEF || s.st_shndx == SHN_ABS) continue;
		// Besides indexes past the table, this refuses common symbols: their reserved index is
		// above any section count accepted earlier.
		if (s.st_shndx >= e.e_shnum) return why = "symbol in unknown section", false;
		// A symbol may name the end of its section, not beyond.
		if (s.st_value > v.sh[s.st_shndx].sh_size)
			return why = std::string("symbol ") + v.sym_name(s) + " beyond its " + sec_label(v, s.st_shndx), false;
	}
	for (int i = 0; i < v.nsec(); i++) {
		const Elf64_Shdr &s = v.sh[i];
		if (s.sh_type == SHT_REL) return why = "REL relocations are not supported", false;
		if (s.sh_type != SHT_RELA) continue;
		// Ties each relocation section to the one symbol table that was read, and bounds the
		// target index before v.sh is indexed with it.
		if (s.sh_entsize != sizeof(Elf64_Rela) || s.sh_size % sizeof(Elf64_Rela) || int(s.sh_link) != v.symtab ||
		    s.sh_info >= e.e_shnum)
			return why = std::string("bad relocation section ") + v.sec_name(i), false;
		const Elf64_Shdr &t = v.sh[s.sh_info];
		if ((t.sh_flags & SHF_ALLOC) && t.sh_type == SHT_NOBITS && s.sh_size)
			return why = std::string("relocations for ") + v.sec_name(s.sh_info) + ", which has no contents", false;
	}
	int rec = v.find(".gnu.linkonce.this_module");
	// load_module reads the module's name from the record in the file, so the record must have
	// real contents as well as the exact size.
	if (rec < 0 || v.sh[rec].sh_size != MODULE_RECORD_SIZE || !(v.sh[rec].sh_flags & SHF_ALLOC) ||
	    v.sh[rec].sh_type == SHT_NOBITS)
		return why = "no module record of the host's size", false;
	if (v.find(".modinfo") < 0) return why = "no module information", false;
	if (v.find("__versions") < 0) return why = "no version table", false;
	return true;
}

// Checks both directions: every entry of the version table must match an export that is available
// now, and every named undefined symbol must have an entry. Exports of dependencies are found
// through `modules`, so those must already be loaded.
static bool check_versions(const elf_view &v, const std::string &name, std::string &why)
{
	std::vector<uint8_t> tab = v.contents(v.find("__versions"));
	if (tab.size() % sizeof(modversion_info)) return why = name + ": bad version table size", false;
	// Checksums are kept at 64 bits while exports carry 32, so an entry with any high bit set
	// cannot match.
	std::map<std::string, uint64_t> versions;
	for (size_t off = 0; off < tab.size(); off += sizeof(modversion_info)) {
		modversion_info mv;
		memcpy(&mv, tab.data() + off, sizeof mv);
		if (!memchr(mv.name, 0, sizeof mv.name)) return why = name + ": unterminated version name", false;
		versions[mv.name] = mv.crc;
	}
	// module_layout is checked first and by host_lookup, so only its checksum counts and a host
	// entry without an address is enough.
	auto layout = versions.find("module_layout");
	const host_export *hl = host_lookup("module_layout");
	if (layout == versions.end()) return why = name + ": no symbol version for module_layout", false;
	if (!hl || hl->crc != layout->second)
		return why = name + ": disagrees about version of symbol module_layout", false;
	for (auto &[sym, crc] : versions) {
		if (sym == "module_layout") continue;
		uint32_t have;
		void *addr;
		if (!find_export(sym, have, addr)) return why = name + ": Unknown symbol " + sym, false;
		if (have != crc) return why = name + ": disagrees about version of symbol " + sym, false;
	}
	// Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
	for (size_t i = 1; i < v.nsyms(); i++) {
		const Elf64_Sym &s = v.syms[i];
		if (s.st_shndx != SHN_UNDEF) continue;
		std::string sym = v.sym_name(s);
		// Nameless undefined symbols are tolerated here; apply_relocations refuses any relocation
		// that refers to one.
		if (sym.empty()) continue;
		if (!versions.count(sym)) return why = name + ": no symbol version for " + sym, false;
	}
	return true;
}

// True when sign-extending the low 32 bits gives the value back: 0x7fffffff fits, but 0x80000000
// would come back negative.
static bool fits_s32(int64_t v) { return v == int64_t(int32_t(v)); }

// Addresses computed from module data are plain integers until they are
// known to lie inside the module (or the host object they must name).
using addr_t = uintptr_t;
static addr_t A(const void *p) { return reinterpret_cast<addr_t>(p); }
static uint8_t *P(addr_t a) { return reinterpret_cast<uint8_t *>(a); }
// Adds a signed offset in unsigned arithmetic, so a wild offset from module data wraps instead of
// overflowing. The result must be range-checked before it is dereferenced.
static addr_t off_by(addr_t a, int64_t d) { return a + addr_t(d); }

// Writes the final addresses into the copy in the arena, not into the file. The sections must
// already have their places, and the later table checks read the values written here. A failure
// can leave some fields written; the caller then releases the whole area.
static bool apply_relocations(loaded_module &m, const elf_view &v, std::string &why)
{
	for (int i = 0; i < v.nsec(); i++) {
		const Elf64_Shdr &rs = v.sh[i];
		if (rs.sh_type != SHT_RELA) continue;
		int target = int(rs.sh_info);
		// Relocations for sections that are not loaded have no place to be applied to.
		if (!(v.sh[target].sh_flags & SHF_ALLOC)) continue;
		size_t n = rs.sh_size / sizeof(Elf64_Rela);
		for (size_t k = 0; k < n; k++) {
			Elf64_Rela r = v.rela(i, k);
			uint32_t type = ELF64_R_TYPE(r.r_info);
			uint32_t symi = ELF64_R_SYM(r.r_info);
			// The symbol index comes straight from the file and was not covered by check_elf.
			if (symi >= v.nsyms()) return why = m.name + ": relocation against a bad symbol in " + v.sec_name(i), false;
			const Elf64_Sym &s = v.syms[symi];
			uint64_t S;
			if (s.st_shndx == SHN_UNDEF) {
				uint32_t crc;
				void *addr;
				if (!*v.sym_name(s)) return why = m.name + ": relocation against the null symbol in " + v.sec_name(i), false;
				if (!find_export(v.sym_name(s), crc, addr))
					return why = m.name + ": Unknown symbol " + v.sym_name(s), false;
				S = uint64_t(A(addr));
			} else if (s.st_shndx == SHN_ABS) {
				S = s.st_value;
			} else {
				// Sections without SHF_ALLOC have a null address, so a reference to one cannot be
				// resolved.
				if (!m.section_addr[s.st_shndx])
					return why = m.name + ": relocation against the unplaced " + sec_label(v, s.st_shndx), false;
				S = uint64_t(A(m.section_addr[s.st_shndx])) + s.st_value; // st_value within the section
			}
			// Unknown types count as 4 bytes here and are refused by the switch below.
			size_t width = type == R_X86_64_64 || type == R_X86_64_PC64 ? 8 : 4;
			if (r.r_offset > v.sh[target].sh_size || width > v.sh[target].sh_size - r.r_offset)
				return why = m.name + ": relocation outside its section " + v.sec_name(target), false;
			uint8_t *Pl = m.section_addr[target] + r.r_offset;
			// RELA keeps the addend in the entry, so the field itself must still be zero. This
			// also catches a second relocation of a field in which an earlier one left a non-zero
			// byte.
			for (size_t b = 0; b < width; b++)
				if (Pl[b]) return why = m.name + ": relocated field not zero in " + v.sec_name(target), false;
			int64_t Ad = r.r_addend;
			uint64_t val = S + uint64_t(Ad);
			// Example: a call at 0x60000100 has its field at 0x60000101. With S = 0x60001000 and
			// addend -4 the result is 0xEFB, and the end of the call, 0x60000105, plus 0xEFB is
			// 0x60001000 again.
			int64_t pcrel = int64_t(val - uint64_t(A(Pl)));
			switch (type) {
			case R_X86_64_64:
				memcpy(Pl, &val, 8);
				break;
			case R_X86_64_PC64:
				memcpy(Pl, &pcrel, 8);
				break;
			case R_X86_64_PC32:
			// No procedure linkage table is built; the branch goes straight to the symbol and is
			// computed like PC32.
			case R_X86_64_PLT32: {
				if (!fits_s32(pcrel))
					return why = m.name + ": PC-relative relocation overflow against " + v.sym_name(s), false;
				int32_t x = int32_t(pcrel);
				memcpy(Pl, &x, 4);
				break;
			}
			// The processor sign-extends this field to 64 bits, so the address must lie below 2
			// GiB, which arena addresses do.
			case R_X86_64_32S: {
				if (!fits_s32(int64_t(val)))
					return why = m.name + ": 32-bit relocation overflow against " + v.sym_name(s), false;
				int32_t x = int32_t(int64_t(val));
				memcpy(Pl, &x, 4);
				break;
			}
			default:
				return why = m.name + ": unknown relocation type " + std::to_string(type), false;
			}
		}
	}
	return true;
}

// The placed section of `m` holding [a, a + len), or -1.
static int section_of(const loaded_module &m, addr_t a, size_t len = 1)
{
	// The comparison avoids computing a + len, which could wrap. For a 16-byte section, offset 12
	// with length 4 passes as 12 <= 12, and length 8 fails as 12 > 8. Unplaced sections are
	// skipped, and a range that spans two sections belongs to neither.
	for (size_t i = 0; i < m.section_addr.size(); i++) {
		if (!m.section_addr[i]) continue;
		addr_t s = A(m.section_addr[i]);
		uint64_t size = m.section_size[i];
		if (a >= s && len <= size && a - s <= size - len) return int(i);
	}
	return -1;
}

// A NUL-terminated string that lies wholly inside one placed section.
static const char *module_string(const loaded_module &m, addr_t a)
{
	int s = section_of(m, a, 1);
	if (s < 0) return nullptr;
	// Bytes from `a` to the end of its section. The search for the terminator stops there, so it
	// cannot run into a neighbouring section.
	size_t room = size_t(A(m.section_addr[s]) + m.section_size[s] - a);
	return memchr(P(a), 0, room) ? reinterpret_cast<const char *>(a) : nullptr;
}

// Target of the rel32 operand after `opcode_len` bytes; the caller has
// checked that the instruction lies in the module's code.
static addr_t rel32_target(addr_t insn, size_t opcode_len)
{
	int32_t d;
	memcpy(&d, P(insn + opcode_len), 4);
	// The displacement counts from the end of the instruction: E8 at 0x1000 with displacement 0x20
	// leads to 0x1000 + 1 + 4 + 0x20 = 0x1025.
	return off_by(insn + opcode_len + 4, d);
}

// Returns 0 both for a name the profile does not list and for one listed without an address.
static addr_t host_addr(const char *name)
{
	const host_export *h = host_lookup(name);
	return h ? A(h->addr) : 0;
}

// Accepts the -1 that section_of returns for an address outside the module.
static bool is_exec(int sec, const elf_view &v)
{
	return sec >= 0 && (v.sh[sec].sh_flags & SHF_EXECINSTR);
}

// Tables the host walks: each must be loaded and hold whole entries.
static bool check_tables(const loaded_module &m, const elf_view &v, std::string &why)
{
	static const struct {
		const char *name;
		size_t entry;
	} tables[] = {
		{ "__mcount_loc", 8 },
		{ "__patchable_function_entries", 8 },
		{ ".return_sites", 4 },
		{ ".call_sites", 4 },
		{ ".retpoline_sites", 4 },
		{ ".static_call_sites", 8 },
		{ ".smp_locks", 4 },
		{ ".altinstructions", sizeof(alt_instr) },
		{ "__jump_table", sizeof(jump_entry) },
		{ "__dyndbg", sizeof(_ddebug) },
		{ "__ksymtab", sizeof(kernel_symbol) },
		{ "__kcrctab", 4 },
		{ "__param", sizeof(kernel_param) },
	};
	for (auto &t : tables) {
		// A missing table is fine, since the readers of these tables skip absent ones.
		int i = v.find(t.name);
		if (i < 0) continue;
		if (!m.section_addr[i]) return why = m.name + ": " + t.name + " is not loaded", false;
		// A 10-byte .smp_locks, for example, leaves a remainder of 2 and is refused.
		if (m.section_size[i] % t.entry) return why = m.name + ": " + t.name + " does not hold whole entries", false;
	}
	return true;
}

// Ordered by x86 register number, so that the index can be put directly into the instruction
// encoding when a site is patched.
static const char *thunk_regs[16] = { "rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
				      "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15" };

// Each site table entry must name the instruction it claims; then the
// sites are patched the way the kernel proper patches them.
static bool check_and_patch_sites(loaded_module &m, const elf_view &v, std::string &why)
{
	// An entry is an offset from its own address: an entry at 0x60002008 holding -0x1008 names
	// 0x60001000. Nothing is dereferenced here; the checks below do the range tests.
	auto entries32 = [&](const char *sec, std::vector<addr_t> &out) {
		int i = v.find(sec);
		if (i < 0) return;
		for (uint64_t off = 0; off + 4 <= m.section_size[i]; off += 4) {
			int32_t rel;
			memcpy(&rel, m.section_addr[i] + off, 4);
			out.push_back(off_by(A(m.section_addr[i]) + off, rel));
		}
	};
	// These entries are absolute addresses, which apply_relocations has already filled in.
	auto entries64 = [&](const char *sec, std::vector<addr_t> &out) {
		int i = v.find(sec);
		if (i < 0) return;
		for (uint64_t off = 0; off + 8 <= m.section_size[i]; off += 8) {
			uint64_t a;
			memcpy(&a, m.section_addr[i] + off, 8);
			out.push_back(addr_t(a));
		}
	};
	// Builds the reason and returns false, so a check can return its result directly.
	auto bad = [&](const char *table, addr_t a, const char *what) {
		char buf[192];
		snprintf(buf, sizeof buf, "%s: %s entry at %#lx is not %s", m.name.c_str(), table, (unsigned long)a, what);
		why = buf;
		return false;
	};
	// True when all n bytes lie in a single executable section. It has to come first in each
	// condition below, because the byte comparisons after it read from that address.
	auto text = [&](addr_t a, size_t n) { return is_exec(section_of(m, a, n), v); };

	addr_t fentry = host_addr("__fentry__");
	addr_t ret_thunk = host_addr("__x86_return_thunk");
	addr_t pv = host_addr("pv_ops");

	std::vector<addr_t> mcount, pfe, rets, calls, retpolines;
	entries64("__mcount_loc", mcount);
	entries64("__patchable_function_entries", pfe);
	entries32(".return_sites", rets);
	entries32(".call_sites", calls);
	entries32(".retpoline_sites", retpolines);

	std::set<addr_t> pads;
	for (addr_t a : pfe) {
		// Each entry must name a run of sixteen 0x90 bytes in front of a function.
		if (!text(a, 16)) return bad("__patchable_function_entries", a, "in code");
		for (int k = 0; k < 16; k++)
			if (P(a)[k] != 0x90) return bad("__patchable_function_entries", a, "16 bytes of padding");
		// Remembered so that entry_ok can require init and exit to start right after such padding.
		pads.insert(a);
	}
	// These calls are only checked; they are not patched below.
	for (addr_t a : calls)
		if (!text(a, 5) || P(a)[0] != 0xE8) return bad(".call_sites", a, "a direct call");
	for (addr_t a : mcount)
		if (!text(a, 5) || P(a)[0] != 0xE8 || rel32_target(a, 1) != fentry)
			return bad("__mcount_loc", a, "a call of __fentry__");
	for (addr_t a : rets) {
		bool jmp = text(a, 5) && P(a)[0] == 0xE9 && rel32_target(a, 1) == ret_thunk;
		// The conditional form is 0F 80 to 0F 8F plus a 32-bit displacement, hence six bytes and a
		// two-byte opcode.
		bool jcc = text(a, 6) && P(a)[0] == 0x0F && (P(a)[1] & 0xF0) == 0x80 && rel32_target(a, 2) == ret_thunk;
		if (!jmp && !jcc) return bad(".return_sites", a, "a jump to __x86_return_thunk");
	}
	// Parallel to `retpolines`: the register found for entry k is used again when site k is
	// patched.
	std::vector<int> retpoline_reg;
	for (addr_t a : retpolines) {
		int reg = -1;
		if (text(a, 5) && (P(a)[0] == 0xE8 || P(a)[0] == 0xE9)) {
			addr_t t = rel32_target(a, 1);
			for (int r = 0; r < 16; r++) {
				std::string n = std::string("__x86_indirect_thunk_") + thunk_regs[r];
				// The register can be told only by comparing the branch target with each thunk
				// address the host lists.
				if (host_addr(n.c_str()) == t) reg = r;
			}
		}
		if (reg < 0) return bad(".retpoline_sites", a, "a call through an indirect-call thunk");
		retpoline_reg.push_back(reg);
	}
	// An entry is two 32-bit offsets, each relative to its own field, so the second is counted
	// from off + 4. The call's destination must equal the address the second one gives.
	int sc = v.find(".static_call_sites");
	if (sc >= 0) {
		for (uint64_t off = 0; off + 8 <= m.section_size[sc]; off += 8) {
			int32_t ra, rk;
			memcpy(&ra, m.section_addr[sc] + off, 4);
			memcpy(&rk, m.section_addr[sc] + off + 4, 4);
			addr_t a = off_by(A(m.section_addr[sc]) + off, ra);
			addr_t key = off_by(A(m.section_addr[sc]) + off + 4, rk);
			if (!text(a, 5) || P(a)[0] != 0xE8 || rel32_target(a, 1) != key)
				return bad(".static_call_sites", a, "a call of its trampoline");
		}
	}
	std::vector<addr_t> locks;
	entries32(".smp_locks", locks);
	for (addr_t a : locks)
		if (!text(a, 1) || P(a)[0] != 0xF0) return bad(".smp_locks", a, "a lock prefix");
	// A call through memory may only read a pointer of the host's pv_ops or
	// of the module itself.
	auto slot_ok = [&](addr_t slot) {
		// The whole 8-byte pointer must lie inside pv_ops, hence the limit of the structure's size
		// minus 8.
		bool in_pv = pv && slot >= pv && slot - pv <= sizeof(paravirt_patch_template) - 8;
		return in_pv || section_of(m, slot, 8) >= 0;
	};
	int ai = v.find(".altinstructions");
	int ar = v.find(".altinstr_replacement");
	// This first pass over the alternatives only validates. Patching waits for a second pass, so
	// the checks in between see the code as it was relocated.
	if (ai >= 0) {
		for (uint64_t off = 0; off + sizeof(alt_instr) <= m.section_size[ai]; off += sizeof(alt_instr)) {
			alt_instr e;
			memcpy(&e, m.section_addr[ai] + off, sizeof e);
			addr_t instr = off_by(A(m.section_addr[ai]) + off, e.instr_offset);
			addr_t repl = off_by(A(m.section_addr[ai]) + off + 4, e.repl_offset);
			if (!text(instr, e.instrlen)) return bad(".altinstructions", instr, "in code");
			// A replacement length of zero needs no source bytes; the site is then filled with
			// NOPs.
			if (e.replacementlen && (ar < 0 || section_of(m, repl, e.replacementlen) != ar))
				return bad(".altinstructions", repl, "in .altinstr_replacement");
			if (e.replacementlen > e.instrlen) return bad(".altinstructions", instr, "longer than its replacement");
			bool direct = (e.ft_flags >> 16) & ALT_FLAG_DIRECT_CALL;
			// FF 15 with a 32-bit displacement is a six-byte call through memory. The replacement
			// is a five-byte direct call and a one-byte NOP.
			if (direct && (e.instrlen != 6 || P(instr)[0] != 0xFF || P(instr)[1] != 0x15))
				return bad(".altinstructions", instr, "an indirect call through memory");
			// A copied call gets a new displacement counted from its new place, so its target must
			// be in reach of the patched site, not only of the replacement section.
			if (!direct && e.replacementlen == 5 && P(repl)[0] == 0xE8 &&
			    !fits_s32(int64_t(rel32_target(repl, 1) - (instr + 5))))
				return bad(".altinstructions", repl, "a call within reach");
		}
	}
	int jt = v.find("__jump_table");
	if (jt >= 0) {
		int dd = v.find("__dyndbg");
		for (uint64_t off = 0; off + sizeof(jump_entry) <= m.section_size[jt]; off += sizeof(jump_entry)) {
			jump_entry e;
			memcpy(&e, m.section_addr[jt] + off, sizeof e);
			addr_t code = off_by(A(m.section_addr[jt]) + off, e.code);
			addr_t target = off_by(A(m.section_addr[jt]) + off + 4, e.target);
			// The low two bits of the field are not part of the key's address and are masked off,
			// here as well as in modhost_dyndbg_enable.
			addr_t key = off_by(A(m.section_addr[jt]) + off + 8, e.key & ~3ll);
			static const uint8_t nop5[5] = { 0x0F, 0x1F, 0x44, 0x00, 0x00 };
			// modhost_dyndbg_enable later overwrites these five bytes with a jump and puts this
			// same NOP back, so nothing else may stand here.
			if (!text(code, 5) || memcmp(P(code), nop5, 5)) return bad("__jump_table", code, "a 5-byte NOP");
			if (!text(target, 1) || !fits_s32(int64_t(target - (code + 5))))
				return bad("__jump_table", target, "a branch target in code");
			// The key is the one inside a whole _ddebug record.
			if (dd < 0 || section_of(m, key, sizeof(static_key)) != dd ||
			    (key - A(m.section_addr[dd])) % sizeof(_ddebug) != offsetof(_ddebug, key))
				return bad("__jump_table", key, "a key in __dyndbg");
		}
	}
	// Init and exit are functions of the module, entered after their padding.
	auto entry_ok = [&](addr_t fn) { return fn == 0 || (text(fn, 1) && fn >= 16 && pads.count(fn - 16)); };
	int rec = v.find(".gnu.linkonce.this_module");
	uint64_t init, exitfn;
	// Init has a fixed place in the record, while the place of exit depends on the active profile.
	// Either may be zero, meaning that the module has no such function.
	memcpy(&init, m.section_addr[rec] + MODULE_RECORD_INIT, 8);
	memcpy(&exitfn, m.section_addr[rec] + modhost_active_profile().exit_offset, 8);
	if (!entry_ok(addr_t(init))) return why = m.name + ": init is not a function of the module", false;
	if (!entry_ok(addr_t(exitfn))) return why = m.name + ": exit is not a function of the module", false;

	// Alternatives, in record order: the host has X86_FEATURE_ALWAYS and is
	// not a paravirtualised guest.
	if (ai >= 0) {
		for (uint64_t off = 0; off + sizeof(alt_instr) <= m.section_size[ai]; off += sizeof(alt_instr)) {
			alt_instr e;
			memcpy(&e, m.section_addr[ai] + off, sizeof e);
			addr_t instr = off_by(A(m.section_addr[ai]) + off, e.instr_offset);
			addr_t repl = off_by(A(m.section_addr[ai]) + off + 4, e.repl_offset);
			unsigned feature = e.ft_flags & 0xffff, flags = e.ft_flags >> 16;
			bool has = feature == X86_FEATURE_ALWAYS;
			// The NOT flag inverts the test: a plain record applies only for the ALWAYS feature,
			// an inverted one for any other feature.
			if ((flags & ALT_FLAG_NOT) ? has : !has) continue;
			uint8_t buf[256];
			// NOPs first, so whatever the replacement does not cover stays harmless filler: a
			// 6-byte site with a 5-byte call ends in one 0x90.
			memset(buf, 0x90, sizeof buf);
			if (flags & ALT_FLAG_DIRECT_CALL) {
				if (P(instr)[0] != 0xFF || P(instr)[1] != 0x15) continue; // already replaced
				int32_t disp;
				memcpy(&disp, P(instr + 2), 4);
				addr_t slot = off_by(instr + 6, disp);
				if (!slot_ok(slot)) return bad(".altinstructions", instr, "a call through pv_ops or module data");
				uint64_t fn;
				// The pointer is read once, now. Changing the slot after loading does not redirect
				// the patched call.
				memcpy(&fn, P(slot), sizeof fn);
				int64_t rel = int64_t(addr_t(fn) - (instr + 5));
				if (!fits_s32(rel)) return why = m.name + ": direct call out of reach", false;
				int32_t r = int32_t(rel);
				buf[0] = 0xE8;
				memcpy(buf + 1, &r, 4);
			} else {
				memcpy(buf, P(repl), e.replacementlen);
				// Only a replacement that consists of a single call is adjusted. Its displacement
				// was counted from the replacement section and would lead elsewhere after the
				// move.
				if (e.replacementlen == 5 && P(repl)[0] == 0xE8) { // calls keep their target
					int32_t r = int32_t(int64_t(rel32_target(repl, 1) - (instr + 5)));
					memcpy(buf + 1, &r, 4);
				}
			}
			memcpy(P(instr), buf, e.instrlen);
		}
	}

	// Patch: entry calls become NOPs, returns plain `ret`, thunk calls
	// direct register calls.
	static const uint8_t nop5[5] = { 0x0F, 0x1F, 0x44, 0x00, 0x00 };
	for (addr_t a : mcount) memcpy(P(a), nop5, 5);
	// Conditional jumps to the thunk pass the check above but are left as they are, since a
	// one-byte return cannot replace a condition.
	for (addr_t a : rets)
		if (P(a)[0] == 0xE9) {
			// The bytes after the return are breakpoints, so execution that strays past it traps.
			static const uint8_t ret[5] = { 0xC3, 0xCC, 0xCC, 0xCC, 0xCC };
			memcpy(P(a), ret, 5);
		}
	for (size_t k = 0; k < retpolines.size(); k++) {
		uint8_t *a = P(retpolines[k]);
		int reg = retpoline_reg[k];
		// Picks the call form (D0) or the jump form (E0) of the FF opcode. A call through the rax
		// thunk becomes FF D0 and three NOPs; a jump through the r11 thunk becomes 41 FF E3 and
		// two NOPs, 41 being the prefix for r8 to r15.
		uint8_t op = a[0] == 0xE8 ? 0xD0 : 0xE0;
		uint8_t buf[5] = { 0x90, 0x90, 0x90, 0x90, 0x90 };
		if (reg >= 8) {
			buf[0] = 0x41, buf[1] = 0xFF, buf[2] = uint8_t(op + reg - 8);
		} else {
			buf[0] = 0xFF, buf[1] = uint8_t(op + reg);
		}
		memcpy(a, buf, 5);
	}
	return true;
}

// Validates the export table and fills m.exports from it. It must run after relocation, because
// the offsets in the records are relocated fields.
static bool check_ksymtab(loaded_module &m, const elf_view &v, std::string &why)
{
	int ks = v.find("__ksymtab");
	if (ks < 0) return true;
	int kc = v.find("__kcrctab");
	size_t n = m.section_size[ks] / sizeof(kernel_symbol);
	// The checksums are a parallel array with one 4-byte value per export, so both tables must
	// have the same number of entries.
	if (kc < 0 || m.section_size[kc] != n * 4) return why = m.name + ": export tables disagree", false;
	std::string prev;
	for (size_t k = 0; k < n; k++) {
		addr_t rec = A(m.section_addr[ks]) + k * sizeof(kernel_symbol);
		kernel_symbol s;
		memcpy(&s, P(rec), sizeof s);
		// Each offset counts from its own field: the value at +0, the name at +4 and the namespace
		// at +8.
		addr_t name_at = off_by(rec + 4, s.name_offset), ns_at = off_by(rec + 8, s.namespace_offset);
		addr_t value = off_by(rec, s.value_offset);
		const char *name = module_string(m, name_at);
		const char *ns = module_string(m, ns_at);
		if (!name || !ns || section_of(m, ns_at) != section_of(m, name_at))
			return why = m.name + ": export name outside the module", false;
		if (section_of(m, value) < 0) return why = m.name + ": export " + name + " outside the module", false;
		// Strictly ascending order is required, which also refuses a name that occurs twice in the
		// table.
		if (k && strcmp(prev.c_str(), name) >= 0) return why = m.name + ": __ksymtab is not sorted", false;
		prev = name;
		uint32_t crc;
		memcpy(&crc, m.section_addr[kc] + 4 * k, 4);
		uint32_t have;
		void *addr;
		// Searches the host and the modules already loaded. The module being loaded is not in that
		// list yet, so it does not collide with itself.
		if (find_export(name, have, addr)) return why = m.name + ": exports duplicate symbol " + name, false;
		m.exports[name] = { crc, P(value) };
	}
	return true;
}

// Parameter records are used in place (the host's operations get the
// record): each names itself inside the module, uses the host's integer
// operations and points at an aligned int of the module's writable data.
static bool check_params(const loaded_module &m, const elf_view &v, std::string &why)
{
	int ps = v.find("__param");
	if (ps < 0) return true;
	if (A(m.section_addr[ps]) % alignof(kernel_param)) return why = m.name + ": __param is misplaced", false;
	addr_t ops_int = host_addr("param_ops_int");
	for (uint64_t off = 0; off + sizeof(kernel_param) <= m.section_size[ps]; off += sizeof(kernel_param)) {
		kernel_param kp;
		memcpy(&kp, m.section_addr[ps] + off, sizeof kp);
		const char *name = module_string(m, A(kp.name));
		if (!name) return why = m.name + ": parameter name outside the module", false;
		// With no param_ops_int in the host, ops_int is zero and every parameter is refused,
		// rather than letting a null ops pointer match.
		if (!ops_int || A(kp.ops) != ops_int)
			return why = m.name + ": parameter " + name + " uses operations the host does not have", false;
		int as = section_of(m, A(kp.arg), sizeof(int));
		if (as < 0 || A(kp.arg) % alignof(int) || !(v.sh[as].sh_flags & SHF_WRITE))
			return why = m.name + ": parameter " + name + " is not a variable of the module", false;
	}
	return true;
}

// Splits the string at spaces; there is no quoting. For "a=1 b", parameter a is set from "1" and b
// gets a null value. On an error, parameters set earlier stay changed, and the caller discards the
// module.
static int apply_params(loaded_module &m, const elf_view &v, const char *params, std::string &error)
{
	if (!params) return 0;
	int ps = v.find("__param");
	std::string all = params;
	size_t i = 0;
	while (i < all.size()) {
		while (i < all.size() && all[i] == ' ') i++;
		size_t e = all.find(' ', i);
		if (e == std::string::npos) e = all.size();
		std::string word = all.substr(i, e - i);
		i = e;
		if (word.empty()) continue;
		size_t eq = word.find('=');
		std::string key = word.substr(0, eq), val = eq == std::string::npos ? "" : word.substr(eq + 1);
		bool found = false;
		// The loop does not run when the module has no __param section, so every word then counts
		// as unknown.
		for (uint64_t off = 0; ps >= 0 && off + sizeof(kernel_param) <= m.section_size[ps];
		     off += sizeof(kernel_param)) {
			kernel_param *kp = reinterpret_cast<kernel_param *>(m.section_addr[ps] + off);
			if (key != kp->name) continue;
			found = true;
			int err = kp->ops->set(eq == std::string::npos ? nullptr : val.c_str(), kp);
			if (err) return refuse(error, err, "%s: '%s' invalid for parameter '%s'", m.name.c_str(), val.c_str(), key.c_str());
		}
		// An unknown name is only logged and does not stop the load.
		if (!found) modhost_printf("%s: unknown parameter '%s' ignored\n", m.name.c_str(), key.c_str());
	}
	return 0;
}

// Takes the area out of use. A second call does nothing, because the area pointer is cleared at
// the end.
static void release(loaded_module &m)
{
	if (!m.area) return;
	// The code pages may be read+execute by now and have to be writable for the fill.
	mprotect(m.area, m.area_size, PROT_READ | PROT_WRITE | PROT_EXEC);
	// 0xCC is the breakpoint instruction, so a call through a stale pointer into the area traps.
	memset(m.area, 0xCC, m.area_size);
	// Only the last area can be handed back. With A at 0 to 0x3000 and B at 0x3000 to 0x5000,
	// releasing B sets `used` to 0x3000, while releasing A first leaves it at 0x5000.
	if (m.arena_offset + m.area_size == arena.used) arena.used = m.arena_offset;
	m.area = nullptr;
}

// With `run` clear, everything up to the init call is done and undone: the
// loader's checks without running module code.
static int load_module(const uint8_t *data, size_t len, const char *params, bool run, std::string &error)
{
	// The file is read from its end: marker, then trailer, then signature, and what remains in
	// front is the signed ELF body. If 4500 bytes remain before the trailer and sig_len is 500,
	// the body is the first 4000.
	const size_t marker_len = MODULE_SIG_MARKER_LEN;
	if (len < marker_len || memcmp(data + len - marker_len, MODULE_SIG_MARKER, marker_len))
		return refuse(error, -ENOKEY_, "module is not signed (no signature marker)");
	if (len < marker_len + sizeof(module_signature))
		return refuse(error, -EBADMSG_, "module signature trailer is truncated");
	module_signature ms;
	memcpy(&ms, data + len - marker_len - sizeof ms, sizeof ms);
	// The trailer stores the length in big-endian order.
	uint32_t sig_len = __builtin_bswap32(ms.sig_len);
	size_t rest = len - marker_len - sizeof ms;
	if (ms.id_type != PKEY_ID_PKCS7 || ms.algo || ms.hash || ms.signer_len || ms.key_id_len ||
	    ms.pad[0] || ms.pad[1] || ms.pad[2])
		return refuse(error, -EBADMSG_, "module signature trailer is invalid");
	// Must precede the subtraction below, which would wrap for a length larger than what is left.
	if (sig_len == 0 || sig_len > rest) return refuse(error, -EBADMSG_, "module signature length is invalid");
	size_t body_len = rest - sig_len;
	// One signature, as the build's checker demands: a signed part that
	// ends in a marker was signed before.
	if (body_len >= marker_len && !memcmp(data + body_len - marker_len, MODULE_SIG_MARKER, marker_len))
		return refuse(error, -EBADMSG_, "module is signed twice (the signed part ends in a signature)");
	std::string why;
	// The signature is verified before any byte of the body is parsed as ELF.
	if (!verify_signature(data, body_len, data + body_len, sig_len, why))
		return refuse(error, -EKEYREJECTED_, "module signature verification failed: %s", why.c_str());

	elf_view v{};
	// Gets body_len, not len, so no section can reach into the signature or the trailer.
	if (!check_elf(data, body_len, v, why)) return refuse(error, -ENOEXEC_, "module is not a valid container: %s", why.c_str());

	std::vector<uint8_t> modinfo = v.contents(v.find(".modinfo"));
	const uint8_t *rec_file = data + v.sh[v.find(".gnu.linkonce.this_module")].sh_offset;
	// One byte longer than the field, so a name that fills it completely is still terminated.
	char recname[MODULE_NAME_LEN + 1] = {};
	memcpy(recname, rec_file + MODULE_RECORD_NAME, MODULE_NAME_LEN);
	std::string name = recname;
	auto names = modinfo_values(modinfo, "name");
	// The record and .modinfo must agree on the name, and .modinfo must give it exactly once.
	if (name.empty() || names.size() != 1 || names[0] != name)
		return refuse(error, -ENOEXEC_, "module name missing or inconsistent");
	if (modhost_is_loaded(name.c_str())) return refuse(error, -EEXIST_, "%s: module is already loaded", name.c_str());
	auto magic = modinfo_values(modinfo, "vermagic");
	if (magic.size() != 1 || magic[0] != modhost_active_profile().vermagic)
		return refuse(error, -ENOEXEC_, "%s: version magic '%s' should be '%s'", name.c_str(),
			      magic.empty() ? "" : magic[0].c_str(), modhost_active_profile().vermagic);
	auto deps = modinfo_values(modinfo, "depends");
	// The entry must be there exactly once but may be empty. Empty items between commas are
	// skipped, so "a,,b" means a and b.
	if (deps.size() != 1) return refuse(error, -ENOEXEC_, "%s: no depends entry", name.c_str());
	std::vector<std::string> dep_list;
	for (size_t i = 0; i < deps[0].size();) {
		size_t e = deps[0].find(',', i);
		if (e == std::string::npos) e = deps[0].size();
		std::string d = deps[0].substr(i, e - i);
		if (!d.empty()) {
			if (!modhost_is_loaded(d.c_str()))
				return refuse(error, -ENOENT_, "%s: depends on module '%s', which is not loaded", name.c_str(), d.c_str());
			dep_list.push_back(d);
		}
		i = e + 1;
	}

	// Dependencies first: without them their exports cannot be checked.
	if (!check_versions(v, name, why)) return refuse(error, -ENOEXEC_, "%s", why.c_str());

	// Nothing has been mapped or reserved up to here, so the refusals above need no cleanup.
	if (!arena_init()) return refuse(error, -ENOMEM_, "cannot map the module arena");
	auto m = std::make_unique<loaded_module>();
	m->name = name;
	m->depends = dep_list;
	int n = v.nsec();
	m->section_names.resize(n);
	m->section_addr.assign(n, nullptr);
	m->section_size.assign(n, 0);
	m->section_exec.assign(n, false);
	// Code first (turned read+execute after patching), then the rest.  Each
	// section is at most the arena's size and aligned to at most a page, so
	// the sums cannot overflow.  Data sections get at least 8-byte alignment:
	// the host reads records in them in place.
	size_t size = 0, exec_end = 0;
	std::vector<size_t> offs(n, 0);
	for (int pass = 0; pass < 2; pass++) {
		for (int i = 0; i < n; i++) {
			const Elf64_Shdr &s = v.sh[i];
			m->section_names[i] = v.sec_name(i);
			// The first pass takes only executable sections, the second only the others; sections
			// without SHF_ALLOC are left out of both.
			if (!(s.sh_flags & SHF_ALLOC) || bool(s.sh_flags & SHF_EXECINSTR) != (pass == 0)) continue;
			size_t align = s.sh_addralign ? s.sh_addralign : 1;
			if (pass == 1 && align < 8) align = 8;
			// Rounds up to the next multiple of the alignment: 0x13 with alignment 8 becomes 0x18.
			size = (size + align - 1) & ~(align - 1);
			offs[i] = size;
			size += s.sh_size;
		}
		// Code ends on a page boundary, so that changing its protection does not touch data. Code
		// of 0x1234 bytes gives exec_end 0x2000; without code it is 0.
		if (pass == 0) exec_end = size = (size + kPage - 1) & ~(kPage - 1);
	}
	size = (size + kPage - 1) & ~(kPage - 1);
	if (size == 0) size = kPage;
	// The area is claimed only after this test. From here on, a failure has to go through release.
	if (size > kArenaSize - arena.used) return refuse(error, -ENOMEM_, "module arena is full");
	m->arena_offset = arena.used;
	m->area = arena.base + arena.used;
	m->area_size = size;
	arena.used += size;
	// Supplies the zeros for NOBITS sections and alignment gaps; the space may hold the fill left
	// by an earlier release.
	memset(m->area, 0, size);
	for (int i = 0; i < n; i++) {
		const Elf64_Shdr &s = v.sh[i];
		if (!(s.sh_flags & SHF_ALLOC)) continue;
		m->section_addr[i] = m->area + offs[i];
		m->section_size[i] = s.sh_size;
		m->section_exec[i] = s.sh_flags & SHF_EXECINSTR;
		if (s.sh_type != SHT_NOBITS) memcpy(m->section_addr[i], data + s.sh_offset, s.sh_size);
	}
	for (size_t i = 1; i < v.nsyms(); i++) {
		const Elf64_Sym &s = v.syms[i];
		if (s.st_shndx == SHN_UNDEF || s.st_shndx == SHN_ABS || !m->section_addr[s.st_shndx]) continue;
		const char *sn = v.sym_name(s);
		if (*sn) m->symbols[sn] = m->section_addr[s.st_shndx] + s.st_value;
	}
	// The order matters. Whole table entries are established first, then relocation fills in the
	// addresses that the site, export and parameter checks read. The first failure stops the chain
	// and leaves its reason in `why`.
	if (!check_tables(*m, v, why) || !apply_relocations(*m, v, why) || !check_and_patch_sites(*m, v, why) ||
	    !check_ksymtab(*m, v, why) || !check_params(*m, v, why)) {
		release(*m);
		return refuse(error, -ENOEXEC_, "%s", why.c_str());
	}
	if (!run) {
		release(*m);
		return 0;
	}
	// Parameters are set before init runs, so init already sees their values.
	int err = apply_params(*m, v, params, error);
	if (err) {
		release(*m);
		return err;
	}
	m->exec_end = exec_end;
	// From here on the code is no longer writable; release and modhost_dyndbg_enable lift this
	// before they write.
	if (exec_end) mprotect(m->area, exec_end, PROT_READ | PROT_EXEC);

	m->record = m->section_addr[v.find(".gnu.linkonce.this_module")];
	int (*init)(void);
	memcpy(&init, m->record + MODULE_RECORD_INIT, sizeof init);
	// Keeps the address, since `m` is empty after the move into the list.
	loaded_module *raw = m.get();
	// Listed before init is called, so that lookups by name or address find the module while its
	// init is running.
	modules.push_back(std::move(m));
	if (init) {
		int ret = modhost_call_module_init(init);
		// Only a negative result is a failure; a positive one counts as success. The undo takes
		// the last element off the list, so it relies on this module still being the last.
		if (ret < 0) {
			release(*raw);
			modules.pop_back();
			return refuse(error, ret, "%s: init failed with %d", name.c_str(), ret);
		}
	}
	return 0;
}

// Refusals are reported the way the kernel proper reports them, in the log.
int modhost_load(const uint8_t *data, size_t len, const char *params, std::string &error)
{
	int err = load_module(data, len, params, true, error);
	if (err) modhost_printf("\0013%s\n", error.c_str());
	return err;
}

int modhost_check_load(const uint8_t *data, size_t len, std::string &error)
{
	// Leaves the reason in `error` without logging it. Parameter values are not tested on this
	// path, because load_module returns before applying them.
	return load_module(data, len, nullptr, false, error);
}

int modhost_load_file(const char *path, const char *params, std::string &error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) return refuse(error, -ENOENT_, "cannot open %s", path);
	std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return modhost_load(d.data(), d.size(), params, error);
}

int modhost_unload(const char *name, std::string &error)
{
	for (size_t i = 0; i < modules.size(); i++) {
		if (modules[i]->name != name) continue;
		// A module that others name in their depends entry stays loaded until those are gone.
		for (auto &other : modules)
			for (auto &d : other->depends)
				if (d == name) return refuse(error, -EBUSY, "%s: in use by %s", name, other->name.c_str());
		void (*exitfn)(void);
		memcpy(&exitfn, modules[i]->record + modhost_active_profile().exit_offset, sizeof exitfn);
		// A module without an exit function cannot be unloaded and stays in the list.
		if (!exitfn) return refuse(error, -EBUSY, "%s: has no exit function", name);
		exitfn();
		// Must come after the exit call, since both the record and the exit code lie in this area.
		release(*modules[i]);
		modules.erase(modules.begin() + long(i));
		return 0;
	}
	return refuse(error, -ENOENT_, "%s: not loaded", name);
}

bool modhost_is_loaded(const char *name) { return modhost_find(name) != nullptr; }

// The pointer returned stays valid until that module is unloaded.
const loaded_module *modhost_find(const char *name)
{
	for (auto &m : modules)
		if (m->name == name) return m.get();
	return nullptr;
}

void *modhost_module_symbol(const char *module, const char *symbol)
{
	const loaded_module *m = modhost_find(module);
	if (!m) return nullptr;
	auto it = m->symbols.find(symbol);
	return it == m->symbols.end() ? nullptr : it->second;
}

// Drops the current certificate first. A null path or a file that cannot be opened thus leaves
// none at all, where modhost_set_trusted_cert would keep the old one.
void modhost_set_trusted_cert_for_test(const char *path)
{
	X509_free(trusted_cert);
	trusted_cert = nullptr;
	if (path) modhost_set_trusted_cert(path);
}

// Gives "module section+0xoffset" for an address in a placed section, and the bare pointer value
// for anything else, including gaps between sections.
std::string modhost_describe_address(const void *addr)
{
	const uint8_t *a = static_cast<const uint8_t *>(addr);
	for (auto &m : modules)
		for (size_t i = 0; i < m->section_addr.size(); i++)
			if (m->section_addr[i] && a >= m->section_addr[i] && a < m->section_addr[i] + m->section_size[i]) {
				char buf[160];
				snprintf(buf, sizeof buf, "%s %s+0x%lx", m->name.c_str(), m->section_names[i].c_str(),
					 (unsigned long)(a - m->section_addr[i]));
				return buf;
			}
	char buf[32];
	snprintf(buf, sizeof buf, "%p", addr);
	return buf;
}

// Decides by section, not by the page-rounded code range, so padding between code sections does
// not count as text.
bool modhost_is_module_text(const void *addr)
{
	const uint8_t *a = static_cast<const uint8_t *>(addr);
	for (auto &m : modules)
		for (size_t i = 0; i < m->section_addr.size(); i++)
			if (m->section_addr[i] && m->section_exec.size() > i && m->section_exec[i] && a >= m->section_addr[i] &&
			    a < m->section_addr[i] + m->section_size[i])
				return true;
	return false;
}

// Switches every debug site of the module and returns how many there are: 0 without a jump table,
// -ENOENT_ if the module is not loaded. The entries are used without new checks, because
// check_and_patch_sites accepted them at load time.
int modhost_dyndbg_enable(const char *module, bool on)
{
	loaded_module *m = nullptr;
	for (auto &p : modules)
		if (p->name == module) m = p.get();
	if (!m) return -ENOENT_;
	int jt = -1;
	for (size_t i = 0; i < m->section_names.size(); i++)
		if (m->section_names[i] == "__jump_table" && m->section_addr[i]) jt = int(i);
	if (jt < 0) return 0;
	// Only the code range needs this; the keys and records changed below are in data, which stays
	// writable.
	mprotect(m->area, m->exec_end, PROT_READ | PROT_WRITE | PROT_EXEC);
	int n = 0;
	for (uint64_t off = 0; off + sizeof(jump_entry) <= m->section_size[jt]; off += sizeof(jump_entry), n++) {
		uint8_t *e = m->section_addr[jt] + off;
		jump_entry j;
		memcpy(&j, e, sizeof j);
		uint8_t *code = e + j.code;
		uint8_t *target = e + 4 + j.target;
		auto *key = reinterpret_cast<static_key *>(e + 8 + (j.key & ~3ll));
		// The key is a member of its _ddebug record, so stepping back by the member's offset gives
		// the record.
		auto *rec = reinterpret_cast<_ddebug *>(reinterpret_cast<uint8_t *>(key) - offsetof(_ddebug, key));
		key->enabled = on;
		rec->flags = on ? (rec->flags | _DPRINTK_FLAGS_PRINT) : (rec->flags & ~_DPRINTK_FLAGS_PRINT);
		if (on) {
			// Counted from the end of the five-byte jump: code at 0x1000 and target at 0x1080 give
			// 0x7B.
			int32_t rel = int32_t(target - (code + 5));
			code[0] = 0xE9;
			memcpy(code + 1, &rel, 4);
		} else {
			static const uint8_t nop5[5] = { 0x0F, 0x1F, 0x44, 0x00, 0x00 };
			memcpy(code, nop5, 5);
		}
	}
	mprotect(m->area, m->exec_end, PROT_READ | PROT_EXEC);
	return n;
}

long modhost_param_read(const char *module, const char *param, std::string &out)
{
	const loaded_module *m = modhost_find(module);
	if (!m) return -ENOENT_;
	for (size_t i = 0; i < m->section_names.size(); i++) {
		if (m->section_names[i] != "__param" || !m->section_addr[i]) continue;
		for (uint64_t off = 0; off + sizeof(kernel_param) <= m->section_size[i]; off += sizeof(kernel_param)) {
			const kernel_param *kp = reinterpret_cast<const kernel_param *>(m->section_addr[i] + off);
			if (strcmp(kp->name, param)) continue;
			// A parameter without any read bit or without a get operation is reported like one
			// that does not exist.
			if (!(kp->perm & 0444) || !kp->ops->get) return -ENOENT_;
			char buf[4096] = {};
			int n = kp->ops->get(buf, kp);
			// A negative result from get is returned as it is, with `out` left empty.
			out.assign(buf, n > 0 ? size_t(n) : 0);
			return n;
		}
	}
	return -ENOENT_;
}
