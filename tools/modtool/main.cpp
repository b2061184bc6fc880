// modtool: build-time steps of the module container.
//   modtool asm <in.s> <out.s>
//   modtool post --name N --prelinked P.o --symbols LIST --out X.S
//                [--depends a,b] [--exportcrcs F]... [--exports LIST]
//                [--exportcrcs-out F] [--btf DESC] [--vermagic S]
//                [--exit-offset N] [--sources F...]
//   modtool sign --key K --cert C <in> <out>
//   modtool hosttab <LIST> <out.cpp>
//   modtool check <module> --symbols LIST [--exportcrcs F]... [--exports LIST]
//                [--cert C] [--vermagic S] [--exit-offset N]
//                [--imports N] [--export-count N]
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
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


using namespace modtool;

// Runs one build step per call: main() picks the command from the first argument, and the command
// parses the rest, does its work and returns the exit status. die() prints a message and yields 1,
// so callers can return it directly. The post command turns a prelinked object into assembler
// source for the metadata sections, which must be built into the module before sign appends a
// signature to the finished bytes. The post, hosttab and check commands take checksums from symbol
// lists through read_symbol_list(), so a changed prototype changes them alike.
static int die(const std::string& msg) {
  std::cerr << "modtool: " << msg << "\n";
  return 1;
}

static int cmd_asm(int argc, char** argv) {
  if (argc != 4) return die("usage: modtool asm <in.s> <out.s>");
  std::ifstream in(argv[2]);
  if (!in) return die(std::string("cannot open ") + argv[2]);
  // The input is read to its end before the output is opened, so both arguments may name the same
  // file.
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::ofstream out(argv[3], std::ios::trunc);
  for (auto& l : rewrite_asm(lines)) out << l << "\n";
  return out ? 0 : die(std::string("cannot write ") + argv[3]);
}

// Hashes the files as one continuous stream, so their order changes the result but the boundaries
// between them do not. At most 64 digits are available, and an empty file list gives the digest of
// empty input.
static std::string hex_digest_upper(const std::vector<std::string>& files, size_t digits) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto& f : files) {
    std::vector<uint8_t> d;
    read_file(f, d);
    EVP_DigestUpdate(ctx, d.data(), d.size());
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  // The limit is tested before each half byte. With 23 digits, eleven bytes give 22 and the
  // twelfth adds only its high half.
  for (unsigned i = 0; i < len && s.size() < digits; i++) {
    s.push_back(hex[md[i] >> 4]);
    if (s.size() < digits) s.push_back(hex[md[i] & 15]);
  }
  return s;
}

static void asm_string(std::ostream& o, const std::string& s) {
  o << "\t.asciz \"";
  for (char c : s) {
    if (c == '"' || c == '\\') o << '\\';
    o << c;
  }
  o << "\"\n";
}

// Reads the lines that post writes with --exportcrcs-out: hexadecimal checksum, symbol, module.
// The module field is read only to keep the fields in step. Entries are added to `crcs`, so
// several files can be merged, and a later entry for the same symbol replaces the earlier one.
static bool read_exportcrcs(const std::string& path, std::map<std::string, uint32_t>& crcs,
                         std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string crc, name, mod;
  while (in >> crc >> name >> mod) crcs[name] = uint32_t(std::stoul(crc, nullptr, 16));
  return true;
}

