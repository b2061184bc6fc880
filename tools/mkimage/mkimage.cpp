// mkimage: packs a kernel proper ELF64 file into a bootable image.
//
//   mkimage --kernel <elf> --output <image> [--config <file>] [--work-dir <dir>]
//           [--level <n>] [--layout <file>] [--quiet]
//
// Steps: check the kernel against the payload contract, write its
// relocation table behind it, compress both as one zstd frame, link the boot
// stage around the payload, check the link (no dynamic relocations, no
// constructors, no absolute relocations outside the 32-bit head, no SSE), and
// write the file with its PE and setup headers filled in.  The config file
// (written by the build) names the linker, the linker scripts and the
// boot-stage objects.

#include "elf_file.h"
#include "kernel_payload.h"

#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef MKIMAGE_DEFAULT_CONFIG
// The build can predefine this. The fallback is a relative name, so without --config it is looked
// up in the current directory.
#define MKIMAGE_DEFAULT_CONFIG "bootimage-link.conf"
#endif

using namespace mkimage;

namespace {

// The tools default to names found through PATH. The scripts and object lists have no default, and
// read_config refuses a file that leaves any of them empty.
struct Config {
	std::string ld = "ld", cc = "cc", objcopy = "objcopy", objdump = "objdump";
	std::string pm_script, setup_script;
	std::vector<std::string> pm_objects, setup_objects;
	std::string version_text;
};

Config read_config(const std::string &path)
{
	std::ifstream f(path);
	if (!f)
		throw std::runtime_error("cannot read config " + path +
					 " (built with the bootimage target's configuration)");
	Config c;
	std::string line;
	while (std::getline(f, line)) {
		if (line.empty() || line[0] == '#')
			continue;
		auto sp = line.find(' ');
		// Only the first space separates, so a value may itself contain spaces. A line without one
		// is all key with an empty value. Repeated object keys add to their list in file order,
		// while for other keys the last line wins.
		std::string key = line.substr(0, sp), val = sp == std::string::npos ? "" : line.substr(sp + 1);
		if (key == "ld") c.ld = val;
		else if (key == "cc") c.cc = val;
		else if (key == "objcopy") c.objcopy = val;
		else if (key == "objdump") c.objdump = val;
		else if (key == "pm_script") c.pm_script = val;
		else if (key == "setup_script") c.setup_script = val;
		else if (key == "pm_object") { if (!val.empty()) c.pm_objects.push_back(val); }
		else if (key == "setup_object") { if (!val.empty()) c.setup_objects.push_back(val); }
		else throw std::runtime_error(path + ": unknown key " + key);
	}
	if (c.pm_script.empty() || c.setup_script.empty() || c.pm_objects.empty() || c.setup_objects.empty())
		throw std::runtime_error(path + ": incomplete link description");
	return c;
}

// Single quotes stop the shell from expanding anything. An embedded quote closes the string, adds
// an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
	std::string r = "'";
	for (char ch : s) {
		if (ch == '\'') r += "'\\''";
		else r += ch;
	}
	return r + "'";
}

// system hands one string to a shell, so every argument is quoted separately. Any nonzero result
// counts as failure, be it an exit status, a signal or a shell that could not start, and the
// exception ends the build.
void run(const std::vector<std::string> &argv)
{
	std::string cmd;
	for (const auto &a : argv)
		cmd += quote(a) + " ";
	int rc = system(cmd.c_str());
	if (rc != 0)
		throw std::runtime_error("command failed: " + cmd);
}

// Returns standard output only; error output still goes to the user. The exit status is known only
// at pclose, so text already collected from a failing command is thrown away.
std::string capture(const std::vector<std::string> &argv)
{
	std::string cmd;
	for (const auto &a : argv)
		cmd += quote(a) + " ";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		throw std::runtime_error("cannot run " + cmd);
	std::string out;
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	if (pclose(p) != 0)
		throw std::runtime_error("command failed: " + cmd);
	return out;
}

std::string hex(uint64_t v)
{
	char b[32];
	snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
	return b;
}

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The caller must ensure that off + 4 lies within img. main does so by padding the image to 0x5000
// bytes first and patching only below that.
void put32(std::vector<uint8_t> &img, uint64_t off, uint32_t v) { memcpy(img.data() + off, &v, 4); }
void put16(std::vector<uint8_t> &img, uint64_t off, uint16_t v) { memcpy(img.data() + off, &v, 2); }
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

