// mkimage: packs a kernel proper ELF64 file into a bootable image.
//
//   mkimage --kernel <elf> --output <image> [--config <file>] [--work-dir <dir>]
//           [--level <n>] [--layout <file>] [--quiet]   (mkimage --help)
//
// Steps: check the kernel against the payload contract, write its
// relocation table behind it, compress both as one zstd frame, link the boot
// stage around the payload, check the link (no dynamic relocations, no
// constructors, no absolute relocations outside the 32-bit head, no SSE), and
// write the file with its PE and setup headers filled in.  The config file
// (written by the build) names the linker, the linker scripts and the
// boot-stage objects.

#include "elf64_reader.h"
#include "kernel_payload.h"
#include "output_file.h"
#include "simd_check.h"

#include <elf.h>
#include <getopt.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// After the system headers, whose declarations use names the boot
// headers define as attributes.
#include <boot/image_header.h>

extern char **environ;

#ifndef MKIMAGE_DEFAULT_CONFIG
#define MKIMAGE_DEFAULT_CONFIG "bootimage-link.conf"
#endif
#ifndef MKIMAGE_VERSION
#define MKIMAGE_VERSION "unknown"
#endif

using namespace mkimage;

namespace {

struct Config {
	std::string ld = "ld", cc = "cc", objcopy = "objcopy";
	std::string pm_script, setup_script;
	std::vector<std::string> pm_objects, setup_objects;
};

Config read_config(const std::string &path)
{
	// A directory opens as a stream and reads as empty.
	struct stat st;
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
		throw std::runtime_error("cannot read the link description " + path +
					 ": it is a directory (--config names the file the build writes)");
	std::ifstream f(path);
	if (!f)
		throw std::runtime_error("cannot read the link description " + path + ": " + strerror(errno) +
					 " (the build writes it; --config names another)");
	Config c;
	std::string line;
	unsigned lineno = 0;
	while (std::getline(f, line)) {
		lineno++;
		// A copy edited elsewhere may end its lines with CR LF; the CR
		// would otherwise end up in a program's name.
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.empty() || line[0] == '#')
			continue;
		auto sp = line.find(' ');
		std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
		if (key == "ld") c.ld = val;
		else if (key == "cc") c.cc = val;
		else if (key == "objcopy") c.objcopy = val;
		else if (key == "objdump") {
		} // named by the build; the checks no longer need it
		else if (key == "pm_script")
			c.pm_script = val;
		else if (key == "setup_script") c.setup_script = val;
		else if (key == "pm_object") {
			if (!val.empty()) c.pm_objects.push_back(val);
		} else if (key == "setup_object") {
			if (!val.empty()) c.setup_objects.push_back(val);
		} else throw std::runtime_error(path + ":" + std::to_string(lineno) + ": unknown key '" + key + "'");
	}
	if (c.pm_script.empty() || c.setup_script.empty() || c.pm_objects.empty() || c.setup_objects.empty())
		throw std::runtime_error(path + ": incomplete link description");
	return c;
}

// Runs a tool of the link description with its arguments as given, no shell.
void run(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid;
	int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
	if (rc != 0)
		throw std::runtime_error("cannot run " + args[0] + ": " + strerror(rc));
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			throw std::runtime_error("waiting for " + args[0] + ": " + strerror(errno));
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return;
	std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
					    : "signal " + std::to_string(WTERMSIG(status));
	throw std::runtime_error(args[0] + " failed (" + how + ")");
}

// Text as a string literal for the assembler (and the C preprocessor
// before it): quotes and backslashes escaped, other bytes outside printable
// ASCII as three-digit octal escapes.
std::string asm_string(const std::string &text)
{
	std::string r = "\"";
	for (unsigned char ch : text) {
		if (ch == '"' || ch == '\\') {
			r += '\\';
			r += (char)ch;
		} else if (ch < 0x20 || ch >= 0x7f) {
			char b[5];
			snprintf(b, sizeof b, "\\%03o", ch);
			r += b;
		} else {
			r += (char)ch;
		}
	}
	return r + "\"";
}

std::string hex(uint64_t v)
{
	char b[32];
	snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
	return b;
}

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void put32(std::vector<uint8_t> &img, uint64_t off, uint32_t v) { memcpy(img.data() + off, &v, 4); }
uint32_t get32(const std::vector<uint8_t> &img, uint64_t off)
{
	uint32_t v;
	memcpy(&v, img.data() + off, 4);
	return v;
}

