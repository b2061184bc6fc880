// Test option ROM for the PCI scenarios, and the check of what the test
// kernel reported about it.
//   pci_rom_tool make FILE
//       a 4 KiB legacy image (55 AA, PCIR, last-image flag, checksum 0)
//       with a byte pattern, so the copy can be told from other ROMs;
//   pci_rom_tool check LOG FILE LOCATION [--absent LOCATION]...
//       a pci_rom line for LOCATION (seg:bus:dev.fn) whose pcilen is the
//       file's size and whose FNV-1a hash is the file's; none for each
//       --absent location.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
	if (argc >= 3 && !strcmp(argv[1], "make")) {
		std::vector<unsigned char> rom(4096);
		for (size_t i = 0; i < rom.size(); i++)
			rom[i] = (unsigned char)(i * 13 + 5);
		rom[0] = 0x55;
		rom[1] = 0xaa;
		rom[2] = 8; // 8 x 512 bytes
		rom[0x18] = 0x40;
		rom[0x19] = 0;
		unsigned char pcir[24] = { 'P', 'C', 'I', 'R', 0xf4, 0x1a, 0x05, 0x10, 0, 0, 24, 0,
					   0, 0, 0, 0, 8, 0, 0, 0, 0 /* x86 */, 0x80 /* last */, 0, 0 };
		memcpy(&rom[0x40], pcir, sizeof(pcir));
		unsigned sum = 0;
		for (size_t i = 0; i + 1 < rom.size(); i++)
			sum += rom[i];
		rom.back() = (unsigned char)(0x100 - (sum & 0xff));
		std::ofstream(argv[2], std::ios::binary).write((const char *)rom.data(), rom.size());
		return 0;
	}
	if (argc < 5 || strcmp(argv[1], "check"))
		return 2;

	std::ifstream f(argv[3], std::ios::binary);
	std::vector<unsigned char> rom((std::istreambuf_iterator<char>(f)), {});
	unsigned long long h = 0xcbf29ce484222325ull;
	for (unsigned char c : rom)
		h = (h ^ c) * 0x100000001b3ull;
	char want[128];
	snprintf(want, sizeof want, "pcilen=0x%zx location=%s fnv=0x%llx", rom.size(), argv[4], h);

	std::ifstream log(argv[2], std::ios::binary);
	std::string line;
	std::vector<std::string> roms;
	while (std::getline(log, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.find("tk: pci_rom ") != std::string::npos)
			roms.push_back(line);
	}

	int failures = 0;
	bool found = false;
	for (auto &l : roms)
		found = found || l.find(want) != std::string::npos;
	if (!found) {
		fprintf(stderr, "FAIL: no pci_rom line with \"%s\" (%zu ROM records)\n", want, roms.size());
		failures++;
	}
	for (int i = 5; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--absent"))
			return 2;
		std::string loc = std::string("location=") + argv[i + 1] + " ";
		for (auto &l : roms)
			if ((l + " ").find(loc) != std::string::npos) {
				fprintf(stderr, "FAIL: a ROM record for %s: %s\n", argv[i + 1], l.c_str());
				failures++;
			}
	}
	return failures ? 1 : 0;
}