// Looks at the input objects because the static link resolves their relocations. Findings are
// appended to errors instead of thrown, which lets main report several at once; an unreadable file
// still throws from load.
void check_object(const std::string &path, std::vector<std::string> &errors)
{
	ElfFile e = ElfFile::load(path);
	if (!e.is64) {
		errors.push_back(path + ": 32-bit object in the 64-bit link");
		return;
	}
	for (const auto &rs : e.sections) {
		if (rs.type != SHT_RELA || rs.info >= e.sections.size())
			continue;
		const auto &target = e.sections[rs.info];
		if (!(target.flags & SHF_ALLOC))
			continue;
		// Constructor tables consist of absolute pointers, so testing for them first gives the
		// more telling message.
		if (target.name.rfind(".init_array", 0) == 0 || target.name.rfind(".ctors", 0) == 0) {
			errors.push_back(path + ": global constructor in " + target.name);
			continue;
		}
		if (absolute_allowed(target.name))
			continue;
		for (uint64_t k = 0; k < rs.size / sizeof(Elf64_Rela); k++) {
			Elf64_Rela r;
			memcpy(&r, e.data.data() + rs.offset + k * sizeof r, sizeof r);
			uint32_t t = ELF64_R_TYPE(r.r_info);
			// PC-relative types are left out because the distance they hold survives moving the
			// whole image.
			if (t == R_X86_64_64 || t == R_X86_64_32 || t == R_X86_64_32S || t == R_X86_64_16 ||
			    t == R_X86_64_8) {
				errors.push_back(path + ": absolute relocation (type " + std::to_string(t) + ") in " +
						 target.name + " at " + hex(r.r_offset));
				// One report for each relocation section is enough to find the object.
				break;
			}
		}
	}
}

// SSE registers are not enabled while the boot stage runs; every object is
// checked, including code the link would drop.
void check_sse(const Config &cfg, const std::vector<std::string> &objects, std::vector<std::string> &errors)
{
	// A single objdump run covers all objects, so the loop below has to remember which file and
	// function the current line belongs to.
	std::vector<std::string> argv = {cfg.objdump, "-d", "--no-show-raw-insn"};
	argv.insert(argv.end(), objects.begin(), objects.end());
	std::istringstream in(capture(argv));
	std::string line, file, func;
	int reported = 0;
	while (std::getline(in, line)) {
		// A line like "a.o:     file format elf64-x86-64" sets file to "a.o".
		auto fmt = line.find(":     file format");
		if (fmt != std::string::npos) {
			file = line.substr(0, fmt);
			continue;
		}
		// Function labels look like "0000000000000000 <name>:", with both the angle bracket and
		// the final colon.
		if (!line.empty() && line.back() == ':' && line.find('<') != std::string::npos) {
			func = line;
			continue;
		}
		// "%mm" finds the MMX registers but does not occur within "%xmm", so each register family
		// needs its own search.
		if (line.find("%xmm") != std::string::npos || line.find("%ymm") != std::string::npos ||
		    line.find("%zmm") != std::string::npos || line.find("%mm") != std::string::npos) {
			// Caps the output at five lines over all objects; a single one already fails the
			// build.
			if (reported++ < 5)
				errors.push_back("SSE/MMX instruction in " + file + " " + func + line);
		}
	}
}

void check_link(const ElfFile &pm, std::vector<std::string> &errors)
{
	// Content in these sections would mean work left for a dynamic loader or for start-up code
	// that runs constructors. An absent or empty section is accepted.
	for (const char *name : {".dynamic", ".rela.dyn", ".init_array", ".fini_array", ".interp", ".got", ".plt"}) {
		const ElfSection *s = pm.section(name);
		if (s && s->size)
			errors.push_back(std::string("linked boot stage has a non-empty ") + name);
	}
}

// Positions count from the start of the protected-mode part, which is linked at zero, whereas
// file_size covers the whole file including the 0x5000 bytes of setup.
struct Layout {
	uint64_t payload_offset, payload_length, frame_size, text_start, rodata_start, data_start,
		edata, bss_start, bss_end, pgtable, image_end, init_size, margin, file_size;
};

