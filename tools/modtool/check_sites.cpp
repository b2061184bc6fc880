// `modtool check`: the code-generation conventions (padding symbols and
// entry calls) and the tables of code sites the host patches.
#include <cstring>
#include <set>
#include <string>

#include "checker.h"

namespace modtool {

// Compares the code bytes with the tables that name places in them: function padding and entry
// calls, then calls, return jumps, lock prefixes and patchable NOPs. The steps work from relocs(),
// which gives, by offset, what a section's relocations point to, so a site is known by the
// (section, offset) pair its entry resolves to. relocated_sites() derives from the code's
// relocations what must be listed, and site_tables() compares that with listed_sites(). The steps
// share only the parsed file and `problems`. A violation does not stop the next step, but an
// offset outside the file makes at() throw.
void Checker::code_sites()
{
	function_entries();
	site_tables();
	lock_prefixes();
	jump_entries();
}

// Every function but the exit function: 16 NOPs under a __pfx_ symbol,
// listed in __patchable_function_entries, then a listed call of __fentry__.
void Checker::function_entries()
{
	// These two names are passed over; another function symbol at the same address stays in the
	// list and is checked in their place.
	std::vector<const ElfSymbol *> fns;
	for (auto &s : elf.symbols())
		if (s.type() == STT_FUNC && s.name.rfind("__pfx_", 0) != 0 && s.name != "init_module" &&
		    s.name != "cleanup_module")
			fns.push_back(&s);
	// Both tables become sets of resolved places, so each function needs one lookup and the sizes
	// can be compared at the end.
	std::set<std::pair<int, int64_t>> mcount, pfe;
	for (auto &[off, t] : relocs(sec("__mcount_loc"))) mcount.insert({ t.section, t.offset });
	for (auto &[off, t] : relocs(sec("__patchable_function_entries"))) pfe.insert({ t.section, t.offset });
	const ElfSymbol *exitfn = elf.find_symbol("cleanup_module");
	size_t expected_mcount = 0;
	for (const ElfSymbol *f : fns) {
		const ElfSymbol *p = elf.find_symbol("__pfx_" + f->name);
		// The padding has to end where the function starts: a function at 0x40 needs its __pfx_
		// symbol at 0x30 in the same section. Undefined and reserved section indexes are refused
		// here, before at() uses them.
		if (!in_section(*f) || !p || p->type() != STT_FUNC || p->sym.st_size != 16 ||
		    p->sym.st_shndx != f->sym.st_shndx || p->sym.st_value + 16 != f->sym.st_value) {
			fail("no 16-byte __pfx_ symbol before " + f->name);
			continue;
		}
		const uint8_t *pad = about("symbol __pfx_" + f->name + ": st_value " + ostri::elf::hex(p->sym.st_value),
					   [&] { return at(f->sym.st_shndx, p->sym.st_value, 16); });
		for (int k = 0; k < 16; k++)
			if (pad[k] != 0x90) {
				fail("padding before " + f->name + " is not 16 NOPs");
				break;
			}
		if (!pfe.count({ f->sym.st_shndx, int64_t(p->sym.st_value) }))
			fail("__patchable_function_entries lacks the padding of " + f->name);
		// Recognised by address, since `fns` holds no symbol named cleanup_module.
		bool is_exit = exitfn && exitfn->sym.st_shndx == f->sym.st_shndx && exitfn->sym.st_value == f->sym.st_value;
		bool listed = mcount.count({ f->sym.st_shndx, int64_t(f->sym.st_value) });
		auto r = relocs(f->sym.st_shndx);
		// 0xE8 is a call with a 4-byte displacement, so its relocation lies one byte past the
		// function's start. Without one, the map's [] adds an empty Target whose symbol does not
		// match.
		bool entry_call = about("symbol " + f->name + ": st_value " + ostri::elf::hex(f->sym.st_value),
					[&] { return at(f->sym.st_shndx, f->sym.st_value, 1); })[0] == 0xE8 &&
				  r[f->sym.st_value + 1].symbol == "__fentry__";
		if (is_exit && (listed || entry_call)) fail("the exit function has an entry call");
		if (!is_exit && (!listed || !entry_call)) fail(f->name + " does not begin with a listed call of __fentry__");
		if (!is_exit) expected_mcount++;
	}
	// The lookups above notice missing entries; comparing the sizes notices surplus ones.
	if (pfe.size() != fns.size()) fail("__patchable_function_entries has entries that are no function's padding");
	if (mcount.size() != expected_mcount) fail("__mcount_loc has entries that are no function's entry call");
}

// The direct calls, return jumps, thunk calls and static calls the code's
// relocations show.
Checker::Sites Checker::relocated_sites()
{
	Sites want;
	for (size_t s = 1; s < elf.sections().size(); s++) {
		if (!is_text(int(s))) continue;
		for (auto &[off, t] : relocs(int(s))) {
			if (t.type != R_X86_64_PLT32 && t.type != R_X86_64_PC32) continue;
			// Keeps off - 1 from wrapping below.
			if (off < 1) continue;
			// The relocation patches the displacement, so the opcode is the byte before it and
			// that byte is the site: a field at 0x11 gives the site 0x10.
			uint8_t op = at(int64_t(s), off - 1, 1)[0];
			std::pair<int, int64_t> site{ int(s), int64_t(off) - 1 };
			if (t.symbol == "__x86_return_thunk") {
				if (op == 0xE9) want.rets.insert(site);
				else fail("return thunk reached other than by jmp");
			} else if (t.symbol.rfind("__x86_indirect_thunk_", 0) == 0 && (op == 0xE8 || op == 0xE9)) {
				want.thunks.insert(site);
			} else if (op == 0xE8 && t.symbol.rfind("__SCT__", 0) == 0) {
				// Tested before the plain calls, because a PLT32 call of a __SCT__ symbol would
				// match those too and then be demanded of .call_sites.
				want.statics.insert(site);
			} else if (op == 0xE8 && t.type == R_X86_64_PLT32) {
				want.calls.insert(site);
			}
		}
	}
	return want;
}

// The code sites a table lists; `pairs`: records of two entries, the
// second (a key) skipped.
std::set<std::pair<int, int64_t>> Checker::listed_sites(const char *table, bool pairs)
{
	std::set<std::pair<int, int64_t>> out;
	int s = sec(table);
	if (s < 0) return out;
	for (auto &[off, t] : relocs(s)) {
		// A record takes 8 bytes, the site at 0 and the key at 4, so the relocations at 4, 12, 20
		// and so on are skipped.
		if (pairs && off % 8 == 4) continue;
		out.insert({ t.section, t.offset });
	}
	return out;
}

void Checker::site_tables()
{
	Sites want = relocated_sites();
	// Calls within a section carry no relocation, so only relocated calls
	// can be required; every listed entry must still be a direct call.
	auto calls = listed_sites(".call_sites", false);
	for (auto &c : want.calls)
		if (!calls.count(c)) fail(".call_sites lacks a direct call at " + sname(c.first) + "+" + std::to_string(c.second));
	for (auto &c : calls)
		if (!is_text(c.first) || about(".call_sites entry", [&] { return at(c.first, uint64_t(c.second), 1); })[0] != 0xE8)
			fail(".call_sites entry does not name a direct call");
	// Set equality covers both directions. A table that is absent counts as empty and passes when
	// the code has no such site.
	if (listed_sites(".return_sites", false) != want.rets) fail(".return_sites does not list exactly the return jumps");
	if (listed_sites(".retpoline_sites", false) != want.thunks)
		fail(".retpoline_sites does not list exactly the thunk calls");
	if (listed_sites(".static_call_sites", true) != want.statics)
		fail(".static_call_sites does not list exactly the static calls");
	int sc = sec(".static_call_sites");
	if (sc >= 0)
		for (auto &[off, t] : relocs(sc))
			if (off % 8 == 4 && t.symbol.rfind("__SCT__", 0) != 0) fail(".static_call_sites: key is not a trampoline");
}

void Checker::lock_prefixes()
{
	// Without a .smp_locks section relocs() gets -1 and returns nothing. The || keeps at() from
	// reading a section that is not code.
	for (auto &entry : relocs(sec(".smp_locks"))) {
		const Target &t = entry.second;
		if (!is_text(t.section) || about(".smp_locks entry +" + std::to_string(entry.first),
						 [&] { return at(t.section, uint64_t(t.offset), 1); })[0] != 0xF0)
			fail(".smp_locks entry does not name a lock prefix");
	}
}

void Checker::jump_entries()
{
	int jt = sec("__jump_table");
	if (jt >= 0) {
		auto rel = relocs(jt);
		const uint8_t nop5[5] = { 0x0F, 0x1F, 0x44, 0x00, 0x00 };
		// Goes by record and not by relocation, so that a record without one is noticed: [] then
		// yields section -1, which is_text() refuses.
		for (uint64_t e = 0; e + 16 <= hdr(jt).sh_size; e += 16) {
			auto code = rel[e], key = rel[e + 8];
			if (!is_text(code.section) ||
			    std::memcmp(about("__jump_table entry +" + std::to_string(e),
					      [&] { return at(code.section, uint64_t(code.offset), 5); }),
					nop5, 5))
				fail("__jump_table entry does not name a 5-byte NOP");
			// The offset is taken within a 56-byte record: the second record's key is at 56 + 42 =
			// 98, and 98 % 56 is 42 again.
			if (key.type != R_X86_64_PC64 || key.section != sec("__dyndbg") || key.offset % 56 != 42)
				fail("__jump_table key is not a __dyndbg static key + 2");
		}
	}
	int dd = sec("__dyndbg");
	if (dd >= 0 && hdr(dd).sh_size % 56) fail("__dyndbg size is not a multiple of 56");
}

} // namespace modtool