// Absolute relocations are only meaningful in the 32-bit entry code, which
// adds its run-time base itself; anywhere else they would hold link-time
// (zero-based) addresses in an image that runs wherever it was put.
bool absolute_allowed(const std::string &section)
{
	// rfind with position 0 is a prefix test, so subsections such as .text32.foo are accepted too.
	return section.rfind(".head.text", 0) == 0 || section.rfind(".text32", 0) == 0;
}

// A boot-stage file (object or linked part) through the shared reader,
// with its defined symbols; global definitions win over local ones.
struct BootElf {
	std::string path; // as messages name it
	std::unique_ptr<ostri::elf::Reader> reader;
	std::map<std::string, uint64_t> symbols;

	static BootElf load(const std::string &file, const std::string &path)
	{
		BootElf e;
		e.path = path;
		try {
			e.reader = std::make_unique<ostri::elf::Reader>(read_file(file));
			long st = e.reader->symtab_index();
			if (st >= 0)
				for (const auto &y : e.reader->symbols((uint64_t)st)) {
					if (y.sym.st_shndx == SHN_UNDEF || y.name.empty())
						continue;
					if (y.bind() != STB_LOCAL || !e.symbols.count(y.name))
						e.symbols[y.name] = y.sym.st_value;
				}
		} catch (const ostri::elf::Error &err) {
			throw std::runtime_error(path + ": " + err.what());
		}
		return e;
	}
	uint64_t symbol(const std::string &name) const
	{
		auto it = symbols.find(name);
		if (it == symbols.end())
			throw std::runtime_error(path + ": symbol " + name + " missing");
		return it->second;
	}
};

void check_object(const BootElf &e, std::vector<std::string> &errors)
{
	const auto &secs = e.reader->sections();
	for (const auto &rs : secs) {
		if (rs.hdr.sh_type != SHT_RELA || rs.hdr.sh_info >= secs.size())
			continue;
		const auto &target = secs[rs.hdr.sh_info];
		if (!(target.hdr.sh_flags & SHF_ALLOC))
			continue;
		std::string tname = ostri::elf::printable(target.name);
		if (target.name.rfind(".init_array", 0) == 0 || target.name.rfind(".ctors", 0) == 0) {
			errors.push_back(e.path + ": global constructor in " + tname);
			continue;
		}
		if (absolute_allowed(target.name))
			continue;
		std::vector<Elf64_Rela> relas;
		try {
			relas = e.reader->relocations(rs.index);
		} catch (const ostri::elf::Error &err) {
			errors.push_back(e.path + ": " + err.what());
			continue;
		}
		for (const auto &r : relas) {
			uint32_t t = ELF64_R_TYPE(r.r_info);
			if (t == R_X86_64_64 || t == R_X86_64_32 || t == R_X86_64_32S || t == R_X86_64_16 ||
			    t == R_X86_64_8) {
				errors.push_back(e.path + ": absolute relocation (type " + std::to_string(t) + ") in " +
						 tname + " at " + hex(r.r_offset));
				break;
			}
		}
	}
}

// SSE registers are not enabled while the boot stage runs; every object is
// checked, including code the link would drop.
void check_sse(const std::vector<BootElf> &objects, std::vector<std::string> &errors)
{
	int reported = 0;
	for (const auto &e : objects) {
		for (const auto &s : e.reader->sections()) {
			if (s.hdr.sh_type != SHT_PROGBITS || !(s.hdr.sh_flags & SHF_EXECINSTR))
				continue;
			auto code = e.reader->data(s.index);
			for (const auto &f : find_simd(code.data(), code.size()))
				if (reported++ < 5)
					errors.push_back(std::string(f.undecodable ? "undecodable bytes" : "SSE/MMX instruction") +
							 " in " + e.path + " section " + ostri::elf::printable(s.name) + " +" +
							 hex(f.offset) + ": " + f.bytes + " (" + (f.undecodable ? "" : "uses ") +
							 f.what + ")");
		}
	}
}

