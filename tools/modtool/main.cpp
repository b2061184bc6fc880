// modtool: build-time steps of the module container, and its checker.
// `modtool --help` lists the commands, `modtool <command> --help` their
// arguments.  Exit status: 0 success, 1 bad input or a failed check,
// 2 wrong usage.
#include <getopt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "check.h"
#include "elf_reader.h"
#include "modtool.h"
#include "symbol_list.h"
#include "../../modules/include/ostri/module_abi.h"

#ifndef OSTRI_VERSION
// Picks a command from argv[1] through the kCommands table and runs it. A command parses its
// options with parse_options(), loads its inputs and writes its output last, so that bad input is
// reported before a file is touched; check only prints. Results travel as exit statuses: die()
// gives 1, usage_error() gives 2, and -1 from option parsing means go on. The steps of post hand
// their data along in PostOptions, PostLists and PostSymbols, and later steps rely on tests made
// by earlier ones. main() sets g_cmd, the prefix of messages, before a command runs.
#define OSTRI_VERSION "unknown"
#endif

using namespace modtool;

namespace {

// The command being run, for messages.
std::string g_cmd = "modtool";

// Bad input (a file that cannot be read or is wrong): exit 1.
int die(const std::string &msg)
{
	std::cerr << g_cmd << ": " << msg << "\n";
	return 1;
}

// Wrong usage: one line naming what is wrong, exit 2.
int usage_error(const std::string &msg)
{
	std::cerr << g_cmd << ": " << msg << " (see '" << g_cmd << " --help')\n";
	return 2;
}

// One entry of kCommands. main() compares `name` with argv[1], and each command finds its own
// entry again by name to have its help text printed.
struct Command {
	const char *name;
	const char *summary;
	const char *help; // full usage text
	// Gets the arguments from the command's name on, so argv[0] is that name and getopt starts
	// behind it.
	int (*run)(int argc, char **argv);
};

// Parses the options of a command with getopt_long.  `on` handles one
// option (by its `val`) and returns 0, or an exit status.  Returns -1 when
// the command should go on, else the exit status (0 after --help).
template <class F>
int parse_options(int argc, char **argv, const option *longopts, const Command &cmd, std::vector<std::string> &args,
		  F on)
{
	optind = 0; // GNU: rescan from the start
	// Silences getopt's own messages; the ones below carry the command's name and lead to status
	// 2.
	opterr = 0;
	for (;;) {
		// The index of the word getopt looks at next, kept for messages. On the first round optind
		// is still 0, which stands for 1.
		int prev = optind ? optind : 1;
		// The leading ':' makes getopt return ':' for a missing value, which '?' would otherwise
		// hide among the unknown options.
		int c = getopt_long(argc, argv, ":h", longopts, nullptr);
		if (c == -1) break;
		// Handled here for every command, so the `on` callbacks never see 'h'.
		if (c == 'h') {
			std::cout << cmd.help;
			return 0;
		}
		// getopt has stepped past the option it complains about.
		std::string word = optind > prev ? argv[optind - 1] : argv[prev];
		if (c == '?') {
			// For a short option only the letter at fault is shown: "-xy" with an unknown x is
			// reported as '-x'. A word beginning with "--" is shown whole. Option values from 256
			// up are no characters and are not turned into one.
			bool is_short = optopt > 0 && optopt < 256 && word.rfind("--", 0) != 0;
			return usage_error("unknown option '" + (is_short ? std::string("-") + char(optopt) : word) + "'");
		}
		if (c == ':') return usage_error("option '" + word.substr(0, word.find('=')) + "' needs a value");
		// optarg is null for an option without a value, and the callbacks store `a` into strings,
		// so they get an empty string instead.
		int rc = on(c, optarg ? optarg : "");
		if (rc >= 0) return rc;
	}
	// getopt_long has moved the operands behind the options by now, so they may stand anywhere on
	// the command line.
	for (int i = optind; i < argc; i++) args.push_back(argv[i]);
	return -1;
}

// A whole unsigned number (decimal, 0x hexadecimal or 0 octal) not above
// `max`.
bool parse_number(const std::string &s, uint64_t max, uint64_t &out)
{
	// strtoull would accept leading blanks and signs, and would turn "-1" into the largest value
	// instead of refusing it.
	if (s.empty() || s[0] == '-' || s[0] == '+' || std::isspace(static_cast<unsigned char>(s[0]))) return false;
	// strtoull reports overflow only through errno and does not reset it on success, so an old
	// value would look like a failure.
	errno = 0;
	char *end = nullptr;
	unsigned long long v = std::strtoull(s.c_str(), &end, 0);
	// *end is non-zero when characters are left over. "0x498" gives 1176 and "010" gives 8, while
	// "12k" and a lone "0x" are refused.
	if (errno || *end || v > max) return false;
	out = v;
	return true;
}

// Ends like usage_error(), with status 2, so an option callback can return it directly to stop the
// parsing.
int bad_value(const char *option, const std::string &value, const std::string &want)
{
	return usage_error("option '" + std::string(option) + "': '" + value + "' is not " + want);
}

bool valid_exit_offset(uint64_t off)
{
	// The exit pointer has to start behind the 8 bytes of the init pointer: post_assembly() places
	// both with .org, which cannot move backwards. The remainder test keeps it aligned; the
	// default 0x498 is 147 * 8.
	return off >= MODULE_RECORD_INIT + 8 && off + 8 <= MODULE_RECORD_SIZE && off % 8 == 0;
}

// Goes through write_file(), so a failed write leaves an existing output file as it was. Returns
// an exit status, not a bool.
int write_text(const std::string &path, const std::string &text)
{
	std::string error;
	if (!write_file(path, std::vector<uint8_t>(text.begin(), text.end()), error)) return die(error);
	return 0;
}

// ---- asm ----------------------------------------------------------------

const char kAsmHelp[] =
	"Usage: modtool asm <in.s> <out.s>\n"
	"Rewrites the compiler's assembly of a module source: a __pfx_ symbol over\n"
	"each function's padding, and the return, call and thunk site tables.\n"
	"\n"
	"  -h, --help   show this help\n";

// Declared ahead because kCommands needs the address of each command, while the commands'
// definitions call command(), which reads kCommands.
int cmd_asm(int argc, char **argv);

// ---- post ---------------------------------------------------------------

const char kPostHelp[] =
	"Usage: modtool post --name N --prelinked P.o --symbols LIST --out X.S [options]\n"
	"                    [--sources F...]\n"
	"Generates the assembly of the container's generated part (notes, the\n"
	".modinfo tail, the version table, export checksums, the module record and\n"
	"type information) for a prelinked module.\n"
	"\n"
	"  --name N             module name\n"
	"  --prelinked P.o      the module's code, linked with ld -r\n"
	"  --symbols LIST       host export list with prototypes\n"
	"  --out X.S            assembly to write\n"
	"  --depends A,B        modules this one depends on\n"
	"  --exportcrcs F       export checksums of a dependency; repeatable\n"
	"  --exports LIST       the module's own export list\n"
	"  --exportcrcs-out F   write the module's export checksums here\n"
	"  --btf DESC           type description to encode as .BTF\n"
	"  --vermagic S         version magic (default: the kernel proper's,\n"
	"                       \"" VERMAGIC_STRING "\")\n"
	"  --exit-offset N      offset of the exit pointer in the module record\n"
	"  --sources F...       the remaining arguments are the sources, hashed\n"
	"                       into srcversion\n"
	"  -h, --help           show this help\n";

// Adds to `crcs` without clearing it, so the callers can read several files into one map; for a
// repeated symbol the last line read wins. Entries read before a bad line stay in the map.
bool read_exportcrcs(const std::string &path, std::map<std::string, uint32_t> &crcs, std::string &error)
{
	std::ifstream in(path);
	if (!in) {
		error = "cannot open " + path + ": " + std::strerror(errno);
		return false;
	}
	std::string line;
	for (int lineno = 1; std::getline(in, line); lineno++) {
		std::istringstream fields(line);
		std::string crc, name, mod;
		// A line with no field at all is blank and is skipped, but still counted for the messages.
		if (!(fields >> crc)) continue;
		uint64_t v = 0;
		// The module name must be present but is not kept. The checksum goes through
		// parse_number(), so hexadecimal needs its 0x: "0x0000002a foo dummy" stores 42 for foo.
		if (!(fields >> name >> mod) || !parse_number(crc, 0xffffffffu, v)) {
			error = path + ":" + std::to_string(lineno) + ": not '<checksum> <symbol> <module>'";
			return false;
		}
		crcs[name] = uint32_t(v);
	}
	return true;
}

// One SHA-256 over the files' bytes in the order given, cut to `digits` hexadecimal digits.
// Nothing marks where one file ends, so the order of the files matters but the borders between
// them do not. An empty result means a file could not be read, with `error` set; an empty list of
// files still gives a digest.
std::string hex_digest_upper(const std::vector<std::string> &files, size_t digits, std::string &error)
{
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
	for (auto &f : files) {
		std::vector<uint8_t> d;
		if (!read_file(f, d, error)) {
			EVP_MD_CTX_free(ctx);
			return "";
		}
		EVP_DigestUpdate(ctx, d.data(), d.size());
	}
	unsigned char md[32];
	unsigned len = 0;
	EVP_DigestFinal_ex(ctx, md, &len);
	EVP_MD_CTX_free(ctx);
	static const char *hex = "0123456789ABCDEF";
	std::string s;
	// Each byte gives two digits, and the second test allows an odd count: for 23 digits, 11 bytes
	// give 22 and the high half of the twelfth gives the last.
	for (unsigned i = 0; i < len && s.size() < digits; i++) {
		s.push_back(hex[md[i] >> 4]);
		if (s.size() < digits) s.push_back(hex[md[i] & 15]);
	}
	return s;
}

// Quotes and backslashes would end or alter the assembler's string, so they get a backslash.
// .asciz adds the NUL that separates one .modinfo string from the next.
void asm_string(std::ostream &o, const std::string &s)
{
	o << "\t.asciz \"";
	for (char c : s) {
		if (c == '"' || c == '\\') o << '\\';
		o << c;
	}
	o << "\"\n";
}

int cmd_post(int argc, char **argv);

// ---- sign ---------------------------------------------------------------

const char kSignHelp[] =
	"Usage: modtool sign --key K --cert C <in> <out>\n"
	"Appends the detached PKCS#7 signature (SHA-512, no attributes, no\n"
	"certificates), its trailer and the marker to the unsigned module <in>.\n"
	"\n"
	"  --key K      private key (PEM)\n"
	"  --cert C     certificate of the key (PEM X.509)\n"
	"  -h, --help   show this help\n";

int cmd_sign(int argc, char **argv);

// ---- hosttab ------------------------------------------------------------

const char kHosttabHelp[] =
	"Usage: modtool hosttab <list> <out.cpp>\n"
	"Writes the module host's table of exports and checksums from a host\n"
	"export list.\n"
	"\n"
	"  -h, --help   show this help\n";

int cmd_hosttab(int argc, char **argv);

// ---- check --------------------------------------------------------------

const char kCheckHelp[] =
	"Usage: modtool check <module> --symbols LIST [options]\n"
	"Checks a finished module file against the container rules.  Each\n"
	"violation is printed on stderr as '<module>: <problem>' (exit status 1);\n"
	"a good file prints '<module>: container OK' on stdout (exit status 0).\n"
	"\n"
	"  --symbols LIST      host export list the imports must come from\n"
	"                      (required; the build's is modules/host_symbols.list)\n"
	"  --exportcrcs F      export checksums of a module this one depends on\n"
	"                      (build/modules/<name>.exportcrcs); repeatable\n"
	"  --exports LIST      the module's own export list, for __kcrctab\n"
	"  --cert C            verify the signature with this certificate (PEM X.509;\n"
	"                      the build's is build/certs/signing_key.x509)\n"
	"  --vermagic S        expected version magic (default: the kernel proper's,\n"
	"                      \"" VERMAGIC_STRING "\")\n"
	"  --exit-offset N     offset of the exit pointer in the module record\n"
	"                      (default 0x498)\n"
	"  --imports N         expected number of imports\n"
	"  --export-count N    expected number of exports\n"
	"  -h, --help          show this help\n"
	"\n"
	"Example:\n"
	"  modtool check build/modules/dummy --symbols modules/host_symbols.list \\\n"
	"      --cert build/certs/signing_key.x509\n";

int cmd_check(int argc, char **argv);

// The order here is the order in the help text. Each name has to match the string the command
// passes to command().
const Command kCommands[] = {
	{ "asm", "rewrite a module's compiler assembly (padding symbols, site tables)", kAsmHelp, cmd_asm },
	{ "post", "generate the container's generated part for a prelinked module", kPostHelp, cmd_post },
	{ "sign", "append the signature to a module", kSignHelp, cmd_sign },
	{ "hosttab", "write the module host's export table", kHosttabHelp, cmd_hosttab },
	{ "check", "check a finished module file against the container rules", kCheckHelp, cmd_check },
};

const Command &command(const char *name)
{
	for (auto &c : kCommands)
		if (std::strcmp(c.name, name) == 0) return c;
	// Reached only if a command asks for a name that is not in the table, which is a mistake in
	// this program and not in its input.
	std::abort();
}

void main_usage(std::ostream &o)
{
	o << "Usage: modtool <command> [options] [arguments]\n"
	     "       modtool --help | --version\n"
	     "Build-time steps of the loadable module container, and its checker.\n"
	     "\n"
	     "Commands:\n";
	for (auto &c : kCommands) {
		// Names are padded to 10 columns, so "hosttab" gets 3 spaces. A longer name would make the
		// unsigned subtraction wrap and the string constructor throw.
		std::string n = c.name;
		o << "  " << n << std::string(10 - n.size(), ' ') << c.summary << "\n";
	}
	o << "\n'modtool <command> --help' describes a command's arguments.\n"
	     "Exit status: 0 success, 1 bad input or a failed check, 2 wrong usage.\n";
}

int cmd_asm(int argc, char **argv)
{
	static const option longopts[] = { { "help", no_argument, nullptr, 'h' }, {} };
	std::vector<std::string> args;
	// The command has no options besides --help, so the callback has nothing to do.
	int rc = parse_options(argc, argv, longopts, command("asm"), args, [](int, const char *) { return -1; });
	if (rc >= 0) return rc;
	if (args.size() != 2) return usage_error("needs <in.s> and <out.s>");
	std::ifstream in(args[0]);
	if (!in) return die("cannot open " + args[0] + ": " + std::strerror(errno));
	std::vector<std::string> lines;
	for (std::string l; std::getline(in, l);) lines.push_back(l);
	// getline stops the same way at the end of the file and on a read error; only bad() tells them
	// apart.
	if (in.bad()) return die("cannot read " + args[0] + ": " + std::strerror(errno));
	std::string text;
	for (auto &l : rewrite_asm(lines)) text += l + "\n";
	return write_text(args[1], text);
}

// What the command line of post gives. The two defaults stand unless their options are used; an
// empty string in the others means the option was not given.
struct PostOptions {
	std::string name, prelinked, symbols, out_path, depends, exports_list, exportcrcs_out, btf;
	std::string vermagic = VERMAGIC_STRING;
	uint64_t exit_offset = MODULE_RECORD_EXIT;
	std::vector<std::string> exportcrcs, sources;
};

// Returns -1 when the command should go on, else the exit status.
int post_options(int argc, char **argv, PostOptions &p)
{
	// The values start above the range of a char, so they cannot collide with 'h', '?' or ':' from
	// getopt.
	enum {
		NAME = 256,
		PRELINKED,
		SYMBOLS,
		OUT,
		DEPENDS,
		EXPORTCRCS,
		EXPORTS,
		EXPORTCRCS_OUT,
		BTF,
		VERMAGIC,
		EXIT,
		SOURCES
	};
	static const option longopts[] = {
		{ "name", required_argument, nullptr, NAME },
		{ "prelinked", required_argument, nullptr, PRELINKED },
		{ "symbols", required_argument, nullptr, SYMBOLS },
		{ "out", required_argument, nullptr, OUT },
		{ "depends", required_argument, nullptr, DEPENDS },
		{ "exportcrcs", required_argument, nullptr, EXPORTCRCS },
		{ "exports", required_argument, nullptr, EXPORTS },
		{ "exportcrcs-out", required_argument, nullptr, EXPORTCRCS_OUT },
		{ "btf", required_argument, nullptr, BTF },
		{ "vermagic", required_argument, nullptr, VERMAGIC },
		{ "exit-offset", required_argument, nullptr, EXIT },
		{ "sources", no_argument, nullptr, SOURCES },
		{ "help", no_argument, nullptr, 'h' },
		{},
	};
	bool have_sources = false;
	// The operands go straight into p.sources, as the sources are the only ones this command
	// takes.
	int rc = parse_options(argc, argv, longopts, command("post"), p.sources, [&](int c, const char *a) {
		switch (c) {
		case NAME: p.name = a; break;
		case PRELINKED: p.prelinked = a; break;
		case SYMBOLS: p.symbols = a; break;
		case OUT: p.out_path = a; break;
		case DEPENDS: p.depends = a; break;
		case EXPORTCRCS: p.exportcrcs.push_back(a); break;
		case EXPORTS: p.exports_list = a; break;
		case EXPORTCRCS_OUT: p.exportcrcs_out = a; break;
		case BTF: p.btf = a; break;
		case VERMAGIC: p.vermagic = a; break;
		case EXIT:
			// parse_number() stores into p.exit_offset directly, so a refused offset may already
			// have replaced the default; the command ends then.
			if (!parse_number(a, UINT64_MAX, p.exit_offset) || !valid_exit_offset(p.exit_offset))
				return bad_value("--exit-offset", a, "a pointer slot of the module record");
			break;
		// Takes no value itself; it only permits operands, which are refused below without it.
		case SOURCES: have_sources = true; break;
		}
		return -1;
	});
	if (rc >= 0) return rc;
	if (!have_sources && !p.sources.empty()) return usage_error("unexpected argument '" + p.sources[0] + "'");
	if (p.name.empty() || p.prelinked.empty() || p.symbols.empty() || p.out_path.empty())
		return usage_error("--name, --prelinked, --symbols and --out are required");
	// A name of MODULE_NAME_LEN characters would fill its field and leave no room for the ending
	// NUL.
	if (p.name.size() >= MODULE_NAME_LEN) return bad_value("--name", p.name, "shorter than 56 characters");
	return -1;
}

// The prelinked module's imports and exports with their checksums.
struct PostSymbols {
	std::vector<std::pair<std::string, uint32_t>> imports; // module_layout last
	std::vector<std::string> exports;                      // by name
	std::map<std::string, uint32_t> export_crcs;
};

// The host's export list and the dependencies' export checksums.
struct PostLists {
	std::map<std::string, uint32_t> host, from_deps;
};

// All dependency files go into one map, so post_imports() does not know which module a checksum
// came from.
int post_lists(const PostOptions &p, PostLists &l)
{
	std::string error;
	if (!read_symbol_list(p.symbols, l.host, error)) return die(error);
	for (auto &f : p.exportcrcs)
		if (!read_exportcrcs(f, l.from_deps, error)) return die(error);
	return 0;
}

// Imports: every undefined symbol but the module record, which the
// generated part defines.  Returns 0 or the exit status.
int post_imports(const PostOptions &p, const PostLists &l, const ElfFile &elf, PostSymbols &out)
{
	std::set<std::string> seen;
	std::vector<std::string> unknown;
	for (auto &s : elf.symbols()) {
		// The symbol table's null entry is undefined too, but has no name.
		if (s.sym.st_shndx != SHN_UNDEF || s.name.empty() || s.name == "__this_module") continue;
		if (!seen.insert(s.name).second) continue;
		auto h = l.host.find(s.name);
		auto d = l.from_deps.find(s.name);
		// The host wins over a dependency that exports the same name. module_layout is kept out of
		// this branch because it is appended after the loop and would otherwise be listed twice.
		if (h != l.host.end() && s.name != "module_layout") {
			out.imports.push_back({ s.name, h->second });
		} else if (d != l.from_deps.end()) {
			out.imports.push_back({ s.name, d->second });
		} else {
			unknown.push_back(s.name);
		}
	}
	// Unknown names are collected first, so that one run names them all.
	if (!unknown.empty()) {
		std::string list;
		for (auto &u : unknown) list += " " + u;
		return die(p.name + ": imports not exported by the host or a dependency:" + list);
	}
	// Required even if the module's code does not refer to it: every version table ends with this
	// entry.
	auto layout = l.host.find("module_layout");
	if (layout == l.host.end()) return die("host symbol list lacks module_layout");
	out.imports.push_back(*layout);
	return 0;
}

// Exports, marked by the local __ksymtab_<name> symbols; their checksums
// come from the module's export list.
int post_exports(const PostOptions &p, const ElfFile &elf, PostSymbols &out)
{
	// "__ksymtab_" has 10 characters, so __ksymtab_foo yields foo. __ksymtab_strings has the same
	// prefix but marks no export.
	for (auto &s : elf.symbols())
		if (s.name.rfind("__ksymtab_", 0) == 0 && s.name != "__ksymtab_strings" && s.sym.st_shndx != SHN_UNDEF)
			out.exports.push_back(s.name.substr(10));
	// Sorted, so that the order of the checksums does not depend on that of the symbol table.
	std::sort(out.exports.begin(), out.exports.end());
	// A module without exports needs no export list, so a missing one is no error until here.
	if (out.exports.empty()) return 0;
	std::string error;
	if (p.exports_list.empty()) return die(p.name + ": exports symbols but has no export list");
	if (!read_symbol_list(p.exports_list, out.export_crcs, error)) return die(error);
	// The later steps look up checksums with at(), which throws for a missing name; this test lets
	// them count on each export having one.
	for (auto &e : out.exports)
		if (!out.export_crcs.count(e)) return die(p.name + ": export " + e + " missing from " + p.exports_list);
	return 0;
}

// The assembly of the generated part, in `o`.  Returns 0 or the exit status.
int post_assembly(const PostOptions &p, const ElfFile &elf, const PostSymbols &sym, std::ostringstream &o)
{
	std::string error;
	o << "# Generated by modtool post for module " << p.name << "\n";
	// Same two notes as the kernel proper carries.
	o << "\t.section .note.Ostri,\"a\",@note\n\t.balign 4\n"
	  << "\t.long 6, 4, 0x101\n\t.asciz \"Ostri\"\n\t.balign 4\n\t.long 0\n"
	  << "\t.long 6, 1, 0x100\n\t.asciz \"Ostri\"\n\t.balign 4\n\t.byte 0\n\t.balign 4\n";

	// An empty string can only mean an unreadable source here, because even an empty list of
	// sources has a digest.
	std::string srcversion = hex_digest_upper(p.sources, 23, error);
	if (srcversion.empty()) return die(error);
	o << "\t.section .modinfo,\"a\",@progbits\n";
	asm_string(o, "srcversion=" + srcversion);
	asm_string(o, "depends=" + p.depends);
	asm_string(o, "retpoline=Y");
	asm_string(o, "intree=Y");
	asm_string(o, "name=" + p.name);
	asm_string(o, "vermagic=" + p.vermagic);

	o << "\t.section __versions,\"a\",@progbits\n\t.balign 32\n";
	for (auto &imp : sym.imports) {
		// At least one byte of the name field must be left over, since .ascii adds no NUL.
		if (imp.first.size() >= sizeof(modversion_info::name)) return die("import name too long: " + imp.first);
		// The zeros fill the rest of the name field, so all records have the same size:
		// module_layout has 13 characters and gets 13 zeros fewer than the field has bytes.
		// std::hex stays in force until std::dec, without which the count would come out in
		// hexadecimal.
		o << "\t.quad 0x" << std::hex << imp.second << std::dec << "\n\t.ascii \"" << imp.first << "\"\n\t.zero "
		  << sizeof(modversion_info::name) - imp.first.size() << "\n";
	}

	if (!sym.exports.empty()) {
		o << "\t.section __kcrctab,\"a\",@progbits\n\t.balign 4\n";
		for (auto &e : sym.exports)
			o << "__crc_" << e << ":\n\t.long 0x" << std::hex << sym.export_crcs.at(e) << std::dec << "\n";
	}

	// Each .org moves forward to a field and leaves zeros in the gap, which also ends the name.
	// The fields therefore have to come in rising order, and the last .org brings the record to
	// its full size. The two pointers become relocations against init_module and cleanup_module.
	o << "\t.section .gnu.linkonce.this_module,\"aw\",@progbits\n\t.balign 64\n"
	  << "\t.globl __this_module\n\t.type __this_module, @object\n\t.size __this_module, " << MODULE_RECORD_SIZE
	  << "\n__this_module:\n"
	  << "\t.org " << MODULE_RECORD_NAME << "\n\t.ascii \"" << p.name << "\"\n"
	  << "\t.org " << MODULE_RECORD_INIT << "\n\t.quad init_module\n"
	  << "\t.org " << p.exit_offset << "\n\t.quad cleanup_module\n"
	  << "\t.org " << MODULE_RECORD_SIZE << "\n";

	if (!p.btf.empty()) {
		std::vector<uint8_t> data;
		if (!build_btf(p.btf, data, error)) return die(error);
		o << "\t.section .BTF,\"\",@progbits\n";
		// Sixteen bytes to a line, so 40 bytes give lines of 16, 16 and 8. The cast to unsigned
		// makes the stream print a number and not a character.
		for (size_t i = 0; i < data.size(); i += 16) {
			o << "\t.byte ";
			for (size_t k = i; k < data.size() && k < i + 16; k++) o << (k > i ? "," : "") << unsigned(data[k]);
			o << "\n";
		}
	}

	// The compiler identification joins the one of the module's own code.
	int comment = elf.find_section(".comment");
	// Takes the first non-empty string, as the section may begin with a NUL. Repeating it through
	// .ident gives the second of the two equal strings Checker::notes() looks for. A section of
	// zeros only yields an empty string and no line.
	if (comment >= 0) {
		std::vector<uint8_t> c = elf.section_data(comment);
		auto start = std::find_if(c.begin(), c.end(), [](uint8_t b) { return b != 0; });
		std::string first(start, std::find(start, c.end(), uint8_t(0)));
		if (!first.empty()) o << "\t.ident \"" << first << "\"\n";
	}
	// The empty section tells the linker that this object needs no executable stack.
	o << "\t.section .note.GNU-stack,\"\",@progbits\n";
	return 0;
}

// The module's export checksums for the modules that depend on it.
int write_exportcrcs(const PostOptions &p, const PostSymbols &sym)
{
	// Writes the lines read_exportcrcs() reads back. "0x%08x" gives 10 characters, which fit `buf`
	// with their NUL: 42 becomes 0x0000002a. Without exports the file is empty, which the reader
	// accepts.
	std::string sv;
	for (auto &e : sym.exports) {
		char buf[16];
		std::snprintf(buf, sizeof buf, "0x%08x", sym.export_crcs.at(e));
		sv += std::string(buf) + "\t" + e + "\t" + p.name + "\n";
	}
	return write_text(p.exportcrcs_out, sv);
}

int cmd_post(int argc, char **argv)
{
	PostOptions p;
	// post_options() says go on with -1, because 0 already means that help was printed; the steps
	// after it say so with 0.
	if (int rc = post_options(argc, argv, p); rc >= 0) return rc;
	PostLists lists;
	if (int rc = post_lists(p, lists)) return rc;
	std::string error;
	std::vector<uint8_t> bytes;
	ElfFile elf;
	if (!read_file(p.prelinked, bytes, error)) return die(error);
	if (!elf.parse(bytes, error)) return die(p.prelinked + ": " + error);
	PostSymbols sym;
	if (int rc = post_imports(p, lists, elf, sym)) return rc;
	if (int rc = post_exports(p, elf, sym)) return rc;
	std::ostringstream o;
	// The text is built in memory, so an error in the middle of it leaves no half-written assembly
	// behind.
	if (int rc = post_assembly(p, elf, sym, o)) return rc;
	if (int w = write_text(p.out_path, o.str())) return w;
	if (!p.exportcrcs_out.empty()) return write_exportcrcs(p, sym);
	return 0;
}

int cmd_sign(int argc, char **argv)
{
	static const option longopts[] = { { "key", required_argument, nullptr, 'k' },
					   { "cert", required_argument, nullptr, 'c' },
					   { "help", no_argument, nullptr, 'h' },
					   {} };
	std::string key, cert;
	std::vector<std::string> files;
	// Only 'k' and 'c' reach the callback. They are values of long options, not letters in the
	// short option string, so -k itself is unknown.
	int rc = parse_options(argc, argv, longopts, command("sign"), files, [&](int c, const char *a) {
		(c == 'k' ? key : cert) = a;
		return -1;
	});
	if (rc >= 0) return rc;
	if (key.empty() || cert.empty()) return usage_error("--key and --cert are required");
	if (files.size() != 2) return usage_error("needs <in> and <out>");
	std::vector<uint8_t> body, out;
	std::string error;
	SigningKey signer;
	if (!signer.load(key, cert, error)) return die(error);
	if (!read_file(files[0], body, error)) return die(error);
	// Has to pass before signing. The input is then fully in memory, so <in> and <out> may be the
	// same path.
	if (!unsigned_module(body, files[0], error)) return die(error);
	if (!sign_module(body, signer, out, error)) return die(error);
	if (!write_file(files[1], out, error)) return die(error);
	return 0;
}

int cmd_hosttab(int argc, char **argv)
{
	static const option longopts[] = { { "help", no_argument, nullptr, 'h' }, {} };
	std::vector<std::string> args;
	int rc = parse_options(argc, argv, longopts, command("hosttab"), args, [](int, const char *) { return -1; });
	if (rc >= 0) return rc;
	if (args.size() != 2) return usage_error("needs <list> and <out.cpp>");
	std::ifstream in(args[0]);
	if (!in) return die("cannot open " + args[0] + ": " + std::strerror(errno));
	std::string cpp, error;
	// The table is complete in `cpp` before the output file is touched, and the list's name goes
	// along with the stream.
	if (!host_table(in, args[0], cpp, error)) return die(error);
	return write_text(args[1], cpp);
}

int cmd_check(int argc, char **argv)
{
	enum {
		SYMBOLS = 256,
		EXPORTCRCS,
		EXPORTS,
		CERT,
		VERMAGIC,
		EXIT,
		IMPORTS,
		EXPORT_COUNT
	};
	static const option longopts[] = {
		{ "symbols", required_argument, nullptr, SYMBOLS },
		{ "exportcrcs", required_argument, nullptr, EXPORTCRCS },
		{ "exports", required_argument, nullptr, EXPORTS },
		{ "cert", required_argument, nullptr, CERT },
		{ "vermagic", required_argument, nullptr, VERMAGIC },
		{ "exit-offset", required_argument, nullptr, EXIT },
		{ "imports", required_argument, nullptr, IMPORTS },
		{ "export-count", required_argument, nullptr, EXPORT_COUNT },
		{ "help", no_argument, nullptr, 'h' },
		{},
	};
	CheckOptions opt;
	// File names are only collected while parsing and read afterwards, so wrong usage is reported
	// with status 2 before an unreadable file gives status 1.
	std::vector<std::string> exportcrcs, exports, files;
	int rc = parse_options(argc, argv, longopts, command("check"), files, [&](int c, const char *a) {
		uint64_t v = 0;
		switch (c) {
		case SYMBOLS: opt.symbols = a; break;
		case EXPORTCRCS: exportcrcs.push_back(a); break;
		case EXPORTS: exports.push_back(a); break;
		case CERT: opt.cert = a; break;
		case VERMAGIC: opt.vermagic = a; break;
		case EXIT:
			if (!parse_number(a, UINT64_MAX, v) || !valid_exit_offset(v))
				return bad_value("--exit-offset", a, "a pointer slot of the module record");
			opt.exit_offset = v;
			break;
		case IMPORTS:
		case EXPORT_COUNT:
			// The limit of 1048576 keeps the cast to int below from losing anything.
			if (!parse_number(a, 1u << 20, v))
				return bad_value(c == IMPORTS ? "--imports" : "--export-count", a, "a count");
			(c == IMPORTS ? opt.imports : opt.exports) = int(v);
			break;
		}
		return -1;
	});
	if (rc >= 0) return rc;
	if (files.empty()) return usage_error("no module file given");
	if (files.size() > 1) return usage_error("one module file at a time ('" + files[1] + "' is extra)");
	if (opt.symbols.empty()) return usage_error("--symbols LIST is required");
	std::string error;
	for (auto &f : exportcrcs)
		if (!read_exportcrcs(f, opt.dep_crcs, error)) return die(error);
	for (auto &f : exports)
		if (!read_symbol_list(f, opt.export_crcs, error)) return die(error);
	// Tested before the module is read, so that a bad certificate is reported as bad input and not
	// as a problem of the module.
	if (!opt.cert.empty() && !check_certificate(opt.cert, error)) return die(error);
	std::map<std::string, uint32_t> host;
	// `host` is not used again: check_module_data() gets only `opt`, which has the path. Reading
	// the list here makes a bad one end in die(), under the command's name, before the module is
	// looked at.
	if (!read_symbol_list(opt.symbols, host, error)) return die(error);
	std::vector<uint8_t> bytes;
	if (!read_file(files[0], bytes, error)) return die(error);
	std::vector<std::string> problems;
	bool ok = check_module_data(bytes, opt, problems);
	// Each problem is printed before the status is decided, so one run shows all that were
	// collected.
	for (auto &p : problems) std::cerr << files[0] << ": " << p << "\n";
	if (ok) std::cout << files[0] << ": container OK\n";
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	// Without arguments the help goes to stderr with status 2; when asked for, it goes to stdout
	// with status 0.
	if (argc < 2) {
		main_usage(std::cerr);
		return 2;
	}
	std::string first = argv[1];
	if (first == "--help" || first == "-h") {
		main_usage(std::cout);
		return 0;
	}
	if (first == "--version" || first == "-V") {
		std::cout << "modtool (ostri) " << OSTRI_VERSION << "\n";
		return 0;
	}
	for (auto &c : kCommands)
		if (first == c.name) {
			// From here on messages begin with, for example, "modtool check:", and the hint in
			// usage_error() points to that command's own help.
			g_cmd = std::string("modtool ") + c.name;
			try {
				return c.run(argc - 1, argv + 1);
			} catch (const std::exception &e) {
				// Exceptions derived from std::exception that a command lets through end as one
				// message and status 1, like other bad input.
				return die(e.what());
			}
		}
	// Both cases end with status 2; only the wording depends on the leading dash.
	if (!first.empty() && first[0] == '-') return usage_error("unknown option '" + first + "'");
	return usage_error("unknown command '" + first + "'");
}
