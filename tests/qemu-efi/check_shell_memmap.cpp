// Checks a UEFI shell run that lists the memory map ("memmap -sfo") before
// and after starts of the image that fail: the free pages and the pages of
// the loader types must be the same in the first and the last listing, and
// between the two the image must have failed at least once.
//   check_shell_memmap <log> <failure message>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "console_text.h"

// Fields of a line "MemoryMap,"<type>","<start>","<end>","<pages>","<attr>"".
static bool parse_region(const std::string &l, std::string *type, unsigned long long *pages)
{
	std::vector<std::string> f;
	size_t i = l.find(',');
	while (i != std::string::npos) {
		size_t a = l.find('"', i), b = a == std::string::npos ? a : l.find('"', a + 1);
		if (b == std::string::npos)
			break;
		f.push_back(l.substr(a + 1, b - a - 1));
		i = l.find(',', b);
	}
	if (f.size() < 4 || f[3].empty() || f[3].size() > 16)
		return false;
	char *end = nullptr;
	*pages = strtoull(f[3].c_str(), &end, 16);
	if (*end)
		return false;
	*type = f[0];
	return true;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::cerr << "usage: check_shell_memmap <log> <failure message>\n";
		return 2;
	}
	std::ifstream in(argv[1]);
	if (!in) {
		std::cerr << "check_shell_memmap: cannot read " << argv[1] << "\n";
		return 1;
	}
	const std::string failure = argv[2];

	std::vector<std::map<std::string, unsigned long long>> listings;
	std::vector<int> failures_before; // failed starts seen before each listing
	int failures = 0;
	bool in_listing = false;
	std::string line;
	while (std::getline(in, line)) {
		line = clean(line);
		if (line.find(failure) != std::string::npos)
			failures++;
		if (line.rfind("ShellCommand,\"memmap\"", 0) == 0) {
			listings.emplace_back();
			failures_before.push_back(failures);
			in_listing = true;
			continue;
		}
		if (!in_listing)
			continue;
		if (line.rfind("MemoryMapSummary,", 0) == 0) {
			in_listing = false;
			continue;
		}
		std::string type;
		unsigned long long pages;
		if (line.rfind("MemoryMap,", 0) == 0) {
			if (!parse_region(line, &type, &pages)) {
				std::cerr << "check_shell_memmap: unreadable region line: " << line << "\n";
				return 1;
			}
			listings.back()[type] += pages;
		}
	}

	if (listings.size() < 2) {
		std::cerr << "check_shell_memmap: " << listings.size() << " memory map listing(s) in the log, need 2\n";
		return 1;
	}
	const auto &before = listings.front(), &after = listings.back();
	int failed_between = failures_before.back() - failures_before.front();
	if (failed_between < 1) {
		std::cerr << "check_shell_memmap: no failed start (\"" << failure << "\") between the listings\n";
		return 1;
	}
	if (!before.count("Available")) {
		std::cerr << "check_shell_memmap: the first listing has no free memory\n";
		return 1;
	}

	bool ok = true;
	for (const char *type : { "Available", "LoaderCode", "LoaderData" }) {
		unsigned long long b = before.count(type) ? before.at(type) : 0;
		unsigned long long a = after.count(type) ? after.at(type) : 0;
		printf("%s pages: 0x%llx before, 0x%llx after %d failed starts\n", type, b, a, failed_between);
		if (a != b)
			ok = false;
	}
	if (!ok) {
		std::cerr << "check_shell_memmap: failed starts left memory allocated\n";
		return 1;
	}
	printf("check_shell_memmap: PASS\n");
	return 0;
}