void check_link(const BootElf &pm, std::vector<std::string> &errors)
{
	for (const char *name : { ".dynamic", ".rela.dyn", ".init_array", ".fini_array", ".interp", ".got", ".plt" }) {
		long i = pm.reader->find_section(name);
		if (i >= 0 && pm.reader->section((uint64_t)i).hdr.sh_size)
			errors.push_back(std::string("linked boot stage has a non-empty ") + name);
	}
}

// Positions count from the start of the protected-mode part, which is linked at zero, whereas
// file_size covers the whole file including the 0x5000 bytes of setup.
struct Layout {
	uint64_t payload_offset, payload_length, frame_size, text_start, rodata_start, data_start,
		edata, bss_start, bss_end, pgtable, image_end, init_size, margin, file_size;
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *buf = nullptr;
	int n = vasprintf(&buf, fmt, ap);
	va_end(ap);
	if (n < 0)
		throw std::runtime_error("out of memory");
	std::string r(buf, (size_t)n);
	free(buf);
	return r;
}

// The key/value record that scripts and tests read (--layout FILE).
std::string layout_record(const Layout &l, const Payload &p, const std::string &kernel)
{
	const uint64_t H = IMAGE_HEAD_OFFSET;
	using ull = unsigned long long;
	std::string r;
	r += "kernel " + kernel + "\n";
	r += format("file_size 0x%llx\n", (ull)l.file_size);
	r += format("setup 0x0 0x%llx\n", (ull)H);
	r += format("protected_mode_entry 0x%llx\n", (ull)H);
	r += format("long_mode_entry 0x%llx\n", (ull)(H + 0x200));
	r += format("payload_offset 0x%llx\n", (ull)l.payload_offset);
	r += format("payload_length 0x%llx\n", (ull)l.payload_length);
	r += format("frame_size 0x%llx\n", (ull)l.frame_size);
	r += format("text 0x%llx\n", (ull)(H + l.text_start));
	r += format("rodata 0x%llx\n", (ull)(H + l.rodata_start));
	r += format("data 0x%llx 0x%llx\n", (ull)(H + l.data_start), (ull)(H + l.edata));
	r += format("bss 0x%llx 0x%llx\n", (ull)(H + l.bss_start), (ull)(H + l.bss_end));
	r += format("page_table_area 0x%llx\n", (ull)(H + l.pgtable));
	r += format("image_end 0x%llx\n", (ull)(H + l.image_end));
	r += format("image_size_from_head 0x%llx\n", (ull)l.image_end);
	r += format("decompressed_payload_size 0x%llx\n", (ull)p.decompressed.size());
	r += format("compressed_payload_size 0x%llx\n", (ull)p.compressed.size());
	r += format("kernel_elf_size 0x%llx\n", (ull)p.kernel.elf_size);
	r += format("kernel_image_footprint 0x%llx\n", (ull)p.kernel.image_footprint);
	r += format("kernel_text_span 0x%llx\n", (ull)p.kernel.text_span);
	r += format("kernel_relocation_limit 0x%llx\n", (ull)p.kernel.relocation_limit);
	r += format("kernel_entry_offset 0x%llx\n", (ull)p.kernel.entry_offset);
	r += format("relocations %zu %zu %zu\n", p.kernel.group1, p.kernel.group2, p.kernel.group3);
	r += format("inplace_margin 0x%llx\n", (ull)l.margin);
	r += format("init_size 0x%llx\n", (ull)l.init_size);
	uint64_t copy = l.init_size - l.image_end;
	r += format("inplace_slack 0x%llx\n", (ull)(copy + l.payload_offset + l.frame_size - p.decompressed.size()));
	return r;
}

