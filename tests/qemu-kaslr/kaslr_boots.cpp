// Boots the image many times under QEMU and checks every placement the test
// kernel reports: 2 MiB aligned, inside one RAM entry of the map it was
// handed, clear of everything the boot stage must keep (image, initrd,
// command line, boot_params, setup_data), virtual offset inside the 1 GiB
// window, and optional bounds.  Prints how spread the placements are.
//
//   kaslr_boots [options] -- QEMU [qemu args...]
//
//   --layout FILE       the image builder's layout record of the image the
//                       command boots (sizes, payload offset)
//   --boots N           number of boots (default 30)
//   --jobs N            boots running at once (default 4)
//   --timeout S         per boot (default 20)
//   --mem SIZE          -m value; repeat to cycle sizes over the boots
//   --logdir DIR        serial logs (default .)
//   --initrd-size N     create DIR/initrd.img of N MiB; "@INITRD@" in the
//                       QEMU args names it
//   --srat START:SIZE   create DIR/srat.bin, an SRAT with one
//                       non-hot-pluggable memory range; "@SRAT@" names it
//   --avoid START:SIZE  no placement may overlap this range (repeatable)
//   --phys-min ADDR     every placement starts at or above ADDR
//   --phys-end-max ADDR every placement ends at or below ADDR
//   --paging 4|5        the kernel must run with this many levels
//   --fixed             placement must not be random (nokaslr)
//   --phys-eq ADDR      every placement is exactly ADDR
//   --expect RE         a line of every boot's log matches RE (repeatable)
//   --reject RE         no line of any boot's log matches RE (repeatable)
//   --min-distinct F    distinct physical and virtual values >= F * boots
//                       per memory size (default 0.5; 0 disables)
#include "image_files.h"
#include "qemu_util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using u64 = unsigned long long;
constexpr u64 M2 = 0x200000, G1 = 0x40000000;
u64 NEEDED; // the kernel proper's footprint as the boot stage sizes it

struct options {
	std::string layout, logdir = ".";
	int boots = 30, jobs = 4;
	double timeout = 20;
	std::vector<std::string> mems;
	u64 initrd_mib = 0;
	bool srat = false;
	u64 srat_start = 0, srat_size = 0;
	u64 phys_min = 0, phys_end_max = ~0ull;
	std::vector<std::pair<u64, u64>> avoid;
	int paging = 0;
	bool fixed = false;
	bool phys_eq_set = false;
	u64 phys_eq = 0;
	std::vector<std::string> expect, reject;
	double min_distinct = 0.5;
	std::vector<std::string> qemu;
};

[[noreturn]] void die(const std::string &msg)
{
	fprintf(stderr, "kaslr_boots: %s\n", msg.c_str());
	exit(2);
}

u64 num(const std::string &s)
{
	char *end;
	errno = 0;
	u64 v = strtoull(s.c_str(), &end, 0);
	if (errno || end == s.c_str())
		die("bad number " + s);
	switch (*end) {
	case 'K':
	case 'k': v <<= 10; break;
	case 'M':
	case 'm': v <<= 20; break;
	case 'G':
	case 'g': v <<= 30; break;
	default: break;
	}
	return v;
}

