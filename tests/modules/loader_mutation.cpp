// The module loader against structurally mutated modules, each re-signed
// with the build's key so that it gets past the signature: section headers,
// the ELF header, symbols and relocations edited at random (boundary values,
// near misses, unaligned and huge values).  Built with the sanitizers; any
// report ends the run.  Every mutant must either pass the loader's checks or
// be refused with a reason; the counts are printed at the end.
//
//   loader_mutation --key K --cert C [--count N] [--seconds S] [--seed X] module...
#include <elf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "elf_edit.h"
#include "modhost.h"
#include "modtool.h"

namespace {

// Checks that the module loader survives damaged modules and explains each refusal. main reads the
// modules without their signatures, proves that each one loads and unloads unchanged and again
// with its alignments lowered, and then loops: copy a body, let mutator damage it, sign it and run
// the loader's checks on it. The mutator draws from one seeded generator, edits the bytes through
// elf_edit and returns a description under which accepted mutants are counted. Refusals are
// grouped by reason_class instead. A missing reason is counted and fails the run at the end, while
// a signing error or a refused module that stays loaded ends it at once.
struct module_body {
	std::string path, name;
	std::vector<uint8_t> body; // signed part
};

// Splits off the appended signature. The file ends with a 40-byte trailer, 12 bytes of signature
// record and a 28-byte marker, and the record's last four bytes hold the signature length in
// big-endian order. With 10000 bytes and a length of 700 the signed part is the first 9260. A file
// that cannot be opened reads as empty and fails the size test.
bool read_module(const std::string &path, module_body &m)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (b.size() < 40) return false;
	size_t n = b.size();
	uint32_t len = uint32_t(b[n - 32]) << 24 | uint32_t(b[n - 31]) << 16 | uint32_t(b[n - 30]) << 8 | b[n - 29];
	// Together with the 40-byte minimum this keeps the end computed below from falling before the
	// start of the buffer.
	if (len > n - 40) return false;
	m.path = path;
	// Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole path becomes the
	// name.
	m.name = path.substr(path.rfind('/') + 1);
	m.body.assign(b.begin(), b.end() - 40 - long(len));
	return true;
}

// Every random choice comes from rng, so a seed repeats the same mutants for the same build and
// module list. Adding or reordering a draw changes every mutant after it.
struct mutator {
	std::mt19937_64 rng;
	explicit mutator(uint64_t seed) : rng(seed) {}

	// A number from 0 to n - 1; n = 0 gives 0 instead of dividing by zero.
	uint64_t below(uint64_t n) { return n ? rng() % n : 0; }
	// A value near `v` or at a boundary of the file `size`.
	uint64_t value(uint64_t v, uint64_t size)
	{
		// Arithmetic is unsigned and wraps on purpose: for v = 0 the "below v" case yields values
		// just under 2^64. Callers with narrower fields cut the result, so 2^63 becomes 0 in a
		// 32-bit field and ~0 becomes 0xffffffff.
		switch (below(14)) {
		case 0: return 0;
		case 1: return 1;
		case 2: return ~0ull;
		case 3: return v + 1 + below(8);
		case 4: return v - 1 - below(8);
		case 5: return v ^ (1ull << below(64));
		case 6: return rng();
		case 7: return size;
		case 8: return size - 1 - below(16);
		case 9: return 1ull << 31;
		case 10: return 1ull << 63;
		// Adds a multiple of 64 KiB, up to 256 MiB, which leaves the low 16 bits and so any
		// smaller alignment of v intact.
		case 11: return v + 0x10000 * (1 + below(4096));
		case 12: return uint64_t(0) - v;
		default: return v * 2 + 1;
		}
	}