static int cmd_post(int argc, char** argv) {
  std::string name, prelinked, symbols, out_path, depends, exports_list, exportcrcs_out, btf;
  std::string vermagic = VERMAGIC_STRING;
  unsigned long exit_offset = MODULE_RECORD_EXIT;
  std::vector<std::string> exportcrcs, sources;
  // The --sources option takes all remaining arguments, so it has to come last.
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    // Consumes the following argument. At the end of the line it gives an empty string, which the
    // check for required options catches for those four.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--name") name = next();
    else if (a == "--prelinked") prelinked = next();
    else if (a == "--symbols") symbols = next();
    else if (a == "--out") out_path = next();
    else if (a == "--depends") depends = next();
    else if (a == "--exportcrcs") exportcrcs.push_back(next());
    else if (a == "--exports") exports_list = next();
    else if (a == "--exportcrcs-out") exportcrcs_out = next();
    else if (a == "--btf") btf = next();
    else if (a == "--vermagic") vermagic = next();
    else if (a == "--exit-offset") exit_offset = std::stoul(next(), nullptr, 0);
    else if (a == "--sources") {
      while (i + 1 < argc) sources.push_back(argv[++i]);
    } else
      return die("unknown option " + a);
  }
  if (name.empty() || prelinked.empty() || symbols.empty() || out_path.empty())
    return die("post: --name, --prelinked, --symbols and --out are required");
  // A name of exactly MODULE_NAME_LEN characters is refused too, as its field needs room for the
  // closing NUL.
  if (name.size() >= MODULE_NAME_LEN) return die("module name too long");
  // The exit pointer takes eight bytes, must be aligned to eight, and has to lie behind the init
  // pointer and inside the record. The order matters because the record is written with .org,
  // which cannot move backwards.
  if (exit_offset < MODULE_RECORD_INIT + 8 || exit_offset + 8 > MODULE_RECORD_SIZE || exit_offset % 8)
    return die("bad exit pointer offset");

  std::string error;
  std::map<std::string, uint32_t> host;
  if (!read_symbol_list(symbols, host, error)) return die(error);
  std::map<std::string, uint32_t> from_deps;
  for (auto& f : exportcrcs)
    if (!read_exportcrcs(f, from_deps, error)) return die(error);

  std::vector<uint8_t> bytes;
  if (!read_file(prelinked, bytes)) return die("cannot read " + prelinked);
  ElfFile elf;
  if (!elf.parse(bytes, error)) return die(prelinked + ": " + error);

  // Imports: every undefined symbol but the module record, which the
  // generated part defines.
  std::vector<std::pair<std::string, uint32_t>> imports;
  std::set<std::string> seen;
  std::vector<std::string> unknown;
  for (auto& s : elf.symbols()) {
    // The null symbol at the start of the table is undefined as well; the test for an empty name
    // drops it.
    if (s.sym.st_shndx != SHN_UNDEF || s.name.empty() || s.name == "__this_module") continue;
    // A name gets one version entry however many times the symbol table lists it.
    if (!seen.insert(s.name).second) continue;
    // The host is asked first, so its checksum wins when a dependency exports the same name. The
    // host's module_layout is left out here because its entry is added once for every module
    // further down.
    auto h = host.find(s.name);
    if (h != host.end() && s.name != "module_layout") {
      imports.push_back({s.name, h->second});
    } else if (from_deps.count(s.name)) {
      imports.push_back({s.name, from_deps[s.name]});
    } else {
      unknown.push_back(s.name);
    }
  }
  // Unknown names are collected first so that one run reports them all.
  if (!unknown.empty()) {
    std::string list;
    for (auto& u : unknown) list += " " + u;
    return die(name + ": imports not exported by the host or a dependency:" + list);
  }
  // Checked before the lookup by operator[] below, which would otherwise create the entry with
  // checksum zero.
  if (!host.count("module_layout")) return die("host symbol list lacks module_layout");

  // Exports, marked by the local __ksymtab_<name> symbols.
  std::vector<std::string> exports;
  // The prefix is ten characters long, so __ksymtab_foo gives foo. Undefined symbols are passed
  // over because they are not exports of this module.
  for (auto& s : elf.symbols())
    if (s.name.rfind("__ksymtab_", 0) == 0 && s.name != "__ksymtab_strings" &&
        s.sym.st_shndx != SHN_UNDEF)
      exports.push_back(s.name.substr(10));
  // Sorting makes the order of the __kcrctab entries and of the checksum file independent of the
  // symbol table.
  std::sort(exports.begin(), exports.end());
  std::map<std::string, uint32_t> export_crcs;
  if (!exports.empty()) {
    if (exports_list.empty()) return die(name + ": exports symbols but has no export list");
    if (!read_symbol_list(exports_list, export_crcs, error)) return die(error);
    // Every export must have a checksum before anything is written, since the later export_crcs[e]
    // would quietly supply zero for a missing one.
    for (auto& e : exports)
      if (!export_crcs.count(e)) return die(name + ": export " + e + " missing from " + exports_list);
  }

  std::ostringstream o;
  o << "# Generated by modtool post for module " << name << "\n";
  // Same two notes as the kernel proper carries.
  o << "\t.section .note.Ostri,\"a\",@note\n\t.balign 4\n"
    << "\t.long 6, 4, 0x101\n\t.asciz \"Ostri\"\n\t.balign 4\n\t.long 0\n"
    << "\t.long 6, 1, 0x100\n\t.asciz \"Ostri\"\n\t.balign 4\n\t.byte 0\n\t.balign 4\n";

  o << "\t.section .modinfo,\"a\",@progbits\n";
  asm_string(o, "srcversion=" + hex_digest_upper(sources, 23));
  asm_string(o, "depends=" + depends);
  asm_string(o, "retpoline=Y");
  asm_string(o, "intree=Y");
  asm_string(o, "name=" + name);
  asm_string(o, "vermagic=" + vermagic);

  o << "\t.section __versions,\"a\",@progbits\n\t.balign 32\n";
  // Comes after the unknown-symbol check and goes last, so even a module without imports has one
  // version entry.
  imports.push_back({"module_layout", host["module_layout"]});
  for (auto& imp : imports) {
    // The name must be shorter than its field, so that the .zero fill leaves at least one NUL
    // behind it. A six-letter name is followed by the field size minus six zero bytes.
    if (imp.first.size() >= sizeof(modversion_info::name)) return die("import name too long: " + imp.first);
    o << "\t.quad 0x" << std::hex << imp.second << std::dec << "\n\t.ascii \"" << imp.first
      << "\"\n\t.zero " << sizeof(modversion_info::name) - imp.first.size() << "\n";
  }

  if (!exports.empty()) {
    o << "\t.section __kcrctab,\"a\",@progbits\n\t.balign 4\n";
    for (auto& e : exports)
      o << "__crc_" << e << ":\n\t.long 0x" << std::hex << export_crcs[e] << std::dec << "\n";
  }

  // Each .org fills the gap up to the given offset with zeros, and the last one brings the record
  // to its full size. The two .quad lines refer to init_module and cleanup_module, which this
  // source does not define, so the code it is linked with has to provide them.
  o << "\t.section .gnu.linkonce.this_module,\"aw\",@progbits\n\t.balign 64\n"
    << "\t.globl __this_module\n\t.type __this_module, @object\n\t.size __this_module, "
    << MODULE_RECORD_SIZE << "\n__this_module:\n"
    << "\t.org " << MODULE_RECORD_NAME << "\n\t.ascii \"" << name << "\"\n"
    << "\t.org " << MODULE_RECORD_INIT << "\n\t.quad init_module\n"
    << "\t.org " << exit_offset << "\n\t.quad cleanup_module\n"
    << "\t.org " << MODULE_RECORD_SIZE << "\n";

  if (!btf.empty()) {
    std::vector<uint8_t> data;
    if (!build_btf(btf, data, error)) return die(error);
    o << "\t.section .BTF,\"\",@progbits\n";
    // Sixteen values go on each line. The cast to unsigned prints a number where a uint8_t would
    // come out as a character.
    for (size_t i = 0; i < data.size(); i += 16) {
      o << "\t.byte ";
      for (size_t k = i; k < data.size() && k < i + 16; k++) o << (k > i ? "," : "") << unsigned(data[k]);
      o << "\n";
    }
  }

  // The compiler identification joins the one of the module's own code.
  int comment = elf.find_section(".comment");
  // The section holds NUL-separated strings and may begin with a NUL, so leading zeros are skipped
  // and only the first string is taken. Without the section or a string in it, no .ident is
  // written.
  if (comment >= 0) {
    std::vector<uint8_t> c = elf.section_data(comment);
    auto start = std::find_if(c.begin(), c.end(), [](uint8_t b) { return b != 0; });
    std::string first(start, std::find(start, c.end(), uint8_t(0)));
    if (!first.empty()) o << "\t.ident \"" << first << "\"\n";
  }
  // An empty section without the executable flag tells the linker that this object needs no
  // executable stack.
  o << "\t.section .note.GNU-stack,\"\",@progbits\n";

  // Opened only now, so a failed check above leaves an existing output file untouched.
  std::ofstream out(out_path, std::ios::trunc);
  out << o.str();
  if (!out) return die("cannot write " + out_path);
  // Written in the layout read_exportcrcs() expects, so a dependent module can pass it to
  // --exportcrcs. A module without exports gets an empty file.
  if (!exportcrcs_out.empty()) {
    std::ofstream sv(exportcrcs_out, std::ios::trunc);
    for (auto& e : exports) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%08x", export_crcs[e]);
      sv << buf << "\t" << e << "\t" << name << "\n";
    }
  }
  return 0;
}