// The same facts for a person: file offsets of each region, then the
// kernel proper's figures.
std::string layout_table(const Layout &l, const Payload &p, const std::string &kernel, const std::string &output)
{
	const uint64_t H = IMAGE_HEAD_OFFSET;
	using ull = unsigned long long;
	std::string r = "Image " + output + " (file offsets; the last three regions lie beyond the end of the file):\n";
	r += format("  %-10s %-10s %10s  %s\n", "start", "end", "size KiB", "region");
	auto row = [&](uint64_t start, uint64_t end, const char *what) {
		r += format("  0x%08llx 0x%08llx %10.1f  %s\n", (ull)start, (ull)end, (double)(end - start) / 1024.0, what);
	};
	row(0, H, "headers (MZ, PE, setup header) and real-mode setup");
	row(H, H + 0x200, "32-bit entry (protected_mode_entry)");
	row(H + 0x200, H + l.payload_offset, "64-bit entry (long_mode_entry)");
	row(H + l.payload_offset, H + l.payload_offset + l.payload_length,
	    "compressed kernel proper (zstd frame + size trailer)");
	row(H + l.text_start, H + l.rodata_start, "boot-stage code");
	row(H + l.rodata_start, H + l.data_start, "boot-stage read-only data");
	row(H + l.data_start, H + l.edata, "boot-stage initialised data (end of file)");
	row(H + l.bss_start, H + l.bss_end, "zero-initialised area: stack, boot heap");
	row(H + l.pgtable, H + l.image_end - 0x1000, "page-table area");
	row(H + l.image_end - 0x1000, H + l.image_end, "top page-table page");
	r += "Kernel proper " + kernel + ":\n";
	auto fig = [&](const char *what, uint64_t v) {
		r += format("  %-36s 0x%-10llx %10.1f KiB\n", what, (ull)v, (double)v / 1024.0);
	};
	fig("ELF file", p.kernel.elf_size);
	fig("ELF file + relocation table", p.decompressed.size());
	fig("compressed payload", p.compressed.size());
	fig("footprint from the link address", p.kernel.image_footprint);
	fig("code", p.kernel.text_span);
	fig("relocation limit", p.kernel.relocation_limit);
	fig("entry offset", p.kernel.entry_offset);
	fig("init_size (boot-protocol buffer)", l.init_size);
	fig("in-place decompression margin", l.margin);
	r += format("  relocations: %zu 32-bit (+ displacement), %zu inverse 32-bit (- displacement), "
		    "%zu 64-bit (+ displacement)\n",
		    p.kernel.group1, p.kernel.group2, p.kernel.group3);
	if (!p.compressed.empty())
		r += format("  compression ratio %.2f\n", (double)p.decompressed.size() / (double)p.compressed.size());
	return r;
}

const char kUsage[] =
	"usage: mkimage --kernel <elf> --output <image> [options]\n"
	"Packs a kernel proper (ELF64, see the payload contract in README.md) into a\n"
	"bootable image.\n"
	"\n"
	"  -k, --kernel <elf>     kernel proper to pack\n"
	"  -o, --output <image>   image to write\n"
	"  -c, --config <file>    link description (default: the build's)\n"
	"  -w, --work-dir <dir>   keep the intermediate files in <dir> (default: a\n"
	"                         temporary directory, removed at the end)\n"
	"  -l, --level <1-22>     zstd compression level (default 19)\n"
	"  -L, --layout <file>    also write the layout as key/value lines to <file>\n"
	"  -q, --quiet            no progress and no layout table\n"
	"  -h, --help             this text\n"
	"  -V, --version          the version\n"
	"\n"
	"Exit status: 0 image written, 1 bad input or failed build, 2 usage error.\n";

[[noreturn]] void usage_error(const std::string &msg)
{
	fprintf(stderr, "mkimage: %s (see mkimage --help)\n", msg.c_str());
	exit(2);
}

// Two paths name one file: the same text, the same place once "." and ".."
// and the symbolic links of the existing part are resolved, or, for files
// that exist, the same device and inode (hard links).
bool same_file(const std::string &a, const std::string &b)
{
	if (a == b)
		return true;
	struct stat sa, sb;
	if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
		return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
	std::error_code ea, eb;
	auto ca = std::filesystem::absolute(a, ea), cb = std::filesystem::absolute(b, eb);
	if (!ea && !eb) {
		ca = std::filesystem::weakly_canonical(ca, ea);
		cb = std::filesystem::weakly_canonical(cb, eb);
	}
	return !ea && !eb && ca == cb;
}

// An output written over an input or over the other output would lose
// the user's file, so no two paths may name one file.
void refuse_aliases(const std::vector<std::pair<const char *, std::string>> &paths)
{
	for (size_t j = 1; j < paths.size(); j++)
		for (size_t i = 0; i < j; i++)
			if (!paths[i].second.empty() && !paths[j].second.empty() &&
			    same_file(paths[i].second, paths[j].second))
				usage_error(std::string(paths[j].first) + " '" + paths[j].second + "' and " +
					    paths[i].first + " '" + paths[i].second + "' name the same file");
}

