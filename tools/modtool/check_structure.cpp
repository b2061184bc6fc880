// `modtool check`: the ELF structure of the container: header, section
// order, flags and alignment, relocations, notes and type information.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "checker.h"

namespace modtool {

// Compares the container's ELF layout with fixed expectations: which sections exist and where,
// their flags and alignment, and the form of their relocations, notes and type information. Each
// method reads the parsed `elf` and adds to `problems`, mostly going on after a violation. None
// relies on another having passed, so each makes the bounds tests it needs itself. The header
// tests measure against `body`, which has to hold the signed part before they run. A section index
// from the file that names no section makes hdr() or sname() throw instead of adding a line.
void Checker::header_and_order()
{
	const Elf64_Ehdr &e = elf.header();
	if (e.e_type != ET_REL || e.e_machine != EM_X86_64 || e.e_ident[EI_OSABI] != 0 || e.e_entry != 0 ||
	    e.e_phnum != 0 || e.e_version != EV_CURRENT)
		fail("ELF header is not that of an x86-64 relocatable object (OS ABI 0, entry 0, no program headers)");
	// The first test keeps the subtraction from wrapping. Headers take 64 bytes each, so 40
	// sections need exactly 2560 bytes from e_shoff to the end of `body`.
	if (e.e_shoff > body.size() || uint64_t(e.e_shnum) * 64 != body.size() - e.e_shoff)
		fail("section header table does not end the signed part");
	auto &s = elf.sections();
	// The null section, two notes and three tables make 6, so the fixed indexes below exist; with
	// exactly 6, size() - 3 is 3, the place right after the notes.
	if (s.size() < 6) return fail("too few sections");
	if (s[1].name != ".note.gnu.build-id" || s[2].name != ".note.Ostri")
		fail("the two notes are not the first sections");
	if (s[1].hdr.sh_offset != 0x40) fail("contents do not start at 0x40");
	if (s[s.size() - 3].name != ".symtab" || s[s.size() - 2].name != ".strtab" ||
	    s[s.size() - 1].name != ".shstrtab")
		fail(".symtab, .strtab and .shstrtab are not the last sections");
	// The sections a module may have, and their RELA companions.
	static const std::set<std::string> known = {
		".note.gnu.build-id", ".note.Ostri", ".text", ".init.text", ".exit.text", ".altinstr_replacement",
		"__ksymtab", "__kcrctab", "__ksymtab_strings", ".rodata", ".rodata.str1.1", ".rodata.str1.8", ".modinfo",
		"__param", "__versions", "__mcount_loc", "__patchable_function_entries", ".return_sites", ".call_sites",
		".retpoline_sites", ".smp_locks", ".static_call_sites", ".altinstructions", "__jump_table", "__dyndbg",
		".data", ".data..read_mostly", ".bss", ".init.data", ".exit.data", ".gnu.linkonce.this_module", ".comment",
		".note.GNU-stack", ".BTF", ".symtab", ".strtab", ".shstrtab"
	};
	for (size_t i = 1; i < s.size(); i++) {
		const std::string &n = s[i].name;
		// ".rela" has five characters, so ".rela.text" is accepted through ".text" and
		// ".rela__param" through "__param".
		if (!known.count(n) && !(n.rfind(".rela", 0) == 0 && known.count(n.substr(5))))
			fail("section " + std::to_string(i) + " (" + n + ") is not a section of the container");
		if (s[i].hdr.sh_addr) fail(s[i].name + ": non-zero address");
		// Alignments 0 and 1 both ask for nothing, and leaving them out also avoids a division by
		// zero.
		if (s[i].hdr.sh_addralign > 1 && s[i].hdr.sh_offset % s[i].hdr.sh_addralign)
			fail(s[i].name + ": data not aligned in the file");
		// An SHT_NOBITS section takes no room in the file, so its size says nothing about where
		// data ends.
		if (s[i].hdr.sh_type != SHT_NOBITS && s[i].hdr.sh_offset + s[i].hdr.sh_size > e.e_shoff)
			fail(s[i].name + ": data after the section header table");
	}
}

void Checker::flags_and_alignment()
{
	const uint64_t A = SHF_ALLOC, W = SHF_WRITE, X = SHF_EXECINSTR, MS = SHF_MERGE | SHF_STRINGS;
	struct Want {
		const char *name;
		uint64_t flags;
		uint64_t align;
	} table[] = {
		{ ".note.gnu.build-id", A, 4 },
		{ ".note.Ostri", A, 4 },
		{ ".text", A | X, 16 },
		{ ".init.text", A | X, 16 },
		{ ".exit.text", A | X, 16 },
		{ ".altinstr_replacement", A | X, 1 },
		{ "__ksymtab", A, 4 },
		{ "__kcrctab", A, 4 },
		{ "__ksymtab_strings", A | MS, 1 },
		{ ".rodata", A, 32 },
		{ ".rodata.str1.1", A | MS, 1 },
		{ ".rodata.str1.8", A | MS, 8 },
		{ ".modinfo", A, 1 },
		{ "__param", A, 8 },
		{ "__versions", A, 32 },
		{ "__mcount_loc", A, 1 },
		{ "__patchable_function_entries", A | W | SHF_LINK_ORDER, 8 },
		{ ".return_sites", A, 4 },
		{ ".call_sites", A, 4 },
		{ ".retpoline_sites", A, 4 },
		{ ".smp_locks", A, 4 },
		{ ".static_call_sites", A | W, 4 },
		{ ".altinstructions", A, 8 },
		{ "__jump_table", A | W, 8 },
		{ "__dyndbg", A | W, 8 },
		{ ".init.data", A | W, 8 },
		{ ".exit.data", A | W, 8 },
		{ ".gnu.linkonce.this_module", A | W, 64 },
		{ ".comment", MS, 1 },
		{ ".note.GNU-stack", 0, 1 },
		{ ".BTF", 0, 1 },
	};
	for (auto &w : table) {
		int i = sec(w.name);
		// Absence is no violation here; the list after this loop names the sections that must
		// exist.
		if (i < 0) continue;
		if (hdr(i).sh_type == SHT_NOBITS) fail(std::string(w.name) + ": has no file bytes (SHT_NOBITS)");
		if (hdr(i).sh_flags != w.flags) fail(std::string(w.name) + ": wrong flags");
		if (hdr(i).sh_addralign != w.align) fail(std::string(w.name) + ": wrong alignment");
	}
	for (const char *must : { ".gnu.linkonce.this_module", ".modinfo", "__versions", ".init.data", ".exit.data",
				  "__mcount_loc", "__patchable_function_entries", ".note.GNU-stack", ".comment" })
		if (sec(must) < 0) fail(std::string("missing section ") + must);
	int pfe = sec("__patchable_function_entries");
	// The range is tested before hdr() uses the link, so that a bad one is listed as a problem and
	// does not throw.
	if (pfe >= 0 && (hdr(pfe).sh_link == 0 || hdr(pfe).sh_link >= elf.sections().size() ||
			 !(hdr(int64_t(hdr(pfe).sh_link)).sh_flags & SHF_EXECINSTR)))
		fail("__patchable_function_entries is not linked to a code section");
	if (sec(".note.GNU-stack") >= 0 && hdr(sec(".note.GNU-stack")).sh_size) fail(".note.GNU-stack not empty");
	std::set<uint32_t> allowed = { R_X86_64_64, R_X86_64_PC32, R_X86_64_PLT32, R_X86_64_32S, R_X86_64_PC64 };
	for (size_t i = 0; i < elf.sections().size(); i++) {
		const ElfSection &s = elf.sections()[i];
		if (s.hdr.sh_type == SHT_REL) fail(s.name + ": REL relocations");
		if (s.hdr.sh_type != SHT_RELA) continue;
		// sh_info names the section being patched, and the companion's name must be ".rela"
		// followed by that section's name.
		if (s.hdr.sh_entsize != 24 || !(s.hdr.sh_flags & SHF_INFO_LINK) ||
		    int64_t(s.hdr.sh_link) != elf.symtab_index() || s.name != ".rela" + sname(int64_t(s.hdr.sh_info)))
			fail(s.name + ": not a RELA companion (24-byte entries, INFO link, symbol table)");
		int64_t target = int64_t(s.hdr.sh_info);
		for (auto &[off, t] : relocs(target)) {
			if (!allowed.count(t.type)) fail(sname(target) + ": relocation type " + std::to_string(t.type));
			// The two 64-bit types patch 8 bytes, the other allowed types 4.
			size_t w = t.type == R_X86_64_64 || t.type == R_X86_64_PC64 ? 8 : 4;
			// A RELA entry carries its addend itself, so the bytes it patches must hold nothing.
			// One line per field is enough, hence the break.
			if (hdr(target).sh_type != SHT_NOBITS && off + w <= hdr(target).sh_size)
				for (size_t b = 0; b < w; b++)
					if (at(target, off, w)[b]) {
						fail(sname(target) + ": relocated field not zero at +" + std::to_string(off));
						break;
					}
		}
	}
}

void Checker::notes()
{
	if (elf.sections().size() < 3) return;
	auto id = contents(1);
	uint32_t w[3] = {};
	// Three words come first: name size, description size and type. With "GNU" and its NUL the
	// note takes 12 + 4 + 20 = 36 bytes. The size is tested before memcmp, so a shorter section is
	// not read past its end.
	if (id.size() >= 12) std::memcpy(w, id.data(), 12);
	if (id.size() != 36 || w[0] != 4 || w[1] != 20 || w[2] != 3 || std::memcmp(id.data() + 12, "GNU", 4))
		fail(".note.gnu.build-id is not one GNU note of type 3 with 20 bytes");
	// The bytes post_assembly() in main.cpp generates, padding included; each note takes 12 + 8 +
	// 4 = 24.
	const uint8_t ostri[] = { 6, 0, 0, 0, 4, 0, 0, 0, 1, 1, 0, 0, 'O', 's', 't', 'r', 'i', 0, 0, 0, 0, 0, 0, 0,
				  6, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 'O', 's', 't', 'r', 'i', 0, 0, 0, 0, 0, 0, 0 };
	if (contents(2) != std::vector<uint8_t>(ostri, ostri + sizeof ostri))
		fail(".note.Ostri does not hold the two notes 0x101 (0) and 0x100 (\"\")");
	int c = sec(".comment");
	if (c >= 0) {
		auto d = contents(c);
		std::vector<std::string> ids;
		// Collects the non-empty strings. For NUL "abc" NUL "abc" NUL the first starts at 1, i
		// moves on by 3 to its NUL at 4, and the loop's i++ steps over that.
		for (size_t i = 0; i < d.size(); i++)
			if (d[i]) {
				auto end = std::find(d.begin() + long(i), d.end(), uint8_t(0));
				ids.emplace_back(d.begin() + long(i), end);
				i += ids.back().size();
			}
		// One copy comes from the module's own code, the other from the .ident line
		// post_assembly() writes.
		if (ids.size() != 2 || ids[0] != ids[1]) fail(".comment does not hold two copies of one string");
	}
}

void Checker::btf()
{
	int b = sec(".BTF");
	if (b < 0) return;
	auto d = contents(b);
	uint32_t h[5] = {};
	// The five words after the first four bytes: header length, type offset, type length, string
	// offset, string length.
	if (d.size() >= 24) std::memcpy(h, d.data() + 4, 20);
	// The strings must follow the types directly and end the section: with 100 bytes of types and
	// 50 of strings, h[3] is 100 and the size 174. 24ull makes the sum 64 bits wide, so that large
	// lengths cannot wrap to a matching size.
	if (d.size() < 24 || d[0] != 0x9f || d[1] != 0xeb || d[2] != 1 || d[3] != 0 || h[0] != 24 || h[1] != 0 ||
	    h[3] != h[2] || 24ull + h[2] + h[4] != d.size())
		fail(".BTF header is not that of split type information");
}

} // namespace modtool