options parse(int argc, char **argv)
{
	options o;
	int i = 1;
	auto val = [&](const char *name) -> std::string {
		if (i + 1 >= argc)
			die(std::string("missing value for ") + name);
		return argv[++i];
	};
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			for (i++; i < argc; i++)
				o.qemu.push_back(argv[i]);
			break;
		}
		if (a == "--layout") o.layout = val("--layout");
		else if (a == "--boots") o.boots = (int)num(val("--boots"));
		else if (a == "--jobs") o.jobs = (int)num(val("--jobs"));
		else if (a == "--timeout") o.timeout = atof(val("--timeout").c_str());
		else if (a == "--mem") o.mems.push_back(val("--mem"));
		else if (a == "--logdir") o.logdir = val("--logdir");
		else if (a == "--initrd-size") o.initrd_mib = num(val("--initrd-size"));
		else if (a == "--srat") {
			std::string v = val("--srat");
			auto c = v.find(':');
			if (c == std::string::npos)
				die("--srat START:SIZE");
			o.srat = true;
			o.srat_start = num(v.substr(0, c));
			o.srat_size = num(v.substr(c + 1));
		} else if (a == "--avoid") {
			std::string v = val("--avoid");
			auto c = v.find(':');
			if (c == std::string::npos)
				die("--avoid START:SIZE");
			o.avoid.push_back({ num(v.substr(0, c)), num(v.substr(c + 1)) });
		} else if (a == "--phys-min") o.phys_min = num(val("--phys-min"));
		else if (a == "--phys-end-max") o.phys_end_max = num(val("--phys-end-max"));
		else if (a == "--paging") o.paging = (int)num(val("--paging"));
		else if (a == "--fixed") o.fixed = true;
		else if (a == "--phys-eq") {
			o.phys_eq_set = true;
			o.phys_eq = num(val("--phys-eq"));
		} else if (a == "--expect") o.expect.push_back(val("--expect"));
		else if (a == "--reject") o.reject.push_back(val("--reject"));
		else if (a == "--min-distinct") o.min_distinct = atof(val("--min-distinct").c_str());
		else die("unknown option " + a);
	}
	if (o.qemu.empty() || o.layout.empty())
		die("usage: kaslr_boots --layout FILE [options] -- QEMU args...");
	if (o.mems.empty())
		o.mems.push_back("1G");
	return o;
}

void write_file(const std::string &path, const std::vector<unsigned char> &data)
{
	if (!qemu_util::save_bytes(path, data))
		die("cannot write " + path);
}

template <typename T> void put(std::vector<unsigned char> &b, size_t off, T v)
{
	memcpy(&b[off], &v, sizeof(v));
}

// A table QEMU appends with -acpitable: header, reserved fields, one memory
// affinity entry (proximity 0, enabled, not hot-pluggable).
std::vector<unsigned char> make_srat(u64 start, u64 size)
{
	std::vector<unsigned char> t(48 + 40, 0);
	memcpy(&t[0], "SRAT", 4);
	put<unsigned>(t, 4, (unsigned)t.size());
	t[8] = 3; // revision
	memcpy(&t[10], "OSTRI ", 6);
	memcpy(&t[16], "KASLRTST", 8);
	put<unsigned>(t, 24, 1);
	memcpy(&t[28], "OSTR", 4);
	put<unsigned>(t, 32, 1);
	put<unsigned>(t, 36, 1); // table revision
	size_t m = 48;
	t[m] = 1;
	t[m + 1] = 40;
	put<u64>(t, m + 8, start);
	put<u64>(t, m + 16, size);
	put<unsigned>(t, m + 28, 1); // enabled
	unsigned char sum = 0;
	for (auto c : t)
		sum += c;
	t[9] = (unsigned char)-sum;
	return t;
}

struct range {
	u64 start, size;
	const char *what;
};

struct report {
	bool complete = false, pass = false, halted = false;
	std::string fail;
	u64 phys = 0, delta = 0, bp = 0, ramdisk = 0, ramdisk_size = 0, cmdline = 0,
	    cmdline_len = 0, code32_start = 0, init_size = 0, loadflags = 0;
	int paging = 0;
	std::vector<range> ram;
	std::vector<range> setup_data;
	std::vector<std::string> lines;
};

