// Rewrites the compiler's assembly output of module code:
//  - names the 16-byte NOP pad before each function `__pfx_<name>`;
//  - records return-thunk jumps (.return_sites), direct calls (.call_sites)
//    and calls through indirect-call thunks (.retpoline_sites);
//  - gives file-local objects their source names instead of the C++
//    internal-linkage spelling (_ZL<len><name>).
// Inline assembly (#APP ... #NO_APP) is copied untouched: static calls and
// hand-written sites record themselves.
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
		// A length beyond the line cannot be a name; stop counting before it wraps.
		while (q < line.size() && isdigit((unsigned char)line[q])) {
			if (n <= line.size()) n = n * 10 + size_t(line[q] - '0');
			q++;
		}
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

// The lines are scanned by hand, in one pass each: a backtracking regular
// expression recurses per character and overflows the stack on a long name.
static bool is_blank(char c) { return isspace((unsigned char)c); }
static bool is_word(char c) { return isalnum((unsigned char)c) || c == '_'; }
static bool is_name_start(char c) { return isalpha((unsigned char)c) || c == '_' || c == '.' || c == '$'; }
static bool is_name(char c) { return is_word(c) || c == '.' || c == '$'; }

static size_t skip_blanks(const std::string &l, size_t i)
{
	while (i < l.size() && is_blank(l[i])) i++;
	return i;
}

// A symbol name at `i` ([A-Za-z_.$][A-Za-z0-9_.$]*); its end, or `i` if none.
static size_t name_end(const std::string &l, size_t i)
{
	if (i >= l.size() || !is_name_start(l[i])) return i;
	while (++i < l.size() && is_name(l[i])) {
	}
	return i;
}

// ".LPFE<digits>:" and nothing but blanks after it.
static bool is_pfe_label(const std::string &l)
{
	if (l.compare(0, 5, ".LPFE") != 0) return false;
	size_t i = 5;
	while (i < l.size() && isdigit((unsigned char)l[i])) i++;
	if (i == 5 || i >= l.size() || l[i] != ':') return false;
	return skip_blanks(l, i + 1) == l.size();
}

// "\t.type\t<name>, @function...": the function's name.
static bool type_function(const std::string &l, std::string &name)
{
	size_t i = skip_blanks(l, 0);
	if (l.compare(i, 5, ".type") != 0) return false;
	size_t j = skip_blanks(l, i + 5);
	if (j == i + 5) return false;
	size_t e = name_end(l, j);
	if (e == j || e >= l.size() || l[e] != ',') return false;
	size_t k = skip_blanks(l, e + 1);
	if (l.compare(k, 9, "@function") != 0) return false;
	name = l.substr(j, e - j);
	return true;
}

// "[label:] <call|jmp|jcc> <name>" with nothing else on the line; the label
// is a number or a .L name.
static bool branch(const std::string &l, std::string &mnem, std::string &target)
{
	size_t i = 0;
	if (i < l.size() && isdigit((unsigned char)l[i])) {
		while (i < l.size() && isdigit((unsigned char)l[i])) i++;
		if (i >= l.size() || l[i] != ':') return false;
		i++;
	} else if (l.compare(0, 2, ".L") == 0) {
		i = 2;
		while (i < l.size() && is_word(l[i])) i++;
		if (i == 2 || i >= l.size() || l[i] != ':') return false;
		i++;
	}
	i = skip_blanks(l, i);
	size_t m = i;
	while (m < l.size() && islower((unsigned char)l[m])) m++;
	std::string word = l.substr(i, m - i);
	if (word != "call" && !(word.size() >= 2 && word.size() <= 4 && word[0] == 'j')) return false;
	size_t t = skip_blanks(l, m);
	if (t == m) return false;
	size_t e = name_end(l, t);
	if (e == t || skip_blanks(l, e) != l.size()) return false;
	mnem = word;
	target = l.substr(t, e - t);
	return true;
}

std::vector<std::string> rewrite_asm(const std::vector<std::string> &in)
{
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
		if (is_pfe_label(line)) {
			// Cold functions get no alignment from the compiler; the padding
			// and the function behind it always start on 16 bytes.
			out.push_back("\t.p2align 4");
			out.push_back(line);
			std::string fn;
			for (size_t j = i + 1; j < in.size() && j < i + 24; j++) {
				if (type_function(demangle_locals(in[j]), fn)) {
					std::string pfx = "__pfx_" + fn;
					out.push_back("\t.type\t" + pfx + ", @function");
					out.push_back(pfx + ":");
					out.push_back("\t.size\t" + pfx + ", 16");
					break;
				}
			}
			continue;
		}
		std::string mnem, target;
		if (branch(line, mnem, target)) {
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