void print_layout(FILE *f, const Layout &l, const Payload &p, const std::string &kernel)
{
	// Must equal the setup size that main pads to. It is added to the section positions to give
	// file offsets; payload_offset and init_size are printed without it.
	const uint64_t H = 0x5000;
	fprintf(f, "kernel %s\n", kernel.c_str());
	fprintf(f, "file_size 0x%llx\n", (unsigned long long)l.file_size);
	fprintf(f, "setup 0x0 0x%llx\n", (unsigned long long)H);
	fprintf(f, "protected_mode_entry 0x%llx\n", (unsigned long long)H);
	fprintf(f, "long_mode_entry 0x%llx\n", (unsigned long long)(H + 0x200));
	fprintf(f, "payload_offset 0x%llx\n", (unsigned long long)l.payload_offset);
	fprintf(f, "payload_length 0x%llx\n", (unsigned long long)l.payload_length);
	fprintf(f, "frame_size 0x%llx\n", (unsigned long long)l.frame_size);
	fprintf(f, "text 0x%llx\n", (unsigned long long)(H + l.text_start));
	fprintf(f, "rodata 0x%llx\n", (unsigned long long)(H + l.rodata_start));
	fprintf(f, "data 0x%llx 0x%llx\n", (unsigned long long)(H + l.data_start), (unsigned long long)(H + l.edata));
	fprintf(f, "bss 0x%llx 0x%llx\n", (unsigned long long)(H + l.bss_start), (unsigned long long)(H + l.bss_end));
	fprintf(f, "page_table_area 0x%llx\n", (unsigned long long)(H + l.pgtable));
	fprintf(f, "image_end 0x%llx\n", (unsigned long long)(H + l.image_end));
	fprintf(f, "image_size_from_head 0x%llx\n", (unsigned long long)l.image_end);
	fprintf(f, "decompressed_payload_size 0x%llx\n", (unsigned long long)p.decompressed.size());
	fprintf(f, "compressed_payload_size 0x%llx\n", (unsigned long long)p.compressed.size());
	fprintf(f, "kernel_elf_size 0x%llx\n", (unsigned long long)p.kernel.elf_size);
	fprintf(f, "kernel_image_footprint 0x%llx\n", (unsigned long long)p.kernel.image_footprint);
	fprintf(f, "kernel_text_span 0x%llx\n", (unsigned long long)p.kernel.text_span);
	fprintf(f, "kernel_relocation_limit 0x%llx\n", (unsigned long long)p.kernel.relocation_limit);
	fprintf(f, "kernel_entry_offset 0x%llx\n", (unsigned long long)p.kernel.entry_offset);
	fprintf(f, "relocations %zu %zu %zu\n", p.kernel.group1, p.kernel.group2, p.kernel.group3);
	fprintf(f, "inplace_margin 0x%llx\n", (unsigned long long)l.margin);
	fprintf(f, "init_size 0x%llx\n", (unsigned long long)l.init_size);
	// copy is where the moved boot image starts in the buffer. Adding the frame's end within the
	// image and subtracting the decompressed size gives the real distance, which is at least
	// margin because init_size was rounded up from that requirement.
	uint64_t copy = l.init_size - l.image_end;
	fprintf(f, "inplace_slack 0x%llx\n",
		(unsigned long long)(copy + l.payload_offset + l.frame_size - p.decompressed.size()));
}

int usage()
{
	fprintf(stderr,
		"usage: mkimage --kernel <elf> --output <image> [--config <file>] [--work-dir <dir>]\n"
		"               [--level <1-22>] [--layout <file>] [--quiet]\n");
	return 2;
}

}  // namespace

