// Editing the signed part of a module file in place, field by field, for
// tests that hand the host damaged containers.  Reads and writes go through
// memcpy and are bounds-checked against the buffer; a lookup that fails
// returns -1 or false and edits nothing.
#pragma once
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct elf_edit {
	std::vector<uint8_t> &b;

	template <typename T>
	bool get(uint64_t off, T &out) const
	{
		if (off > b.size() || sizeof(T) > b.size() - off) return false;
		memcpy(&out, b.data() + off, sizeof(T));
		return true;
	}
	template <typename T>
	bool put(uint64_t off, const T &v)
	{
		if (off > b.size() || sizeof(T) > b.size() - off) return false;
		memcpy(b.data() + off, &v, sizeof(T));
		return true;
	}

	Elf64_Ehdr ehdr() const
	{
		Elf64_Ehdr e{};
		get(0, e);
		return e;
	}
	int nsec() const { return ehdr().e_shnum; }
	uint64_t shdr_off(int i) const { return ehdr().e_shoff + uint64_t(i) * sizeof(Elf64_Shdr); }
	Elf64_Shdr shdr(int i) const
	{
		Elf64_Shdr s{};
		get(shdr_off(i), s);
		return s;
	}
	void set_shdr(int i, const Elf64_Shdr &s) { put(shdr_off(i), s); }

	std::string sec_name(int i) const
	{
		Elf64_Shdr names = shdr(ehdr().e_shstrndx);
		uint64_t at = names.sh_offset + shdr(i).sh_name;
		std::string out;
		while (at < b.size() && b[at]) out += char(b[at++]);
		return out;
	}
	int find(const std::string &name) const
	{
		for (int i = 0; i < nsec(); i++)
			if (sec_name(i) == name) return i;
		return -1;
	}
	int symtab() const
	{
		for (int i = 0; i < nsec(); i++)
			if (shdr(i).sh_type == SHT_SYMTAB) return i;
		return -1;
	}
	// The RELA section applying to section `target`, or -1.
	int rela_for(int target) const
	{
		for (int i = 0; i < nsec(); i++)
			if (shdr(i).sh_type == SHT_RELA && int(shdr(i).sh_info) == target) return i;
		return -1;
	}

	size_t nsyms() const { return symtab() < 0 ? 0 : shdr(symtab()).sh_size / sizeof(Elf64_Sym); }
	uint64_t sym_off(size_t k) const { return shdr(symtab()).sh_offset + k * sizeof(Elf64_Sym); }
	Elf64_Sym sym(size_t k) const
	{
		Elf64_Sym s{};
		get(sym_off(k), s);
		return s;
	}
	void set_sym(size_t k, const Elf64_Sym &s) { put(sym_off(k), s); }
	std::string sym_name(size_t k) const
	{
		Elf64_Shdr strs = shdr(int(shdr(symtab()).sh_link));
		uint64_t at = strs.sh_offset + sym(k).st_name;
		std::string out;
		while (at < b.size() && b[at]) out += char(b[at++]);
		return out;
	}
	long find_sym(const std::string &name) const
	{
		for (size_t k = 0; k < nsyms(); k++)
			if (sym_name(k) == name) return long(k);
		return -1;
	}

	size_t nrelas(int rs) const { return shdr(rs).sh_size / sizeof(Elf64_Rela); }
	uint64_t rela_off(int rs, size_t k) const { return shdr(rs).sh_offset + k * sizeof(Elf64_Rela); }
	Elf64_Rela rela(int rs, size_t k) const
	{
		Elf64_Rela r{};
		get(rela_off(rs, k), r);
		return r;
	}
	void set_rela(int rs, size_t k, const Elf64_Rela &r) { put(rela_off(rs, k), r); }
	// Index of the relocation of section `target` at offset `at`, or -1.
	long rela_at(int target, uint64_t at) const
	{
		int rs = rela_for(target);
		if (rs < 0) return -1;
		for (size_t k = 0; k < nrelas(rs); k++)
			if (rela(rs, k).r_offset == at) return long(k);
		return -1;
	}

	// Moves the contents of section `i` to the end of the buffer, `skew`
	// bytes past a 16-byte boundary.
	void move_to_end(int i, unsigned skew)
	{
		Elf64_Shdr s = shdr(i);
		std::vector<uint8_t> c(b.begin() + long(s.sh_offset), b.begin() + long(s.sh_offset + s.sh_size));
		while (b.size() % 16 != skew) b.push_back(0);
		s.sh_offset = b.size();
		b.insert(b.end(), c.begin(), c.end());
		set_shdr(i, s);
	}
	// Moves the section header table to the end, `skew` bytes off alignment.
	void move_headers_to_end(unsigned skew)
	{
		Elf64_Ehdr e = ehdr();
		std::vector<uint8_t> c(b.begin() + long(e.e_shoff), b.begin() + long(e.e_shoff + e.e_shnum * sizeof(Elf64_Shdr)));
		while (b.size() % 16 != skew) b.push_back(0);
		e.e_shoff = b.size();
		b.insert(b.end(), c.begin(), c.end());
		put(0, e);
	}
};