	std::string shdr(elf_edit &e)
	{
		int i = int(below(uint64_t(e.nsec())));
		Elf64_Shdr s = e.shdr(i);
		uint64_t size = e.b.size();
		const char *field;
		switch (below(9)) {
		case 0:
			field = "offset";
			s.sh_offset = value(s.sh_offset, size);
			break;
		case 1:
			field = "size";
			s.sh_size = value(s.sh_size, size);
			break;
		case 2:
			field = "alignment";
			// Half of the draws are true powers of two, up to 2^63; the others may be values that
			// are no legal alignment at all.
			s.sh_addralign = below(2) ? 1ull << below(64) : value(s.sh_addralign, size);
			break;
		case 3:
			field = "link";
			// With 30 sections this gives 0 to 33: mostly an existing but wrong section, sometimes
			// one of the four numbers just past the table.
			s.sh_link = uint32_t(below(uint64_t(e.nsec()) + 4));
			break;
		case 4:
			field = "info";
			s.sh_info = uint32_t(below(2) ? below(uint64_t(e.nsec()) + 4) : value(s.sh_info, size));
			break;
		case 5:
			field = "type";
			s.sh_type = uint32_t(below(20));
			break;
		case 6:
			field = "flags";
			// Flips one of the low 12 bits, which include the write, alloc and execute flags.
			s.sh_flags ^= 1ull << below(12);
			break;
		case 7:
			field = "name";
			s.sh_name = uint32_t(value(s.sh_name, size));
			break;
		default:
			field = "entsize";
			s.sh_entsize = value(s.sh_entsize, size);
			break;
		}
		e.set_shdr(i, s);
		return std::string("section ") + field;
	}

	std::string ehdr(elf_edit &e)
	{
		Elf64_Ehdr h = e.ehdr();
		const char *field;
		switch (below(4)) {
		case 0:
			field = "shoff";
			h.e_shoff = value(h.e_shoff, e.b.size());
			break;
		case 1:
			field = "shnum";
			// The field has 16 bits, so 0x10000 plays the part of the file size: the boundary
			// itself is cut to 0 and the values just below it become 0xfff0 to 0xffff.
			h.e_shnum = uint16_t(value(h.e_shnum, 0x10000));
			break;
		case 2:
			field = "shstrndx";
			h.e_shstrndx = uint16_t(below(uint64_t(h.e_shnum) + 4));
			break;
		default:
			field = "shentsize";
			h.e_shentsize = uint16_t(value(h.e_shentsize, 0x10000));
			break;
		}
		// The ELF header is at the very start of the file.
		e.put(0, h);
		return std::string("header ") + field;
	}

	std::string sym(elf_edit &e)
	{
		// Nothing to edit; the word is still recorded, so the mutant is counted under it.
		if (!e.nsyms()) return "none";
		size_t k = below(e.nsyms());
		Elf64_Sym s = e.sym(k);
		const char *field;
		switch (below(4)) {
		case 0: {
			field = "section index";
			static const uint16_t special[] = { SHN_UNDEF, SHN_ABS, SHN_COMMON, SHN_XINDEX, SHN_LORESERVE };
			// Two draws in three give an ordinary index, including four past the end; the rest
			// give a reserved number that does not name a section directly.
			s.st_shndx = below(3) ? uint16_t(below(uint64_t(e.nsec()) + 4)) : special[below(5)];
			break;
		}
		case 1: {
			field = "value";
			// Reserved and out-of-range indexes have no header to read, so their size counts as 0.
			uint64_t sz = s.st_shndx < e.nsec() ? e.shdr(s.st_shndx).sh_size : 0;
			// Half of the draws hit the end of the section exactly or lie one or two bytes past
			// it.
			s.st_value = below(2) ? sz + below(3) : value(s.st_value, sz);
			break;
		}
		case 2:
			field = "name";
			s.st_name = uint32_t(value(s.st_name, e.b.size()));
			break;
		default:
			field = "info";
			s.st_info = uint8_t(rng());
			break;
		}
		e.set_sym(k, s);
		return std::string("symbol ") + field;
	}

