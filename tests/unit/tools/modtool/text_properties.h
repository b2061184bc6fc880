// What `modtool asm` and `modtool hosttab` promise for any input text; the
// fuzz targets and the mutation sweep judge their results by it.  Each
// returns "" when the promise holds, else what broke.
#pragma once
#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "modtool.h"
#include "symbol_list.h"

namespace text_properties {

inline std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);) lines.push_back(l);
	return lines;
}

// The rewrite only adds lines: every input line without a local name to
// rename comes through unchanged and in order; at most six lines come out
// for one going in (a site's label, the line and its table entry; a
// padding label's alignment, the label and the padding symbol's three).
inline std::string asm_rewrite(const std::vector<std::string> &in)
{
	std::vector<std::string> out = modtool::rewrite_asm(in);
	if (out.size() > 6 * in.size()) return "more than six lines out per line in";
	size_t longest = 0;
	for (auto &l : in) longest = std::max(longest, l.size());
	size_t j = 0;
	for (auto &l : in) {
		if (l.find("_ZL") != std::string::npos) continue;
		while (j < out.size() && out[j] != l) j++;
		if (j == out.size()) return "input line lost or changed: " + l.substr(0, 80);
		j++;
	}
	for (auto &l : out)
		if (l.size() > longest + 64) return "output line longer than any input line: " + l.substr(0, 80);
	return "";
}

// Either a table naming exactly the listed symbols, each a C identifier,
// or a refusal of one line that names the list and the line.
inline std::string host_table(const std::string &list)
{
	std::istringstream in(list);
	std::string cpp, error;
	if (!modtool::host_table(in, "list", cpp, error)) {
		if (error.rfind("list:", 0) != 0 || !std::isdigit((unsigned char)error[5]))
			return "refusal does not name the line: " + error;
		if (error.find('\n') != std::string::npos) return "refusal of more than one line";
		return "";
	}
	std::istringstream again(list);
	std::map<std::string, uint32_t> crcs;
	std::string e;
	if (!modtool::read_symbol_list(again, "list", crcs, e)) return "accepted a list the reader refuses: " + e;
	size_t entries = 0;
	for (auto &l : split_lines(cpp))
		if (l.rfind("    {\"", 0) == 0) entries++;
	if (entries != crcs.size()) return "table does not hold one entry per listed symbol";
	for (auto &[name, crc] : crcs) {
		if (!modtool::c_identifier(name)) return "accepted a name that is no identifier: " + name;
		char want[160];
		std::snprintf(want, sizeof want, "    {\"%s\", 0x%08xu, ", name.c_str(), crc);
		if (name.size() < 100 && cpp.find(want) == std::string::npos) return "no entry for " + name;
	}
	if (cpp.find("const unsigned host_export_count = " + std::to_string(crcs.size()) + ";\n") == std::string::npos)
		return "count does not match the list";
	return "";
}

} // namespace text_properties
