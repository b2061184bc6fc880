// What the image build leaves for tests and the benchmark to read: mkimage's
// key/value layout file, and the loadable segments of the kernel proper's
// ELF held in memory.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// "key value ..." per line; keys whose first value is a number (0x… or
// decimal) are kept, the others (paths) are not.  A missing file reads as
// an empty map: callers name the keys they need.
inline std::map<std::string, uint64_t> read_image_layout(const std::string &path)
{
	std::map<std::string, uint64_t> m;
	std::ifstream f(path);
	for (std::string line; std::getline(f, line);) {
		std::istringstream in(line);
		std::string k, v;
		if (!(in >> k >> v) || !isdigit((unsigned char)v[0]))
			continue;
		m[k] = std::stoull(v, nullptr, v.rfind("0x", 0) == 0 ? 16 : 10);
	}
	return m;
}

struct load_segment {
	uint64_t offset, paddr, filesz, memsz;
};

// The PT_LOAD entries of a little-endian ELF64 file; program headers that
// would lie past the end of the file are left out.
inline std::vector<load_segment> load_segments(const std::vector<uint8_t> &elf)
{
	std::vector<load_segment> v;
	if (elf.size() < 64)
		return v;
	uint64_t phoff;
	uint16_t phnum;
	memcpy(&phoff, &elf[0x20], 8);
	memcpy(&phnum, &elf[0x38], 2);
	for (uint64_t i = 0; i < phnum && phoff <= elf.size() && (i + 1) * 56 <= elf.size() - phoff; i++) {
		const uint8_t *ph = &elf[phoff + i * 56];
		uint32_t type;
		load_segment s;
		memcpy(&type, ph, 4);
		memcpy(&s.offset, ph + 8, 8);
		memcpy(&s.paddr, ph + 0x18, 8);
		memcpy(&s.filesz, ph + 0x20, 8);
		memcpy(&s.memsz, ph + 0x28, 8);
		if (type == 1)
			v.push_back(s);
	}
	return v;
}