std::string size_text(uint64_t n)
{
	return n < (1u << 20) ? format("%.1f KiB", (double)n / 1024.0) : format("%.1f MiB", (double)n / 1048576.0);
}

// Progress on a terminal: the share of the input consumed, then the ratio.
struct ProgressLine {
	bool on;
	void operator()(uint64_t consumed, uint64_t total, uint64_t produced) const
	{
		if (!on || total == 0)
			return;
		if (consumed < total)
			fprintf(stderr, "\rmkimage: compressing %3u%%", (unsigned)(consumed * 100 / total));
		else
			fprintf(stderr, "\rmkimage: compressed %s to %s, ratio %.2f\n", size_text(total).c_str(),
				size_text(produced).c_str(), produced ? (double)total / (double)produced : 0.0);
		fflush(stderr);
	}
};

// The work directory: a fresh temporary one, removed at the end, or the
// one --work-dir names, kept.
struct WorkDir {
	std::string path;
	bool remove = false;
	~WorkDir()
	{
		if (remove && !path.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(path, ec);
		}
	}
};

int pack(const std::string &kernel, const std::string &output, const std::string &config,
	 const std::string &layout_path, WorkDir &work, int level, bool quiet);

} // namespace

int main(int argc, char **argv)
{
	std::string kernel, output, config = MKIMAGE_DEFAULT_CONFIG, layout_path;
	WorkDir work;
	int level = 19;
	bool quiet = false;
	static const option longopts[] = {
		{ "kernel", required_argument, nullptr, 'k' },
		{ "output", required_argument, nullptr, 'o' },
		{ "config", required_argument, nullptr, 'c' },
		{ "work-dir", required_argument, nullptr, 'w' },
		{ "level", required_argument, nullptr, 'l' },
		{ "layout", required_argument, nullptr, 'L' },
		{ "quiet", no_argument, nullptr, 'q' },
		{ "help", no_argument, nullptr, 'h' },
		{ "version", no_argument, nullptr, 'V' },
		{ nullptr, 0, nullptr, 0 },
	};
	if (argc < 2) {
		fputs(kUsage, stderr);
		return 2;
	}
	opterr = 0;
	int c;
	while ((c = getopt_long(argc, argv, ":k:o:c:w:l:L:qhV", longopts, nullptr)) != -1) {
		switch (c) {
		case 'k': kernel = optarg; break;
		case 'o': output = optarg; break;
		case 'c': config = optarg; break;
		case 'w': work.path = optarg; break;
		case 'L': layout_path = optarg; break;
		case 'q': quiet = true; break;
		case 'l': {
			char *end = nullptr;
			errno = 0;
			long v = strtol(optarg, &end, 10);
			if (errno || end == optarg || *end || v < 1 || v > 22)
				usage_error(std::string("--level '") + optarg + "' is not a number from 1 to 22");
			level = (int)v;
			break;
		}
		case 'h':
			fputs(kUsage, stdout);
			return 0;
		case 'V':
			printf("mkimage %s\n", MKIMAGE_VERSION);
			return 0;
		case ':':
			usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
		default:
			if (optopt)
				usage_error(std::string("unknown option '-") + (char)optopt + "'");
			usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
		}
	}
	if (optind < argc)
		usage_error(std::string("unexpected argument '") + argv[optind] + "'");
	if (kernel.empty() || output.empty())
		usage_error(kernel.empty() ? "--kernel is required" : "--output is required");
	refuse_aliases({ { "--kernel", kernel }, { "--config", config }, { "--output", output }, { "--layout", layout_path } });
	try {
		return pack(kernel, output, config, layout_path, work, level, quiet);
	} catch (const std::exception &e) {
		fprintf(stderr, "mkimage: %s\n", e.what());
		return 1;
	}
}