static int cmd_sign(int argc, char** argv) {
  std::string key, cert;
  std::vector<std::string> files;
  // Anything that is not a complete option counts as a file name. A misspelt option or one without
  // its value therefore usually fails the test for exactly two files.
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) key = argv[++i];
    else if (a == "--cert" && i + 1 < argc) cert = argv[++i];
    else files.push_back(a);
  }
  if (key.empty() || cert.empty() || files.size() != 2)
    return die("usage: modtool sign --key K --cert C <in> <out>");
  std::vector<uint8_t> body, out;
  if (!read_file(files[0], body)) return die("cannot read " + files[0]);
  std::string error;
  if (!sign_module(body, key, cert, out, error)) return die(error);
  // Reached only after signing succeeded, with the input fully in memory, so input and output may
  // be the same path.
  if (!write_file(files[1], out)) return die("cannot write " + files[1]);
  return 0;
}

static int cmd_hosttab(int argc, char** argv) {
  if (argc != 4) return die("usage: modtool hosttab <list> <out.cpp>");
  std::map<std::string, uint32_t> crcs;
  std::string error;
  if (!read_symbol_list(argv[2], crcs, error)) return die(error);
  std::ofstream o(argv[3], std::ios::trunc);
  o << "// Generated by modtool hosttab: the host's exports and checksums.\n"
       "#include \"host_exports.h\"\n\n";
  // Declared as bytes: only the address is needed, and weak so that a
  // service the host does not provide resolves to nothing.
  o << "extern \"C\" {\n";
  for (auto& [n, c] : crcs)
    if (n != "module_layout") o << "extern char " << n << "[] __attribute__((weak));\n";
  o << "}\n\nconst host_export host_exports[] = {\n";
  // The map yields names in ascending byte order, so the table comes out sorted. The entry
  // module_layout carries a checksum but no address, hence nullptr and no declaration above.
  for (auto& [n, c] : crcs) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", c);
    o << "    {\"" << n << "\", " << buf << "u, " << (n == "module_layout" ? "nullptr" : n) << "},\n";
  }
  o << "};\nconst unsigned host_export_count = " << crcs.size() << ";\n";
  return o ? 0 : die(std::string("cannot write ") + argv[3]);
}

