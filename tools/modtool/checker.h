// The checker of `modtool check`, shared by its files: one per concern
// (structure, module information, records, code sites, signature).  Each
// step adds one line per violation to `problems`.
#pragma once
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../modules/include/ostri/module_abi.h"
#include "check.h"
#include "elf_reader.h"

namespace modtool {

struct Checker {
	const CheckOptions &opt;
	std::vector<std::string> &problems;
	std::vector<uint8_t> bytes, body, der;
	ElfFile elf;

	void fail(const std::string &s) { problems.push_back(s); }
	int sec(const char *n) const { return elf.find_section(n); }
	// Indexes and offsets come from the file: these throw ostri::elf::Error
	// (naming the field) rather than reach outside it.
	const Elf64_Shdr &hdr(int64_t i) const { return elf.section(i).hdr; }
	const std::string &sname(int64_t i) const { return elf.section(i).name; }
	const uint8_t *at(int64_t s, uint64_t off, uint64_t len) const { return elf.bytes_at(s, off, len); }
	std::string string_at(int64_t s, int64_t off) const { return elf.string_in(s, uint64_t(off)); }
	// Runs `f`, naming `what` in a reader error it throws.
	template <class F>
	static auto about(const std::string &what, F f)
	{
		try {
			return f();
		} catch (const ostri::elf::Error &e) {
			throw ostri::elf::Error(what + ": " + e.what());
		}
	}
	// File bytes of a section; an SHT_NOBITS section has none (and is
	// refused where contents are required).
	std::vector<uint8_t> contents(int64_t i) const
	{
		return hdr(i).sh_type == SHT_NOBITS ? std::vector<uint8_t>() : elf.section_data(int(i));
	}

	struct Target {
		std::string symbol;
		int section = -1;
		int64_t offset = 0;
		uint32_t type = 0;
	};
	std::map<uint64_t, Target> relocs(int s) const
	{
		std::map<uint64_t, Target> out;
		int r = s < 0 ? -1 : elf.rela_for(s);
		if (r < 0) return out;
		for (auto &rel : elf.relocations(r)) {
			const ElfSymbol &sym = elf.symbol(ELF64_R_SYM(rel.r_info));
			Target t;
			t.type = ELF64_R_TYPE(rel.r_info);
			if (sym.sym.st_shndx == SHN_UNDEF) {
				t.symbol = sym.name;
			} else {
				t.symbol = sym.type() == STT_SECTION ? "" : sym.name;
				t.section = sym.sym.st_shndx;
				t.offset = int64_t(sym.sym.st_value + uint64_t(rel.r_addend)); // wraps, never overflows
			}
			out[rel.r_offset] = t;
		}
		return out;
	}

	static bool in_section(const ElfSymbol &s) { return s.sym.st_shndx != SHN_UNDEF && s.sym.st_shndx < SHN_LORESERVE; }
	bool is_text(int64_t s) const
	{
		return s > 0 && uint64_t(s) < elf.sections().size() && (hdr(s).sh_flags & SHF_EXECINSTR) &&
		       sname(s) != ".altinstr_replacement";
	}

	std::vector<std::string> modinfo;
	std::string module_name;
	std::map<std::string, uint32_t> known; // imports the host and the dependencies export

	// The file's parts: signed part and signature block (check.cpp).
	bool split();
	// ELF structure (check_structure.cpp).
	void header_and_order();
	void flags_and_alignment();
	void notes();
	void btf();
	// Module information and imports (check_modinfo.cpp).
	void modinfo_strings();
	void versions();
	// Export tables and the module record (check_records.cpp).
	void exports();
	void record_and_entries();
	// Code conventions and the tables of code sites (check_sites.cpp).
	void code_sites();
	void function_entries();
	struct Sites {
		std::set<std::pair<int, int64_t>> calls, rets, thunks, statics;
	};
	Sites relocated_sites();
	std::set<std::pair<int, int64_t>> listed_sites(const char *table, bool pairs);
	void site_tables();
	void lock_prefixes();
	void jump_entries();
	// The signature block (check_signature.cpp).
	void signature();
};

} // namespace modtool
