// `modtool check`: the export tables, the module record and the entry
// points.
#include <cstring>
#include <string>
#include <tuple>

#include "checker.h"

namespace modtool {

void Checker::exports()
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

void Checker::record_and_entries()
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

} // namespace modtool