namespace {

// The work directory: a fresh temporary one, or the one --work-dir names.
void create_work_dir(WorkDir &work)
{
	if (work.path.empty()) {
		const char *tmp = getenv("TMPDIR");
		std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkimage-XXXXXX";
		if (!mkdtemp(t.data()))
			throw std::runtime_error("cannot create a work directory in " + t.substr(0, t.rfind('/')) +
						 ": " + strerror(errno) + " (set TMPDIR, or name one with --work-dir)");
		work.path = t;
		work.remove = true;
	} else if (mkdir(work.path.c_str(), 0755) != 0 && errno != EEXIST) {
		throw std::runtime_error("cannot create work directory " + work.path + ": " + strerror(errno));
	}
}

// Intermediate files are named as such: the user did not name them.
std::string work_name(const WorkDir &work, const std::string &name)
{
	return work.path + "/" + name + (work.remove ? " (in mkimage's temporary work directory)" : "");
}

void in_work_dir(const std::string &name, const std::function<void()> &fn)
{
	try {
		fn();
	} catch (const std::exception &e) {
		throw std::runtime_error(std::string(e.what()) + " (intermediate file " + name + " in the work directory)");
	}
}

// The kernel proper, checked against the contract and compressed.
Payload read_kernel(const std::string &kernel, int level, bool quiet)
{
	std::vector<uint8_t> kernel_elf;
	try {
		kernel_elf = read_file(kernel);
	} catch (const std::exception &e) {
		throw std::runtime_error(std::string(e.what()) + " (--kernel)");
	}
	ProgressLine progress{ !quiet && isatty(2) };
	try {
		return build_payload(kernel_elf, level, std::cref(progress));
	} catch (const KernelError &e) {
		throw std::runtime_error("kernel " + kernel + ": " + e.rule());
	}
}

// The payload and the build constants, as an object for the link.
void compile_payload(const Config &cfg, const WorkDir &work, const Payload &p)
{
	const std::string &wd = work.path;
	in_work_dir("payload.bin", [&] { write_file(wd + "/payload.bin", p.compressed); });
	std::ofstream s(wd + "/payload.S");
	s << "\t.section .payload, \"a\"\n"
	  << "\t.globl compressed_payload\n\t.hidden compressed_payload\n"
	  << "compressed_payload:\n\t.incbin " << asm_string(wd + "/payload.bin") << "\n"
	  << "\t.section .rodata.build_constants, \"a\"\n\t.balign 8\n";
	auto sym = [&](const char *name, const char *dir, uint64_t v) {
		s << "\t.globl " << name << "\n\t.hidden " << name << "\n"
		  << name << ":\n\t" << dir << " " << v << "\n";
	};
	sym("kernel_image_footprint", ".quad", p.kernel.image_footprint);
	sym("kernel_text_span", ".quad", p.kernel.text_span);
	sym("kernel_relocation_limit", ".quad", p.kernel.relocation_limit);
	sym("compressed_payload_size", ".long", p.compressed.size());
	sym("decompressed_payload_size", ".long", p.decompressed.size());
	s << "\t.section .note.GNU-stack, \"\", @progbits\n";
	if (!s.flush())
		throw std::runtime_error("cannot write " + wd + "/payload.S in the work directory: " + strerror(errno));
	s.close();
	run({ cfg.cc, "-c", wd + "/payload.S", "-o", wd + "/payload.o" });
}

BootElf link_protected_mode(const Config &cfg, const WorkDir &work)
{
	const std::string &wd = work.path;
	std::vector<std::string> ld = { cfg.ld, "-m", "elf_x86_64", "-static", "-nostdlib",
					"--no-dynamic-linker", "-z", "noexecstack", "-z", "norelro", "--build-id=none",
					"--gc-sections", "-z", "max-page-size=0x1000", "-T", cfg.pm_script,
					"-u", "long_mode_entry", "-u", "pe_entry", "-u", "pe_entry32",
					"-u", "handover_entry32", "-u", "kernel_info",
					"-Map", wd + "/bootstage.map", "-o", wd + "/bootstage.elf" };
	for (const auto &o : cfg.pm_objects)
		ld.push_back(o);
	ld.push_back(wd + "/payload.o");
	run(ld);
	return BootElf::load(wd + "/bootstage.elf", "linked boot stage " + work_name(work, "bootstage.elf"));
}

// Every finding is reported before the build is refused.
void check_boot_stage(const Config &cfg, const BootElf &pm)
{
	std::vector<std::string> errors;
	std::vector<BootElf> objects;
	for (const auto &o : cfg.pm_objects) {
		objects.push_back(BootElf::load(o, o));
		check_object(objects.back(), errors);
	}
	check_link(pm, errors);
	check_sse(objects, errors);
	if (!errors.empty()) {
		for (const auto &e : errors)
			fprintf(stderr, "mkimage: %s\n", e.c_str());
		throw std::runtime_error("boot stage is not freestanding position-independent code");
	}
}

void link_setup(const Config &cfg, const WorkDir &work)
{
	std::vector<std::string> lds = { cfg.ld, "-m", "elf_i386", "-static", "-nostdlib",
					 "--build-id=none", "-z", "noexecstack", "--no-warn-rwx-segments", "-T", cfg.setup_script, "-o", work.path + "/setup.elf" };
	for (const auto &o : cfg.setup_objects)
		lds.push_back(o);
	run(lds);
}

// Both parts as flat binaries: the real-mode part padded to _head, and the
// protected-mode part.
struct FlatParts {
	std::vector<uint8_t> setup, pm;
};

FlatParts flatten(const Config &cfg, const WorkDir &work)
{
	const std::string &wd = work.path;
	run({ cfg.objcopy, "-O", "binary", wd + "/setup.elf", wd + "/setup.bin" });
	run({ cfg.objcopy, "-O", "binary", wd + "/bootstage.elf", wd + "/bootstage.bin" });
	FlatParts f;
	in_work_dir("setup.bin", [&] { f.setup = read_file(wd + "/setup.bin"); });
	if (f.setup.size() > IMAGE_HEAD_OFFSET)
		throw std::runtime_error("real-mode setup larger than " + hex(IMAGE_HEAD_OFFSET) + " bytes");
	f.setup.resize(IMAGE_HEAD_OFFSET, 0);
	in_work_dir("bootstage.bin", [&] { f.pm = read_file(wd + "/bootstage.bin"); });
	return f;
}

Layout layout_of(const BootElf &pm, const Payload &p)
{
	Layout l{};
	l.payload_offset = pm.symbol("compressed_payload");
	l.payload_length = p.compressed.size();
	l.frame_size = p.frame.size();
	l.text_start = pm.symbol("_text");
	l.rodata_start = pm.symbol("_rodata");
	l.data_start = pm.symbol("_data");
	l.edata = pm.symbol("_edata");
	l.bss_start = pm.symbol("bss_start");
	l.bss_end = pm.symbol("bss_end");
	l.pgtable = pm.symbol("page_table_area");
	l.image_end = pm.symbol("image_end");
	l.margin = p.margin;
	return l;
}

// The image file: the real-mode part, then the protected-mode part up to
// _edata.
std::vector<uint8_t> join(FlatParts &parts, const BootElf &pm, Layout &l)
{
	if (parts.pm.size() > l.edata)
		throw std::runtime_error("protected-mode part has file data beyond _edata");
	parts.pm.resize(l.edata, 0);
	if (pm.symbol("protected_mode_entry") != 0 || pm.symbol("long_mode_entry") != 0x200)
		throw std::runtime_error("entry points not at _head and _head + 0x200");
	std::vector<uint8_t> img = std::move(parts.setup);
	img.insert(img.end(), parts.pm.begin(), parts.pm.end());
	l.file_size = img.size();
	return img;
}

// The relocated copy sits at the end of the buffer, and the end of its
// compressed frame must stay p.margin beyond the end of the decompressed
// data, which grows from the buffer start.
uint64_t init_size(const Layout &l, const Payload &p)
{
	uint64_t inplace = p.decompressed.size() + p.margin + l.image_end - (l.payload_offset + l.frame_size);
	uint64_t need = std::max({ inplace, p.kernel.image_footprint, l.image_end });
	uint64_t size = round_up(need, 0x1000);
	if (size > 0xffffffffull)
		throw std::runtime_error("init_size does not fit in 32 bits");
	return size;
}

void fill_setup_header(std::vector<uint8_t> &img, const Layout &l, const BootElf &pm)
{
	// The 16-bit link is checked by what it put where: "HdrS" at 0x202.
	if (get32(img, IMAGE_HDR_OFFSET(header)) != SETUP_HEADER_MAGIC)
		throw std::runtime_error("setup header not at " + hex(offsetof(boot_params, hdr)));
	put32(img, IMAGE_HDR_OFFSET(syssize), (uint32_t)((l.file_size - IMAGE_HEAD_OFFSET + 15) / 16));
	put32(img, IMAGE_HDR_OFFSET(payload_offset), (uint32_t)l.payload_offset);
	put32(img, IMAGE_HDR_OFFSET(payload_length), (uint32_t)l.payload_length);
	put32(img, IMAGE_HDR_OFFSET(init_size), (uint32_t)l.init_size);
	put32(img, IMAGE_HDR_OFFSET(handover_offset), (uint32_t)pm.symbol("handover_entry32"));
	put32(img, IMAGE_HDR_OFFSET(kernel_info_offset), (uint32_t)pm.symbol("kernel_info"));
}

// RVAs equal file offsets.
void fill_pe_headers(std::vector<uint8_t> &img, const Layout &l, const BootElf &pm)
{
	uint64_t data_rva = IMAGE_HEAD_OFFSET + l.data_start, end_rva = IMAGE_HEAD_OFFSET + l.image_end;
	uint64_t text_size = data_rva - IMAGE_HEAD_OFFSET;
	put32(img, IMAGE_PE_OFFSET(opt.size_of_code), (uint32_t)text_size);
	put32(img, IMAGE_PE_OFFSET(opt.size_of_initialized_data), (uint32_t)(end_rva - data_rva));
	put32(img, IMAGE_PE_OFFSET(opt.address_of_entry_point), (uint32_t)(IMAGE_HEAD_OFFSET + pm.symbol("pe_entry")));
	put32(img, IMAGE_PE_OFFSET(opt.size_of_image), (uint32_t)end_rva);
	put32(img, IMAGE_PE_OFFSET(sections[IMAGE_SEC_TEXT].virtual_size), (uint32_t)text_size);
	put32(img, IMAGE_PE_OFFSET(sections[IMAGE_SEC_TEXT].size_of_raw_data), (uint32_t)text_size);
	put32(img, IMAGE_PE_OFFSET(sections[IMAGE_SEC_DATA].virtual_size), (uint32_t)(end_rva - data_rva));
	put32(img, IMAGE_PE_OFFSET(sections[IMAGE_SEC_DATA].virtual_address), (uint32_t)data_rva);
	put32(img, IMAGE_PE_OFFSET(sections[IMAGE_SEC_DATA].size_of_raw_data), (uint32_t)(l.file_size - data_rva));
	put32(img, IMAGE_PE_OFFSET(sections[IMAGE_SEC_DATA].pointer_to_raw_data), (uint32_t)data_rva);
	// .compat: the 32-bit PE entry.
	image_compat_entry compat;
	memcpy(&compat, img.data() + IMAGE_COMPAT_OFFSET, sizeof compat);
	if (compat.type != 1 || compat.size != sizeof compat || compat.machine != 0x014c)
		throw std::runtime_error(".compat record not at " + hex(IMAGE_COMPAT_OFFSET));
	put32(img, IMAGE_COMPAT_FIELD_OFFSET(entry_point), (uint32_t)(IMAGE_HEAD_OFFSET + pm.symbol("pe_entry32")));
}

int pack(const std::string &kernel, const std::string &output, const std::string &config,
	 const std::string &layout_path, WorkDir &work, int level, bool quiet)
{
	// Claim the outputs first: an unwritable place fails before any work.
	StagedFile image_out(output, "image");
	std::unique_ptr<StagedFile> layout_out;
	if (!layout_path.empty())
		layout_out = std::make_unique<StagedFile>(layout_path, "layout");

	create_work_dir(work);
	Config cfg = read_config(config);
	Payload p = read_kernel(kernel, level, quiet);
	compile_payload(cfg, work, p);
	BootElf pm = link_protected_mode(cfg, work);
	check_boot_stage(cfg, pm);
	link_setup(cfg, work);
	FlatParts parts = flatten(cfg, work);
	Layout l = layout_of(pm, p);
	std::vector<uint8_t> img = join(parts, pm, l);
	l.init_size = init_size(l, p);
	fill_setup_header(img, l, pm);
	fill_pe_headers(img, l, pm);

	image_out.write(img.data(), img.size());
	image_out.finish();
	std::vector<StagedFile *> outs{ &image_out };
	if (layout_out) {
		layout_out->write(layout_record(l, p, kernel));
		layout_out->finish();
		outs.push_back(layout_out.get());
	}
	commit(outs);
	if (!quiet)
		fputs(layout_table(l, p, kernel, output).c_str(), stdout);
	return 0;
}

} // namespace
