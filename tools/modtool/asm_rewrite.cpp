// Rewrites the compiler's assembly output of module code:
//  - names the 16-byte NOP pad before each function `__pfx_<name>`;
//  - records return-thunk jumps (.return_sites), direct calls (.call_sites)
//    and calls through indirect-call thunks (.retpoline_sites);
//  - gives file-local objects their source names instead of the C++
//    internal-linkage spelling (_ZL<len><name>).
// Inline assembly (#APP ... #NO_APP) is copied untouched: static calls and
// hand-written sites record themselves.
#include <regex>
#include <string>
#include <vector>

#include "modtool.h"

namespace modtool {

static std::string demangle_locals(const std::string &line)
{
	std::string out;
	size_t i = 0;
	while (i < line.size()) {
		size_t p = line.find("_ZL", i);
		if (p == std::string::npos) break;
		bool ident_start = p == 0 || !(isalnum((unsigned char)line[p - 1]) || line[p - 1] == '_' ||
					       line[p - 1] == '.');
		size_t q = p + 3;
		size_t n = 0;
		while (q < line.size() && isdigit((unsigned char)line[q])) n = n * 10 + (line[q++] - '0');
		size_t end = q + n;
		bool ok = ident_start && q > p + 3 && end <= line.size() &&
			  (end == line.size() || !(isalnum((unsigned char)line[end]) || line[end] == '_'));
		out.append(line, i, p - i);
		if (ok) {
			out.append(line, q, n);
			i = end;
		} else {
			out.append(line, p, 3);
			i = p + 3;
		}
	}
	out.append(line, i, std::string::npos);
	return out;
}

std::vector<std::string> rewrite_asm(const std::vector<std::string> &in)
{
	static const std::regex pfe_label(R"(^\.LPFE\d+:\s*$)");
	static const std::regex type_func(R"(^\s*\.type\s+([A-Za-z_.$][\w.$]*),\s*@function)");
	// optional local label, mnemonic, target
	static const std::regex branch(R"(^((?:\d+|\.L\w+):)?\s*(call|jmp|j[a-z]{1,3})\s+([A-Za-z_.$][\w.$]*)\s*$)");

	std::vector<std::string> out;
	bool in_app = false;
	int site = 0;
	for (size_t i = 0; i < in.size(); i++) {
		std::string line = demangle_locals(in[i]);
		if (line.rfind("#APP", 0) == 0) in_app = true;
		if (line.rfind("#NO_APP", 0) == 0) in_app = false;
		if (in_app) {
			out.push_back(line);
			continue;
		}
		if (std::regex_match(line, pfe_label)) {
			// Cold functions get no alignment from the compiler; the padding
			// and the function behind it always start on 16 bytes.
			out.push_back("\t.p2align 4");
			out.push_back(line);
			std::smatch m;
			for (size_t j = i + 1; j < in.size() && j < i + 24; j++) {
				std::string l = demangle_locals(in[j]);
				if (std::regex_search(l, m, type_func)) {
					std::string pfx = "__pfx_" + m[1].str();
					out.push_back("\t.type\t" + pfx + ", @function");
					out.push_back(pfx + ":");
					out.push_back("\t.size\t" + pfx + ", 16");
					break;
				}
			}
			continue;
		}
		std::smatch m;
		if (std::regex_match(line, m, branch)) {
			std::string mnem = m[2], target = m[3];
			const char *table = nullptr;
			if (target == "__x86_return_thunk" && mnem != "call")
				table = ".return_sites";
			else if (target.rfind("__x86_indirect_thunk_", 0) == 0)
				table = ".retpoline_sites";
			else if (mnem == "call" && target.rfind("__SCT__", 0) != 0 && target[0] != '.')
				table = ".call_sites";
			if (table) {
				std::string label = ".Lmodsite" + std::to_string(site++);
				out.push_back(label + ":");
				out.push_back(line);
				out.push_back(std::string("\t.pushsection ") + table + ",\"a\",@progbits");
				out.push_back("\t.balign 4");
				out.push_back("\t.long " + label + " - .");
				out.push_back("\t.popsection");
				continue;
			}
		}
		out.push_back(line);
	}
	return out;
}

} // namespace modtool