	std::string rela(elf_edit &e)
	{
		// Only tables with at least one entry are collected, so the index drawn below always names
		// an existing relocation.
		std::vector<int> rs;
		for (int i = 0; i < e.nsec(); i++)
			if (e.shdr(i).sh_type == SHT_RELA && e.nrelas(i)) rs.push_back(i);
		if (rs.empty()) return "none";
		int r = rs[below(rs.size())];
		size_t k = below(e.nrelas(r));
		Elf64_Rela x = e.rela(r, k);
		// sh_info of a relocation section is the index of the section it patches, whose size is
		// the limit for the offsets.
		uint64_t tsize = e.shdr(int(e.shdr(r).sh_info)).sh_size;
		const char *field;
		switch (below(4)) {
		case 0:
			field = "offset";
			// From tsize - 8 to tsize: an 8-byte field just fits at the first and sticks out at
			// every later one, and a 4-byte field sticks out from tsize - 3 on.
			x.r_offset = below(2) ? tsize - below(9) : value(x.r_offset, tsize);
			break;
		case 1:
			field = "symbol";
			// r_info keeps the symbol in its upper and the type in its lower 32 bits, so the type
			// is carried over and 2^32 is the boundary for the symbol.
			x.r_info = ELF64_R_INFO(below(2) ? below(e.nsyms() + 4) : value(ELF64_R_SYM(x.r_info), 1ull << 32),
						ELF64_R_TYPE(x.r_info));
			break;
		case 2:
			field = "type";
			x.r_info = ELF64_R_INFO(ELF64_R_SYM(x.r_info), below(45));
			break;
		default:
			field = "addend";
			x.r_addend = int64_t(value(uint64_t(x.r_addend), tsize));
			break;
		}
		e.set_rela(r, k, x);
		return std::string("relocation ") + field;
	}

	std::string mutate(std::vector<uint8_t> &body)
	{
		elf_edit e{ body };
		std::string what;
		// One edit in two thirds of the mutants, two or three in a sixth each. Later edits see the
		// results of earlier ones, because all of them work on the same body.
		for (uint64_t n = 1 + below(2) * below(3); n; n--) {
			if (!what.empty()) what += " + ";
			// Out of ten draws one edits the ELF header, three a section header, two a symbol and
			// four a relocation.
			switch (below(10)) {
			case 0: what += ehdr(e); break;
			case 1:
			case 2:
			case 3: what += shdr(e); break;
			case 4:
			case 5: what += sym(e); break;
			default: what += rela(e); break;
			}
		}
		return what;
	}
};

// The reason without the numbers, addresses and names that vary between
// mutants.
std::string reason_class(const std::string &why)
{
	// Words after which a message puts a name. The articles and short words excluded below stay
	// readable, so "relocation against a bad symbol" is kept whole, while "against foo at 0x10"
	// becomes "against <name> at #".
	static const char *before_name[] = { "symbol", "against", "export", "parameter", "for", "in", "section" };
	std::string out, prev;
	size_t i = 0;
	while (i < why.size()) {
		size_t e = why.find(' ', i);
		if (e == std::string::npos) e = why.size();
		std::string word = why.substr(i, e - i);
		bool named = false;
		for (const char *w : before_name) named |= prev == w;
		bool number = !word.empty() && (isdigit(static_cast<unsigned char>(word[0])) || word.rfind("0x", 0) == 0);
		if (word.size() > 1 && word.front() == '(' && word.back() == ')') word = "(..)";
		else if (number) word = "#";
		else if (named && word != "is" && word != "of" && word != "the" && word != "a") word = "<name>";
		out += (out.empty() ? "" : " ") + word;
		// Keeps the original word, since word may already have been replaced and would no longer
		// match the list.
		prev = why.substr(i, e - i);
		i = e + 1;
	}
	return out;
}