static int cmd_check(int argc, char** argv) {
  CheckOptions opt;
  std::string file, error;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--symbols") opt.symbols = next();
    else if (a == "--exportcrcs") {
      // Repeated options add to the same map, so the exports of several dependencies can be given.
      if (!read_exportcrcs(next(), opt.dep_crcs, error)) return die(error);
    } else if (a == "--exports") {
      if (!read_symbol_list(next(), opt.export_crcs, error)) return die(error);
    } else if (a == "--cert") opt.cert = next();
    else if (a == "--vermagic") opt.vermagic = next();
    else if (a == "--exit-offset") opt.exit_offset = std::stoul(next(), nullptr, 0);
    else if (a == "--imports") opt.imports = std::stoi(next());
    else if (a == "--export-count") opt.exports = std::stoi(next());
    else file = a;
  }
  if (file.empty() || opt.symbols.empty()) return die("usage: modtool check <module> --symbols LIST ...");
  std::vector<std::string> problems;
  bool ok = check_module(file, opt, problems);
  // Problems are printed whatever the result; the exit status follows only the return value of
  // check_module().
  for (auto& p : problems) std::cout << file << ": " << p << "\n";
  if (ok) std::cout << file << ": container OK\n";
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return die("usage: modtool asm|post|sign|hosttab ...");
  std::string cmd = argv[1];
  if (cmd == "asm") return cmd_asm(argc, argv);
  if (cmd == "post") return cmd_post(argc, argv);
  if (cmd == "sign") return cmd_sign(argc, argv);
  if (cmd == "hosttab") return cmd_hosttab(argc, argv);
  if (cmd == "check") return cmd_check(argc, argv);
  return die("unknown command " + cmd);
}
