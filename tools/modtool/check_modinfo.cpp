// `modtool check`: the module-information strings, the parameter records
// and the version table of the imports.
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include "checker.h"

namespace modtool {

void Checker::modinfo_strings()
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
	if (vm != opt.vermagic) fail(".modinfo: version magic '" + vm + "' is not the host's");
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

void Checker::versions()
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

} // namespace modtool