int usage()
{
	fprintf(stderr, "usage: loader_mutation --key K --cert C [--count N] [--seconds S] [--seed X] module...\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::string key, cert;
	unsigned long count = 3000, seconds = 50;
	uint64_t seed = 1;
	std::vector<module_body> mods;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// An option counts only when a value follows it. As the last argument it falls through to
		// the "--" test and ends in the usage text.
		if (i + 1 < argc && a == "--key") key = argv[++i];
		else if (i + 1 < argc && a == "--cert") cert = argv[++i];
		else if (i + 1 < argc && a == "--count") count = strtoul(argv[++i], nullptr, 0);
		else if (i + 1 < argc && a == "--seconds") seconds = strtoul(argv[++i], nullptr, 0);
		else if (i + 1 < argc && a == "--seed") seed = strtoull(argv[++i], nullptr, 0);
		else if (a.rfind("--", 0) == 0) return usage();
		else {
			module_body m;
			if (!read_module(a, m)) {
				fprintf(stderr, "loader_mutation: cannot read module %s\n", a.c_str());
				return 1;
			}
			mods.push_back(m);
		}
	}
	if (key.empty() || cert.empty() || mods.empty()) return usage();

	modhost_init(cert.c_str());
	// The unmutated files load, run and unload under the sanitizers.
	for (auto &m : mods) {
		std::string error;
		// A failed load skips the unload, and error then holds the reason of whichever call
		// failed.
		if (modhost_load_file(m.path.c_str(), nullptr, error) || modhost_unload(m.name.c_str(), error)) {
			fprintf(stderr, "loader_mutation: %s does not load unmutated: %s\n", m.name.c_str(), error.c_str());
			return 1;
		}
	}

	// So do they with every section's alignment dropped to 1: the host reads
	// records of the modules' data in place and must keep them aligned.
	for (auto &m : mods) {
		std::vector<uint8_t> body = m.body, file;
		elf_edit e{ body };
		for (int i = 0; i < e.nsec(); i++) {
			Elf64_Shdr s = e.shdr(i);
			// 0 and 1 both mean no constraint, so they stay as they are.
			if (s.sh_addralign > 1) s.sh_addralign = 1;
			e.set_shdr(i, s);
		}
		std::string error;
		// The order matters: the edited body needs a new signature before it can load, and it has
		// to be unloaded again so that the mutants start without a loaded module.
		if (!modtool::sign_module(body, key, cert, file, error) || modhost_load(file.data(), file.size(), nullptr, error) ||
		    modhost_unload(m.name.c_str(), error)) {
			fprintf(stderr, "loader_mutation: %s without alignment does not load: %s\n", m.name.c_str(), error.c_str());
			return 1;
		}
	}

	mutator mu(seed);
	std::map<std::string, unsigned long> refusals;
	std::map<std::string, unsigned long> accepted_by_kind;
	unsigned long done = 0, accepted = 0, unnamed = 0;
	auto start = std::chrono::steady_clock::now();
	for (; done < count; done++) {
		// Tested between mutants, so one that has started is finished. Whichever limit is reached
		// first, count or time, ends the run.
		if (std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds)) break;
		// Takes the modules in turn and mutates a copy, so damage never adds up from one mutant to
		// the next.
		module_body &m = mods[done % mods.size()];
		std::vector<uint8_t> body = m.body;
		std::string what = mu.mutate(body);
		std::vector<uint8_t> file;
		std::string error;
		if (!modtool::sign_module(body, key, cert, file, error)) {
			fprintf(stderr, "loader_mutation: signing failed: %s\n", error.c_str());
			return 1;
		}
		error.clear();
		// Runs the checks without running module code, since a mutant that passes may still hold
		// altered code or pointers.
		int err = modhost_check_load(file.data(), file.size(), error);
		// Passing is a legitimate result: an edit can hit a field that the loader has no need of,
		// or put in a value that is also valid.
		if (err == 0) {
			accepted++;
			accepted_by_kind[what]++;
			continue;
		}
		// The loader's contract is 0, or a negative code with a text. A breach is reported and
		// counted, and the run goes on to collect more.
		if (err > 0 || error.empty()) {
			unnamed++;
			fprintf(stderr, "loader_mutation: mutant %lu (%s of %s) refused with %d and no reason\n", done, what.c_str(),
				m.name.c_str(), err);
			continue;
		}
		refusals[reason_class(error)]++;
		if (modhost_is_loaded(m.name.c_str())) {
			fprintf(stderr, "loader_mutation: refused mutant %lu of %s stayed loaded\n", done, m.name.c_str());
			return 1;
		}
	}
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

	// Refusals are what remains: 3000 mutants with 400 accepted and 2 without a reason give 2598.
	printf("loader_mutation: %lu mutants of %zu modules in %.1f s (seed %llu): %lu refused, %lu passed the checks\n",
	       done, mods.size(), secs, (unsigned long long)seed, done - accepted - unnamed, accepted);
	printf("refusal reasons (%zu kinds):\n", refusals.size());
	for (auto &[why, n] : refusals) printf("  %6lu  %s\n", n, why.c_str());
	printf("mutations that passed the checks:\n");
	for (auto &[what, n] : accepted_by_kind) printf("  %6lu  %s\n", n, what.c_str());
	if (unnamed) {
		fprintf(stderr, "loader_mutation: %lu refusals without a reason\n", unnamed);
		return 1;
	}
	// A count or time limit of 0 would otherwise end as a success that tested nothing.
	if (done == 0) {
		fprintf(stderr, "loader_mutation: no mutant ran\n");
		return 1;
	}
	return 0;
}
