// The module tools' view of an ELF64 relocatable object, on the host tools'
// shared reader.  parse() checks every table of the file (section headers,
// names, the symbol table, every RELA section's symbol indexes and patched
// fields); the accessors check their arguments and throw
// ostri::elf::Error, whose message names the field and its value.
#pragma once
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "elf64_reader.h"

namespace modtool {

struct ElfSection {
	std::string name;
	Elf64_Shdr hdr;
};

struct ElfSymbol {
	std::string name;
	Elf64_Sym sym;
	unsigned bind() const { return ELF64_ST_BIND(sym.st_info); }
	unsigned type() const { return ELF64_ST_TYPE(sym.st_info); }
};

class ElfFile {
public:
	// Returns false with `error` set when the data is not a sane ELF64 file.
	bool parse(const std::vector<uint8_t> &data, std::string &error)
	{
		sections_.clear();
		symbols_.clear();
		relas_.clear();
		symtab_index_ = -1;
		try {
			reader_.emplace(data);
			for (auto &s : reader_->sections()) sections_.push_back({ s.name, s.hdr });
			for (size_t i = 0; i < sections_.size(); i++) {
				if (sections_[i].hdr.sh_type != SHT_SYMTAB) continue;
				if (symtab_index_ >= 0)
					throw ostri::elf::Error("section " + std::to_string(i) + ": a second symbol table");
				symtab_index_ = int(i);
				for (auto &s : reader_->symbols(i)) symbols_.push_back({ s.name, s.sym });
			}
			for (size_t i = 0; i < sections_.size(); i++)
				if (sections_[i].hdr.sh_type == SHT_RELA) relas_[int(i)] = reader_->relocations(i);
		} catch (const ostri::elf::Error &e) {
			reader_.reset();
			error = e.what();
			return false;
		}
		bytes_ = data;
		return true;
	}

	const Elf64_Ehdr &header() const { return reader().header(); }
	const std::vector<ElfSection> &sections() const { return sections_; }
	const std::vector<ElfSymbol> &symbols() const { return symbols_; }
	const std::vector<uint8_t> &bytes() const { return bytes_; }
	int symtab_index() const { return symtab_index_; }

	// Checked access by index.
	const ElfSection &section(int64_t index) const
	{
		if (index < 0 || uint64_t(index) >= sections_.size())
			throw ostri::elf::Error("section index " + std::to_string(index) + " is out of range (" +
						std::to_string(sections_.size()) + " sections)");
		return sections_[size_t(index)];
	}
	const ElfSymbol &symbol(uint64_t index) const
	{
		if (index >= symbols_.size())
			throw ostri::elf::Error("symbol index " + std::to_string(index) + " is out of range (" +
						std::to_string(symbols_.size()) + " symbols)");
		return symbols_[index];
	}

	int find_section(const std::string &name) const { return int(reader_ ? reader_->find_section(name) : -1); }
	const ElfSymbol *find_symbol(const std::string &name) const
	{
		for (auto &s : symbols_)
			if (s.name == name) return &s;
		return nullptr;
	}
	// The section's contents; zeros for SHT_NOBITS.
	std::vector<uint8_t> section_data(int index) const
	{
		const Elf64_Shdr &h = section(index).hdr;
		if (h.sh_type == SHT_NOBITS) {
			if (h.sh_size > kMaxZeros)
				throw ostri::elf::Error(where(index) + ": sh_size " + ostri::elf::hex(h.sh_size) + " of an empty section is too large");
			return std::vector<uint8_t>(h.sh_size, 0);
		}
		auto d = reader().data(uint64_t(index));
		return std::vector<uint8_t>(d.begin(), d.end());
	}
	// `len` bytes at `off` of the section's file bytes.
	const uint8_t *bytes_at(int64_t index, uint64_t off, uint64_t len) const
	{
		section(index);
		return reader().data(uint64_t(index), off, len).data();
	}
	// The NUL-terminated string at `off` of any section with file bytes.
	std::string string_in(int64_t index, uint64_t off) const
	{
		section(index);
		auto d = reader().data(uint64_t(index));
		if (off >= d.size() || !std::memchr(d.data() + off, 0, d.size() - off))
			throw ostri::elf::Error(where(index) + ": no NUL-terminated string at offset " + ostri::elf::hex(off));
		return std::string(reinterpret_cast<const char *>(d.data() + off));
	}
	std::vector<Elf64_Rela> relocations(int rela_index) const
	{
		auto it = relas_.find(rela_index);
		if (it == relas_.end())
			throw ostri::elf::Error("section index " + std::to_string(rela_index) + " is not a RELA section");
		return it->second;
	}
	// The RELA section that applies to section `index`, or -1.
	int rela_for(int index) const
	{
		for (auto &[i, r] : relas_)
			if (int64_t(sections_[size_t(i)].hdr.sh_info) == index) return i;
		return -1;
	}

private:
	static constexpr uint64_t kMaxZeros = 1u << 24;
	const ostri::elf::Reader &reader() const
	{
		if (!reader_) throw ostri::elf::Error("no ELF file read");
		return *reader_;
	}
	std::string where(int64_t index) const
	{
		return "section " + std::to_string(index) + " (" + section(index).name + ")";
	}

	std::optional<ostri::elf::Reader> reader_;
	std::vector<uint8_t> bytes_;
	std::vector<ElfSection> sections_;
	std::vector<ElfSymbol> symbols_;
	std::map<int, std::vector<Elf64_Rela>> relas_;
	int symtab_index_ = -1;
};

} // namespace modtool