int main(int argc, char **argv)
{
	std::string kernel, output, config = MKIMAGE_DEFAULT_CONFIG, work, layout_path;
	int level = 19;
	bool quiet = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// Advances i past the value, so the loop does not take it for an option. The next argument
		// is taken as it stands, even if it begins with dashes.
		auto next = [&]() -> std::string {
			if (i + 1 >= argc)
				throw std::runtime_error("missing value for " + a);
			return argv[++i];
		};
		// A missing value and a level that std::stoi rejects both end in the usage text and status
		// 2; failures of the build itself return 1.
		try {
			if (a == "--kernel") kernel = next();
			else if (a == "--output") output = next();
			else if (a == "--config") config = next();
			else if (a == "--work-dir") work = next();
			else if (a == "--level") level = std::stoi(next());
			else if (a == "--layout") layout_path = next();
			else if (a == "--quiet") quiet = true;
			else return usage();
		} catch (const std::exception &e) {
			fprintf(stderr, "mkimage: %s\n", e.what());
			return usage();
		}
	}
	if (kernel.empty() || output.empty())
		return usage();
	// An output named image gets image.work. The intermediate files and the linker map stay there
	// after the run.
	if (work.empty())
		work = output + ".work";

	try {
		// The directory may already exist, so the result is not examined; if it is unusable, the
		// first write_file into it throws.
		mkdir(work.c_str(), 0755);
		Config cfg = read_config(config);
		Payload p = build_payload(read_file(kernel), level);

		// The payload and the build constants, as an object for the link.
		write_file(work + "/payload.bin", p.compressed);
		{
			// The enclosing block matters: the stream is flushed and closed at its end, before the
			// compiler reads payload.S.
			std::ofstream s(work + "/payload.S");
			s << "\t.section .payload, \"a\"\n"
			  << "\t.globl compressed_payload\n\t.hidden compressed_payload\n"
			  << "compressed_payload:\n\t.incbin \"" << work << "/payload.bin\"\n"
			  << "\t.section .rodata.build_constants, \"a\"\n\t.balign 8\n";
			// Defines one labelled constant. Hidden visibility lets references from the boot-stage
			// objects bind within the link instead of through a symbol that could be overridden.
			auto sym = [&](const char *name, const char *dir, uint64_t v) {
				s << "\t.globl " << name << "\n\t.hidden " << name << "\n"
				  << name << ":\n\t" << dir << " " << v << "\n";
			};
			// The 8-byte values come directly after the .balign 8, so the 4-byte ones behind them
			// are aligned without padding. build_payload has already limited the decompressed size
			// to 32 bits.
			sym("kernel_image_footprint", ".quad", p.kernel.image_footprint);
			sym("kernel_text_span", ".quad", p.kernel.text_span);
			sym("kernel_relocation_limit", ".quad", p.kernel.relocation_limit);
			sym("compressed_payload_size", ".long", p.compressed.size());
			sym("decompressed_payload_size", ".long", p.decompressed.size());
			s << "\t.section .note.GNU-stack, \"\", @progbits\n";
		}
		run({cfg.cc, "-c", work + "/payload.S", "-o", work + "/payload.o"});

		// Protected-mode part.
		std::vector<std::string> ld = {cfg.ld, "-m", "elf_x86_64", "-static", "-nostdlib",
			"--no-dynamic-linker", "-z", "noexecstack", "-z", "norelro", "--build-id=none",
			"--gc-sections", "-z", "max-page-size=0x1000", "-T", cfg.pm_script,
			"-u", "long_mode_entry", "-u", "pe_entry", "-u", "pe_entry32",
			"-u", "handover_entry32", "-u", "kernel_info",
			"-Map", work + "/bootstage.map", "-o", work + "/bootstage.elf"};
		// The -u options above keep the entry symbols alive under --gc-sections, which drops
		// whatever nothing refers to. All five are looked up further down, and symbol() throws if
		// one is gone.
		for (const auto &o : cfg.pm_objects)
			ld.push_back(o);
		ld.push_back(work + "/payload.o");
		run(ld);

		// Collects the findings of all three checks, so one run shows every kind of problem before
		// the build stops.
		std::vector<std::string> errors;
		for (const auto &o : cfg.pm_objects)
			check_object(o, errors);
		ElfFile pm = ElfFile::load(work + "/bootstage.elf");
		check_link(pm, errors);
		check_sse(cfg, cfg.pm_objects, errors);
		if (!errors.empty()) {
			for (const auto &e : errors)
				fprintf(stderr, "mkimage: %s\n", e.c_str());
			throw std::runtime_error("boot stage is not freestanding position-independent code");
		}

		// Real-mode part.
		std::vector<std::string> lds = {cfg.ld, "-m", "elf_i386", "-static", "-nostdlib",
			"--build-id=none", "-z", "noexecstack", "--no-warn-rwx-segments", "-T", cfg.setup_script, "-o", work + "/setup.elf"};
		for (const auto &o : cfg.setup_objects)
			lds.push_back(o);
		run(lds);
		ElfFile setup = ElfFile::load(work + "/setup.elf");

		run({cfg.objcopy, "-O", "binary", work + "/setup.elf", work + "/setup.bin"});
		// With the head linked at zero, address 0x200 is byte 0x200 of bootstage.bin and byte
		// 0x5200 of the final image. That is why symbol values serve directly as offsets below.
		run({cfg.objcopy, "-O", "binary", work + "/bootstage.elf", work + "/bootstage.bin"});
		std::vector<uint8_t> img = read_file(work + "/setup.bin");
		if (img.size() > 0x5000)
			throw std::runtime_error("real-mode setup larger than 0x5000 bytes");
		// The protected-mode part has to begin exactly at 0x5000, so a shorter setup part is
		// filled up with zeros.
		img.resize(0x5000, 0);
		std::vector<uint8_t> pmbin = read_file(work + "/bootstage.bin");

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
		if (pmbin.size() > l.edata)
			throw std::runtime_error("protected-mode part has file data beyond _edata");
		// The raw binary may end before _edata if the last bytes have no file contents. Padding
		// makes the file length agree with the sizes written to the headers.
		pmbin.resize(l.edata, 0);
		// Loaders reach these entries by fixed offsets rather than by symbol, so a linker script
		// change that moves either one has to stop the build.
		if (pm.symbol("protected_mode_entry") != 0 || pm.symbol("long_mode_entry") != 0x200)
			throw std::runtime_error("entry points not at _head and _head + 0x200");
		img.insert(img.end(), pmbin.begin(), pmbin.end());
		l.file_size = img.size();

		// init_size: the relocated copy sits at the end of the buffer, and
		// the end of its compressed frame must stay p.margin beyond the end of
		// the decompressed data, which grows from the buffer start.
		uint64_t inplace = p.decompressed.size() + p.margin + l.image_end - (l.payload_offset + l.frame_size);
		// The buffer must also hold the kernel's full memory image, zero-initialised data
		// included, and the boot stage itself, either of which can exceed the in-place need.
		// Rounding up afterwards only widens the margin.
		uint64_t need = std::max({inplace, p.kernel.image_footprint, l.image_end});
		l.init_size = round_up(need, 0x1000);
		if (l.init_size > 0xffffffffull)
			throw std::runtime_error("init_size does not fit in 32 bits");

		// Setup header.
		if (setup.symbol("hdr") != 0x1f1 || get32(img, 0x202) != 0x53726448)
			throw std::runtime_error("setup header not at 0x1f1");
		// Counted in 16-byte units without the setup part and rounded up: 0x21 bytes give 3.
		put32(img, 0x1f4, (uint32_t)((l.file_size - 0x5000 + 15) / 16));
		// Relative to the protected-mode part, so 0x5000 is not added, unlike in the PE fields
		// below. The length includes the 4-byte size trailer.
		put32(img, 0x248, (uint32_t)l.payload_offset);
		put32(img, 0x24c, (uint32_t)l.payload_length);
		put32(img, 0x260, (uint32_t)l.init_size);
		put32(img, 0x264, (uint32_t)pm.symbol("handover_entry32"));
		put32(img, 0x268, (uint32_t)pm.symbol("kernel_info"));

		// PE headers: RVAs equal file offsets.
		uint64_t data_rva = 0x5000 + l.data_start, end_rva = 0x5000 + l.image_end;
		// Everything from 0x5000 up to _data counts as code here, including any read-only data
		// placed before it.
		uint64_t text_size = data_rva - 0x5000;
		put32(img, 0x5c, (uint32_t)text_size);                 // SizeOfCode
		put32(img, 0x60, (uint32_t)(end_rva - data_rva));      // SizeOfInitializedData
		put32(img, 0x68, (uint32_t)(0x5000 + pm.symbol("pe_entry")));
		put32(img, 0x90, (uint32_t)end_rva);                   // SizeOfImage
		// Section headers are 40 bytes each and start at 0xf8, so the third is at 0x148 and the
		// fourth at 0x170. The text entry gets only its two sizes, while the data entry also gets
		// its start, which depends on the link.
		const uint64_t text_sec = 0xf8 + 2 * 40, data_sec = 0xf8 + 3 * 40;
		put32(img, text_sec + 8, (uint32_t)text_size);
		put32(img, text_sec + 16, (uint32_t)text_size);
		// The virtual size runs to image_end but the raw size stops with the file, and the loader
		// zero-fills the difference. With _data at 0x9000, _edata at 0xa000 and image_end at
		// 0x20000 they are 0x17000 and 0x1000.
		put32(img, data_sec + 8, (uint32_t)(end_rva - data_rva));
		put32(img, data_sec + 12, (uint32_t)data_rva);
		put32(img, data_sec + 16, (uint32_t)(l.file_size - data_rva));
		put32(img, data_sec + 20, (uint32_t)data_rva);
		// .compat: the 32-bit PE entry.
		if (setup.symbol("compat_table") != 0x4000 || img[0x4000] != 1 || img[0x4001] != 8)
			throw std::runtime_error(".compat record not at 0x4000");
		put32(img, 0x4004, (uint32_t)(0x5000 + pm.symbol("pe_entry32")));
		(void)put16;

		// The output path is first written here, after all checks and patches, so a build that
		// fails earlier leaves an existing image as it was.
		write_file(output, img);
		if (!layout_path.empty()) {
			FILE *f = fopen(layout_path.c_str(), "w");
			if (!f)
				throw std::runtime_error("cannot write " + layout_path);
			print_layout(f, l, p, kernel);
			fclose(f);
		}
		// --quiet silences only this copy; a file requested with --layout is written either way.
		if (!quiet)
			print_layout(stdout, l, p, kernel);
	} catch (const std::exception &e) {
		fprintf(stderr, "mkimage: %s\n", e.what());
		return 1;
	}
	return 0;
}
