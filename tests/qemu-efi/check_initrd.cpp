// Checks a UEFI scenario's report against the initrd files it was given:
// size and FNV-1a hash of their concatenation in the ramdisk fields, and the
// initrd table naming the same bytes.  "--none": no ramdisk, no table.
//   check_initrd <log> [--below <hex>] (--none | <file>...)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "console_text.h"

int main(int argc, char **argv)
{
	if (argc < 3) {
		std::cerr << "usage: check_initrd <log> [--below <hex>] (--none | <file>...)\n";
		return 2;
	}
	bool none = false;
	// Without --below the limit is the highest 64-bit value, so the placement test further down
	// can fail just on a zero address.
	unsigned long long below = ~0ull;
	std::vector<std::string> files;
	for (int i = 2; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--none")
			none = true;
		else if (a == "--below" && i + 1 < argc)
			below = strtoull(argv[++i], nullptr, 16);
		else
			files.push_back(a);
	}

	std::ifstream log(argv[1], std::ios::binary);
	std::map<std::string, std::string> keys;
	std::string table;
	for (std::string line; std::getline(log, line);) {
		line = clean(line);
		// The tag may stand anywhere in the line, so text printed before it does not hide a report
		// line.
		size_t p = line.find("tk: ");
		if (p == std::string::npos)
			continue;
		std::istringstream in(line.substr(p + 4));
		std::string k, rest;
		in >> k;
		std::getline(in, rest);
		// One blank separates key and value; it is dropped so that values can be compared as whole
		// strings.
		if (!rest.empty() && rest[0] == ' ')
			rest.erase(0, 1);
		if (k == "efi_table" && rest.rfind("5568e427-68fc-4f3d-ac74-ca555231cc68 ", 0) == 0)
			table = rest;
		// emplace keeps the first value of a repeated key, while table above takes the last
		// matching row.
		keys.emplace(k, rest);
	}
	if (!keys.count("result")) {
		std::cerr << "no report in " << argv[1] << "\n";
		return 1;
	}
	// A report without the ramdisk fields proves nothing either way.
	unsigned long long image = 0, size = 0;
	for (auto [k, v] : { std::pair{ "ramdisk_image", &image }, std::pair{ "ramdisk_size", &size } }) {
		// A missing key yields an empty string here, which the prefix test below refuses; "0x"
		// alone fails on its length, "0x0" passes.
		const std::string &text = keys[k];
		char *end = nullptr;
		*v = strtoull(text.c_str(), &end, 16);
		if (text.rfind("0x", 0) != 0 || text.size() < 3 || *end) {
			std::cerr << "no well-formed " << k << " in the report: '" << text << "'\n";
			return 1;
		}
	}
	int bad = 0;
	if (none) {
		if (image || size || keys.count("ramdisk_fnv") || !table.empty()) {
			std::cerr << "unexpected initrd: image 0x" << std::hex << image << " size 0x" << size
				  << " table '" << table << "'\n";
			bad++;
		}
		return bad;
	}

	// Neither h nor n is reset between files, so both describe the concatenation in argument
	// order.
	unsigned long long h = 0xcbf29ce484222325ull, n = 0;
	for (auto &f : files) {
		std::ifstream in(f, std::ios::binary);
		if (!in) {
			std::cerr << "cannot read " << f << "\n";
			return 2;
		}
		for (int c; (c = in.get()) != EOF; n++)
			h = (h ^ (unsigned char)c) * 0x100000001b3ull;
	}
	char want[40];
	// The hash is compared as text, so this format has to match the report's: lower case, no
	// leading zeros.
	snprintf(want, sizeof want, "0x%llx", h);
	if (size != n) {
		std::cerr << "ramdisk_size 0x" << std::hex << size << ", files hold 0x" << n << "\n";
		bad++;
	}
	if (keys["ramdisk_fnv"] != want) {
		std::cerr << "ramdisk_fnv " << keys["ramdisk_fnv"] << ", files hash to " << want << "\n";
		bad++;
	}
	// The last byte is compared, not the end: 0x1000 bytes at 0x1000 end in 0x1fff and pass with a
	// limit of 0x1fff.
	if (!image || image + size - 1 > below) {
		std::cerr << "ramdisk at 0x" << std::hex << image << " not below 0x" << below << "\n";
		bad++;
	}
	std::istringstream t(table);
	std::string guid, addr, low, base, tsize;
	// An empty table leaves these strings empty; they read as 0 and so do not match a real
	// ramdisk.
	t >> guid >> addr >> low >> base >> tsize;
	if (strtoull(base.c_str(), nullptr, 16) != image || strtoull(tsize.c_str(), nullptr, 16) != size) {
		std::cerr << "initrd table '" << table << "' does not name the ramdisk\n";
		bad++;
	}
	return bad ? 1 : 0;
}
