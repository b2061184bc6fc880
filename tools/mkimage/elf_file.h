// Minimal ELF reader for the builder's own checks of linked and relocatable
// boot-stage files (ELF32 for the real-mode part, ELF64 otherwise).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mkimage {

struct ElfSection {
	std::string name;
	uint32_t type = 0;
	uint64_t flags = 0, addr = 0, offset = 0, size = 0;
	uint32_t link = 0, info = 0;
	uint64_t entsize = 0;
};

struct ElfFile {
	std::string path;
	std::vector<uint8_t> data;
	bool is64 = true;
	uint16_t type = 0;
	std::vector<ElfSection> sections;
	std::map<std::string, uint64_t> symbols;  // defined symbols by name

	static ElfFile load(const std::string &path);
	uint64_t symbol(const std::string &name) const;  // throws when missing
	bool has_symbol(const std::string &name) const { return symbols.count(name) != 0; }
	const ElfSection *section(const std::string &name) const;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &data);

}  // namespace mkimage
