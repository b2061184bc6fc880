// `modtool asm` and `modtool hosttab` against systematically mutated copies
// of the build's own inputs (the modules' compiler assembly, the export
// lists): per line, names made 50,000 characters long, digit runs beyond
// any integer, odd characters inserted, lines cut, dropped, doubled or
// padded.  Built with the sanitizers; every result must keep the text
// properties.  The counts are printed at the end.
//
//   text_sweep [--seconds S] [--asm FILE...] [--list FILE...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "text_properties.h"

namespace {

using mutation = std::function<std::vector<std::string>(const std::string &)>;

bool is_name_char(char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '.' || c == '$'; }

// `line` with the runs of characters matching `in_run` replaced by `with(run)`.
std::string replace_runs(const std::string &line, bool (*in_run)(char), const std::function<std::string(const std::string &)> &with)
{
	std::string out;
	for (size_t i = 0; i < line.size();) {
		if (!in_run(line[i])) {
			out.push_back(line[i++]);
			continue;
		}
		size_t e = i;
		while (e < line.size() && in_run(line[e])) e++;
		out += with(line.substr(i, e - i));
		i = e;
	}
	return out;
}

const std::vector<std::pair<const char *, mutation>> &mutations()
{
	static const std::string huge_name(50000, 'n'), huge_number(25, '9');
	static const std::vector<std::pair<const char *, mutation>> m = {
		{ "names of 50,000 characters",
		  [](const std::string &l) {
			  return std::vector<std::string>{ replace_runs(l, is_name_char, [](const std::string &) { return huge_name; }) };
		  } },
		{ "digit runs beyond any integer",
		  [](const std::string &l) {
			  return std::vector<std::string>{ replace_runs(
				  l, [](char c) { return bool(std::isdigit((unsigned char)c)); },
				  [](const std::string &) { return huge_number; }) };
		  } },
		{ "local-name prefix with an overlong length",
		  [](const std::string &l) {
			  return std::vector<std::string>{ replace_runs(l, is_name_char,
									[](const std::string &r) { return "_ZL" + huge_number + r; }) };
		  } },
		{ "odd character inserted",
		  [](const std::string &l) {
			  std::vector<std::string> out;
			  for (char c : std::string("\"\\\r\t:#$.@, \0\xff", 13))
				  for (size_t at : { size_t(0), l.size() / 2, l.size() })
					  out.push_back(l.substr(0, at) + c + l.substr(at));
			  return out;
		  } },
		{ "line cut",
		  [](const std::string &l) {
			  std::vector<std::string> out;
			  for (size_t at = 0; at < l.size(); at += 1 + l.size() / 8) out.push_back(l.substr(0, at));
			  return out;
		  } },
		{ "line padded with 100,000 blanks",
		  [](const std::string &l) { return std::vector<std::string>{ std::string(100000, ' ') + l, l + std::string(100000, '\t') }; } },
		{ "first word made no identifier",
		  [](const std::string &l) {
			  std::vector<std::string> out;
			  size_t p = l.find_first_not_of(" \t");
			  if (p == std::string::npos) return out;
			  for (const char *w : { "1x", "a-b", "a\"b", "a\\b", "\xc3\xa9t\xc3\xa9" }) out.push_back(l.substr(0, p) + w + l.substr(p));
			  return out;
		  } },
	};
	return m;
}

std::vector<std::string> read_lines(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return text_properties::split_lines(text);
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> asm_files, lists;
	std::vector<std::string> *into = nullptr;
	unsigned seconds = 60;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--seconds" && i + 1 < argc) seconds = unsigned(std::strtoul(argv[++i], nullptr, 10));
		else if (a == "--asm") into = &asm_files;
		else if (a == "--list") into = &lists;
		else if (into) into->push_back(a);
		else {
			std::fprintf(stderr, "usage: text_sweep [--seconds S] [--asm FILE...] [--list FILE...]\n");
			return 2;
		}
	}
	if (asm_files.empty() || lists.empty()) {
		std::fprintf(stderr, "text_sweep: needs assembly files and export lists\n");
		return 2;
	}
	auto start = std::chrono::steady_clock::now();
	std::map<std::string, unsigned long> ran;
	unsigned long broken = 0, refused = 0;
	bool out_of_time = false;
	auto sweep = [&](const std::string &path, bool is_asm) {
		std::vector<std::string> lines = read_lines(path);
		if (lines.empty()) {
			std::fprintf(stderr, "text_sweep: %s is empty or unreadable\n", path.c_str());
			broken++;
			return;
		}
		for (size_t i = 0; i < lines.size() && !out_of_time; i++) {
			if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) out_of_time = true;
			// The rewrite looks 24 lines ahead: a window around the line is the
			// whole of its context.  A list is taken whole.
			size_t from = is_asm && i > 24 ? i - 24 : 0, to = is_asm ? std::min(lines.size(), i + 25) : lines.size();
			for (auto &[kind, mutate] : mutations()) {
				std::vector<std::vector<std::string>> variants;
				for (auto &l : mutate(lines[i])) variants.push_back({ l });
				if (std::string(kind) == "line cut") variants.push_back({}), variants.push_back({ lines[i], lines[i] });
				for (auto &v : variants) {
					std::vector<std::string> text(lines.begin() + long(from), lines.begin() + long(i));
					text.insert(text.end(), v.begin(), v.end());
					text.insert(text.end(), lines.begin() + long(i) + 1, lines.begin() + long(to));
					std::string why;
					if (is_asm) {
						why = text_properties::asm_rewrite(text);
					} else {
						std::string joined;
						for (auto &l : text) joined += l + "\n";
						std::istringstream in(joined);
						std::string cpp, error;
						if (!modtool::host_table(in, "list", cpp, error)) refused++;
						why = text_properties::host_table(joined);
					}
					ran[std::string(is_asm ? "asm: " : "hosttab: ") + kind]++;
					if (!why.empty()) {
						broken++;
						std::fprintf(stderr, "text_sweep: %s line %zu, %s: %s\n", path.c_str(), i + 1, kind, why.c_str());
					}
				}
			}
		}
	};
	// The lists are short: they go first, so that a time limit cuts the assembly.
	for (auto &f : lists) sweep(f, false);
	for (auto &f : asm_files) sweep(f, true);
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	unsigned long total = 0;
	for (auto &[k, n] : ran) total += n;
	std::printf("text_sweep: %lu mutants of %zu assembly files and %zu lists in %.1f s%s: %lu broke the promise, "
		    "%lu lists refused\n",
		    total, asm_files.size(), lists.size(), secs, out_of_time ? " (time limit reached)" : "", broken, refused);
	for (auto &[k, n] : ran) std::printf("  %8lu  %s\n", n, k.c_str());
	if (total == 0) {
		std::fprintf(stderr, "text_sweep: no mutant ran\n");
		return 1;
	}
	return broken ? 1 : 0;
}