report parse_log(const std::string &path)
{
	report r;
	std::ifstream f(path);
	std::string line;
	while (std::getline(f, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		r.lines.push_back(line);
		if (line.find(" -- System halted") != std::string::npos)
			r.halted = true;
		auto p = line.find("tk: ");
		if (p == std::string::npos)
			continue;
		std::istringstream in(line.substr(p + 4));
		std::string k;
		in >> k;
		auto hex = [&]() {
			std::string v;
			in >> v;
			return strtoull(v.c_str(), nullptr, 0);
		};
		if (k == "phys_base") r.phys = hex();
		else if (k == "virt_delta") r.delta = hex();
		else if (k == "boot_params") r.bp = hex();
		else if (k == "ramdisk_image") r.ramdisk = hex();
		else if (k == "ramdisk_size") r.ramdisk_size = hex();
		else if (k == "cmd_line_ptr") r.cmdline = hex();
		else if (k == "code32_start") r.code32_start = hex();
		else if (k == "init_size") r.init_size = hex();
		else if (k == "loadflags") r.loadflags = hex();
		else if (k == "paging") in >> r.paging;
		else if (k == "cmdline") {
			auto q1 = line.find('"'), q2 = line.rfind('"');
			r.cmdline_len = q1 != std::string::npos && q2 > q1 ? q2 - q1 - 1 : 0;
		} else if (k == "e820") {
			u64 idx = hex(), a = hex(), s = hex(), t = hex();
			(void)idx;
			if (t == 1)
				r.ram.push_back({ a, s, "ram" });
		} else if (k == "setup_data") {
			u64 a = hex();
			std::string rest;
			std::getline(in, rest);
			auto l = rest.find("len=");
			u64 len = l == std::string::npos ? 0 : strtoull(rest.c_str() + l + 4, nullptr, 0);
			r.setup_data.push_back({ a, 16 + len, "setup_data" });
		} else if (k == "result") {
			std::string v;
			in >> v;
			r.complete = true;
			r.pass = v == "PASS";
			if (!r.pass)
				std::getline(in, r.fail);
		}
	}
	return r;
}

bool overlaps(u64 a, u64 as, u64 b, u64 bs) { return a < b + bs && b < a + as; }

struct image_info {
	u64 copy_size = 0, payload_offset = 0;
};

image_info read_layout(const std::string &path)
{
	if (!std::ifstream(path))
		die("cannot read " + path);
	std::map<std::string, uint64_t> v = read_image_layout(path);
	for (const char *k : { "image_size_from_head", "payload_offset", "decompressed_payload_size",
			       "kernel_image_footprint" })
		if (!v.count(k))
			die(std::string("layout lacks ") + k);
	image_info ii;
	ii.copy_size = v["image_size_from_head"];
	ii.payload_offset = v["payload_offset"];
	u64 size = std::max(v["decompressed_payload_size"], v["kernel_image_footprint"]);
	NEEDED = (size + M2 - 1) & ~(M2 - 1);
	return ii;
}

// Ranges the boot stage had to keep clear, from what the kernel reports.
std::vector<range> kept_ranges(const report &r, const image_info &ii)
{
	u64 start = std::max<u64>((r.code32_start + M2 - 1) & ~(M2 - 1), 0x1000000);
	u64 end = start + r.init_size;
	// The running copy sits at the buffer's end; its payload is still read.
	u64 input = end - ii.copy_size + ii.payload_offset;
	std::vector<range> k = { { input, end - input, "image" },
				 { r.ramdisk, r.ramdisk_size, "initrd" },
				 { r.bp, 4096, "boot_params" } };
	if (r.cmdline)
		k.push_back({ r.cmdline, r.cmdline_len + 1, "cmdline" });
	for (auto &s : r.setup_data)
		k.push_back(s);
	return k;
}

// The 2 MiB-aligned places that satisfy every rule: the count of slots
// the placement code draws from (without SRAT or option limits).
u64 legal_slots(const report &r, const image_info &ii, u64 limit)
{
	u64 start = std::max<u64>((r.code32_start + M2 - 1) & ~(M2 - 1), 0x1000000);
	u64 minimum = (std::min<u64>(start, 0x20000000) + M2 - 1) & ~(M2 - 1);
	auto kept = kept_ranges(r, ii);
	u64 n = 0;
	for (auto &e : r.ram) {
		for (u64 p = std::max((e.start + M2 - 1) & ~(M2 - 1), minimum);
		     p + NEEDED <= e.start + e.size && p + NEEDED <= limit; p += M2) {
			bool ok = true;
			for (auto &k : kept)
				ok &= !overlaps(p, NEEDED, k.start, k.size);
			n += ok;
		}
	}
	return n;
}

std::string check(const report &r, const options &o, const image_info &ii)
{
	if (r.halted)
		return "boot stage halted";
	if (!r.complete)
		return "no result line (timeout or crash)";
	if (!r.pass)
		return "test kernel FAIL" + r.fail;
	if (o.paging && r.paging != o.paging)
		return "paging " + std::to_string(r.paging);
	for (auto &e : o.expect) {
		std::regex re(e);
		bool found = false;
		for (auto &l : r.lines)
			found |= std::regex_search(l, re);
		if (!found)
			return "no line matches \"" + e + "\"";
	}
	for (auto &e : o.reject) {
		std::regex re(e);
		for (auto &l : r.lines)
			if (std::regex_search(l, re))
				return "line \"" + l + "\" matches \"" + e + "\"";
	}
	if (o.phys_eq_set && r.phys != o.phys_eq) {
		char b[80];
		snprintf(b, sizeof(b), "placement 0x%llx, not 0x%llx", r.phys, o.phys_eq);
		return b;
	}
	if (o.fixed) {
		if (r.loadflags & 2)
			return "randomised flag set";
		return "";
	}
	if (!(r.loadflags & 2))
		return "randomised flag clear";
	char buf[200];
	if (r.phys % M2 || r.delta % M2)
		return "misaligned placement";
	if (0x1000000 + r.delta + NEEDED > G1)
		return "virtual offset beyond the window";
	bool in_ram = false;
	for (auto &e : r.ram)
		in_ram |= r.phys >= e.start && r.phys + NEEDED <= e.start + e.size;
	if (!in_ram) {
		snprintf(buf, sizeof(buf), "placement 0x%llx not inside one RAM entry", r.phys);
		return buf;
	}
	// Left at the buffer's start, the kernel is decompressed in place over
	// the running copy by design; only a random pick must keep clear.
	u64 start = std::max<u64>((r.code32_start + M2 - 1) & ~(M2 - 1), 0x1000000);
	for (auto &k : kept_ranges(r, ii))
		if (r.phys != start && overlaps(r.phys, NEEDED, k.start, k.size)) {
			snprintf(buf, sizeof(buf), "placement 0x%llx overlaps %s [0x%llx, +0x%llx)", r.phys,
				 k.what, k.start, k.size);
			return buf;
		}
	for (auto &[start, size] : o.avoid)
		if (overlaps(r.phys, NEEDED, start, size)) {
			snprintf(buf, sizeof(buf), "placement 0x%llx overlaps the range [0x%llx, +0x%llx)",
				 r.phys, start, size);
			return buf;
		}
	if (r.phys < o.phys_min || r.phys + NEEDED > o.phys_end_max) {
		snprintf(buf, sizeof(buf), "placement 0x%llx outside the allowed bounds", r.phys);
		return buf;
	}
	return "";
}

struct job {
	pid_t pid;
	int index;
	std::chrono::steady_clock::time_point start;
};

} // namespace

