// Checks a test kernel report of a UEFI boot against the firmware's final
// memory map that the kernel found through efi_info:
//   - every descriptor of a known type lies in one e820 entry of its type;
//   - the kernel runs from an EfiLoaderCode range, 2 MiB aligned, >= 16 MiB;
//   - efi_info carries the expected loader signature and 48-byte descriptors;
//   - with --nokaslr the kernel runs at its link address, bit 1 of loadflags
//     clear; without it bit 1 is set.
// usage: check_efi_report LOG --sig EL64|EL32 [--nokaslr] [--nosoftreserve]
//                         [--min-e820 N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Reads the log once, sorting its lines into firmware descriptors, e820 entries and a few single
// values, and only then judges them together. Each broken rule goes through fail(), which counts
// and carries on, so one run can show several problems. The exit status is 0 when all rules hold,
// 1 after a failure and 2 when no log is named.
struct Desc {
	unsigned type;
	unsigned long long start, pages, attr;
};
struct E820 {
	unsigned long long addr, size;
	unsigned type;
};

int failures;
void fail(const std::string &m)
{
	// Prints the first ten messages only, but goes on counting, so the total at the end is
	// complete.
	if (failures++ < 10)
		fprintf(stderr, "FAIL: %s\n", m.c_str());
}

unsigned e820_type(const Desc &d, bool softreserve)
{
	switch (d.type) {
	case 1:
	case 2:
	case 3:
	case 4:
	case 7:
		return softreserve && (d.attr & 0x40000) ? 0xefffffffu : 1;
	case 8: return 5;
	case 9: return 3;
	case 10: return 4;
	case 14: return 7;
	case 15: return 1;
	default: return 2;
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return 2;
	std::string sig = "EL64";
	bool nokaslr = false, softreserve = true;
	unsigned min_e820 = 1;
	for (int i = 2; i < argc; i++) {
		if (!strcmp(argv[i], "--sig") && i + 1 < argc)
			sig = argv[++i];
		else if (!strcmp(argv[i], "--nokaslr"))
			nokaslr = true;
		else if (!strcmp(argv[i], "--nosoftreserve"))
			softreserve = false;
		else if (!strcmp(argv[i], "--min-e820") && i + 1 < argc)
			min_e820 = (unsigned)atoi(argv[++i]);
	}

	std::ifstream in(argv[1]);
	std::string line;
	std::vector<Desc> descs;
	std::vector<E820> e820;
	// All ones stands for "not reported". A phys_base left that way fails the alignment check,
	// since its low 21 bits are set.
	unsigned long long phys_base = ~0ull, virt_delta = ~0ull, loadflags = ~0ull;
	std::string efi_line;
	bool pass = false;
	std::regex desc_re(R"(tk: efi_desc \d+ (\d+) (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+))");
	std::regex e820_re(R"(tk: e820(?:_ext)? \d+ (0x[0-9a-f]+) (0x[0-9a-f]+) (\d+))");
	std::regex hex_re(R"(tk: (phys_base|virt_delta|loadflags) (0x[0-9a-f]+))");
	std::smatch m;
	while (std::getline(in, line)) {
		// regex_search accepts text in front of "tk:", so a console prefix on the line does no
		// harm.
		if (std::regex_search(line, m, desc_re))
			descs.push_back({ (unsigned)std::stoul(m[1]), std::stoull(m[2], nullptr, 16),
					  std::stoull(m[3], nullptr, 16), std::stoull(m[4], nullptr, 16) });
		else if (std::regex_search(line, m, e820_re))
			e820.push_back({ std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16),
					 (unsigned)std::stoul(m[3]) });
		else if (std::regex_search(line, m, hex_re)) {
			unsigned long long v = std::stoull(m[2], nullptr, 16);
			if (m[1] == "phys_base") phys_base = v;
			else if (m[1] == "virt_delta") virt_delta = v;
			else loadflags = v;
		} else if (line.find("tk: efi signature=") != std::string::npos)
			efi_line = line;
		else if (line.find("tk: result PASS") != std::string::npos)
			pass = true;
	}

	if (!pass)
		fail("test kernel did not report PASS");
	// The signature is four ASCII characters read as a little-endian number: 0x34364c45 is the
	// bytes 45 4c 36 34, "EL64".
	const char *want_sig = sig == "EL32" ? "signature=0x32334c45" : "signature=0x34364c45";
	// If the log had no such line, efi_line is empty and both this check and the next one fail.
	if (efi_line.find(want_sig) == std::string::npos)
		fail("efi_info signature: " + efi_line);
	if (efi_line.find("memdesc_size=0x30") == std::string::npos)
		fail("descriptor size: " + efi_line);
	if (descs.empty())
		fail("no firmware memory map in the report");
	if (e820.size() < min_e820)
		fail("only " + std::to_string(e820.size()) + " e820 entries");

	for (const Desc &d : descs) {
		// Types above 15 have no fixed counterpart, so they are not compared.
		if (d.type > 15)
			continue;
		unsigned want = e820_type(d, softreserve);
		// The end is exclusive and pages are always 4096 bytes: 16 pages from 0x100000 end at
		// 0x110000.
		unsigned long long end = d.start + d.pages * 4096;
		bool ok = false;
		for (const E820 &e : e820)
			if (e.addr <= d.start && end <= e.addr + e.size && e.type == want)
				ok = true;
		if (!ok) {
			char b[160];
			snprintf(b, sizeof b, "descriptor type %u [%#llx, %#llx) not in an e820 entry of type %u",
				 d.type, d.start, end, want);
			fail(b);
		}
	}

	bool in_loader_code = false;
	for (const Desc &d : descs)
		if (d.type == 1 && d.start <= phys_base && phys_base < d.start + d.pages * 4096)
			in_loader_code = true;
	if (!in_loader_code)
		fail("kernel not inside an EfiLoaderCode range");
	// The mask is 2 MiB - 1. 0x1200000 passes, 0x1100000 is misaligned, and 0xe00000 is aligned
	// but below 16 MiB.
	if (phys_base & 0x1fffff || phys_base < 0x1000000)
		fail("kernel placement not 2 MiB aligned at or above 16 MiB");
	if (nokaslr && (virt_delta != 0 || (loadflags & 2)))
		fail("nokaslr: kernel moved or loadflags bit 1 set");
	if (!nokaslr && !(loadflags & 2))
		fail("randomised placement without loadflags bit 1");

	if (failures) {
		fprintf(stderr, "%d failures\n", failures);
		return 1;
	}
	printf("ok: %zu descriptors, %zu e820 entries\n", descs.size(), e820.size());
	return 0;
}