int main(int argc, char **argv)
{
	options o = parse(argc, argv);
	image_info ii = read_layout(o.layout);
	std::string initrd = o.logdir + "/initrd.img", srat = o.logdir + "/srat.bin";
	if (o.initrd_mib) {
		std::vector<unsigned char> d(o.initrd_mib << 20);
		for (size_t i = 0; i < d.size(); i++)
			d[i] = (unsigned char)(i * 131 + 7);
		write_file(initrd, d);
	}
	if (o.srat)
		write_file(srat, make_srat(o.srat_start, o.srat_size));

	auto log_of = [&](int i) { return o.logdir + "/boot-" + std::to_string(i) + ".log"; };
	auto mem_of = [&](int i) { return o.mems[(size_t)i % o.mems.size()]; };

	std::vector<job> running;
	int next = 0;
	while (next < o.boots || !running.empty()) {
		while (next < o.boots && (int)running.size() < o.jobs) {
			std::vector<std::string> args = o.qemu;
			for (auto &a : args) {
				for (auto [key, value] : { std::pair<std::string, std::string>{ "@INITRD@", initrd },
							   { "@SRAT@", srat } }) {
					for (size_t p; (p = a.find(key)) != std::string::npos;)
						a.replace(p, key.size(), value);
				}
			}
			std::string log = log_of(next);
			unlink(log.c_str());
			std::vector<std::string> extra = { "-m", mem_of(next), "-serial", "file:" + log,
							   "-display", "none", "-monitor", "none", "-no-reboot",
							   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04" };
			args.insert(args.begin() + 1, extra.begin(), extra.end());
			pid_t pid = qemu_util::spawn(args);
			if (pid < 0)
				die("fork failed");
			running.push_back({ pid, next, std::chrono::steady_clock::now() });
			next++;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		for (auto it = running.begin(); it != running.end();) {
			int status;
			pid_t w = waitpid(it->pid, &status, WNOHANG);
			double age = std::chrono::duration<double>(std::chrono::steady_clock::now() - it->start).count();
			if (w == 0 && age > o.timeout) {
				kill(it->pid, SIGKILL);
				waitpid(it->pid, &status, 0);
				w = it->pid;
			}
			if (w == it->pid)
				it = running.erase(it);
			else
				++it;
		}
	}

	int failures = 0;
	struct stats {
		int boots = 0;
		std::set<u64> phys, virt;
		u64 slots_min = ~0ull, slots_max = 0;
	};
	std::map<std::string, stats> per_mem;
	for (int i = 0; i < o.boots; i++) {
		report r = parse_log(log_of(i));
		std::string err = check(r, o, ii);
		if (!err.empty()) {
			printf("boot %d (-m %s): FAIL: %s (log %s)\n", i, mem_of(i).c_str(), err.c_str(),
			       log_of(i).c_str());
			failures++;
			continue;
		}
		auto &s = per_mem[mem_of(i)];
		s.boots++;
		s.phys.insert(r.phys);
		s.virt.insert(r.delta);
		u64 n = legal_slots(r, ii, o.phys_end_max);
		s.slots_min = std::min(s.slots_min, n);
		s.slots_max = std::max(s.slots_max, n);
		printf("boot %d (-m %s): phys 0x%llx virt 0x%llx paging %d\n", i, mem_of(i).c_str(), r.phys,
		       0x1000000 + r.delta, r.paging);
	}
	const u64 virt_slots = (0x3f000000 - NEEDED) / M2 + 1;
	printf("kernel footprint 0x%llx\n", NEEDED);
	for (auto &[mem, s] : per_mem) {
		printf("summary -m %s: %d boots, %zu distinct physical, %zu distinct virtual; "
		       "physical slots %llu..%llu, virtual slots %llu\n",
		       mem.c_str(), s.boots, s.phys.size(), s.virt.size(), s.slots_min, s.slots_max, virt_slots);
		if (o.fixed || o.min_distinct <= 0)
			continue;
		double need = o.min_distinct * s.boots;
		if (s.phys.size() < need || s.virt.size() < need) {
			printf("summary -m %s: placements not spread enough\n", mem.c_str());
			failures++;
		}
	}
	printf("%s: %d of %d boots failed\n", failures ? "FAIL" : "PASS", failures, o.boots);
	return failures ? 1 : 0;
}
