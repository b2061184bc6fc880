// Speed of the boot path's extraction on the realistic test kernel, in one
// run, against two peers built on the C library:
//
//   extract_bench [image] [repetitions]
//
// - Debian's libzstd decompressing the same frame (with its vector code), the
//   reference for zstd alone;
// - the peer pipeline: libzstd into the same buffer at the same offsets, then
//   memmove of every loadable segment to its destination, memset of its bss
//   and, when relocated, the same relocation table applied, which is the
//   whole work of the extractor done by ordinary host code.  Its output is
//   checked byte for byte against the extractor's.
//
// Every repetition times each path once, in an order of its own, so that no
// path keeps its place or its neighbour and a change in the machine's load
// touches all of them alike; before each run the caches are brought to the
// same cold state, so that no path profits or suffers from what its
// neighbour left in them.  The table gives per path the median over the
// repetitions, the spread (fastest and slowest), and speeds relative to
// libzstd and, for the extraction, to the peer pipeline: taken within each
// repetition (paired), median and quartiles.  Times are the thread's processor time, so that other
// programs' turns on the processor are not counted; pin the program to one
// processor (taskset) on a shared machine.
//
// The boot code measured here (zstd's boot build, the extractor, the boot
// stage's memory functions) is compiled with the boot stage's own flags.
// libzstd is opened with dlopen(RTLD_DEEPBIND) so that its symbols stay apart
// from the boot build of zstd linked into this program.
#include <boot/extract.h>

#include <cpuid.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <boot_zstd_config.h>

#include "image_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
const u8 *boot_host_payload;
u32 compressed_payload_size;
u32 decompressed_payload_size;
u64 kernel_image_footprint;
u64 kernel_text_span;
u64 kernel_relocation_limit;
// The boot stage's memcpy under its host name (include/boot/host_rename.h).
void *boot_memcpy(void *dest, const void *src, size_t n);
void boot_host_halt(const char *message)
{
	fprintf(stderr, "fatal: %s\n", message);
	exit(1);
}
}

namespace {

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "extract_bench: %s\n", what);
	exit(1);
}

void fail_cb(const char *m)
{
	fprintf(stderr, "decompression failed: %s\n", m);
	exit(1);
}

std::string processor_name()
{
	std::ifstream in("/proc/cpuinfo");
	for (std::string line; std::getline(in, line);)
		if (line.rfind("model name", 0) == 0)
			return line.substr(line.find(':') + 2);
	return "unknown";
}

bool cpu_has_bmi2()
{
	unsigned a, b, c, d;
	return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8));
}

struct Path {
	const char *name;
	std::function<void()> run;
	std::function<void()> prepare; // untimed, before every run
	int peer;                      // index of the path it is paired with besides libzstd, or -1
	std::vector<double> ms;
};

// Where the program may run: "processor 3" when pinned, else how many.
std::string affinity()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return "unknown";
	const int count = CPU_COUNT(&set);
	if (count != 1)
		return std::to_string(count) + " processors (not pinned)";
	for (int c = 0; c < CPU_SETSIZE; c++)
		if (CPU_ISSET(c, &set))
			return "processor " + std::to_string(c);
	return "unknown";
}

// The relocation pass of the peer pipeline: the same table, walked the same
// way (three groups backwards from the end, each ended by 0), with ordinary
// host code.
template <typename Apply>
const uint8_t *peer_group(const uint8_t *cursor, uint64_t limit, Apply apply)
{
	for (;; cursor -= 4) {
		int32_t entry;
		memcpy(&entry, cursor, 4);
		if (entry == 0)
			return cursor - 4;
		const uint64_t off = 0x7f000000 + (uint64_t)(int64_t)entry;
		if (off > limit)
			die("the peer pipeline met a relocation outside the kernel");
		apply(off);
	}
}

void peer_relocate(uint8_t *out, size_t table_end, uint64_t delta, uint64_t limit)
{
	const uint32_t d32 = (uint32_t)delta;
	auto add32 = [&](uint64_t off, uint32_t d) {
		uint32_t v;
		memcpy(&v, out + off, 4);
		v += d;
		memcpy(out + off, &v, 4);
	};
	const uint8_t *cursor = out + table_end - 4;
	cursor = peer_group(cursor, limit, [&](uint64_t off) { add32(off, d32); });
	cursor = peer_group(cursor, limit, [&](uint64_t off) { add32(off, -d32); });
	peer_group(cursor, limit, [&](uint64_t off) {
		uint64_t v;
		memcpy(&v, out + off, 8);
		v += delta;
		memcpy(out + off, &v, 8);
	});
}

// The thread's own processor time: other programs on a busy machine still
// share the caches and the memory bus with it, but their turns on its
// processor no longer count as its time.
double thread_ms()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double quantile(std::vector<double> v, double q)
{
	std::sort(v.begin(), v.end());
	double pos = q * (v.size() - 1);
	size_t i = (size_t)pos;
	double f = pos - i;
	return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

} // namespace

int main(int argc, char **argv)
{
	std::string image = argc > 1 ? argv[1] : REAL_IMAGE;
	int reps = argc > 2 ? atoi(argv[2]) : 21;
	if (reps < 1)
		die("repetitions must be at least 1");
	std::ifstream f(image, std::ios::binary);
	std::vector<uint8_t> file(std::istreambuf_iterator<char>(f), {});
	std::map<std::string, uint64_t> lay = read_image_layout(image + ".layout");
	for (const char *k : { "payload_offset", "frame_size", "compressed_payload_size", "decompressed_payload_size",
			       "kernel_image_footprint", "kernel_relocation_limit", "init_size", "image_size_from_head",
			       "kernel_elf_size" })
		if (!lay.count(k)) {
			fprintf(stderr, "extract_bench: %s.layout lacks %s\n", image.c_str(), k);
			return 2;
		}
	const uint64_t payload_offset = lay["payload_offset"], frame = lay["frame_size"];
	if (file.size() < 0x5000 || payload_offset + lay["compressed_payload_size"] > file.size() - 0x5000 ||
	    frame > lay["compressed_payload_size"]) {
		fprintf(stderr, "extract_bench: %s does not match its layout\n", image.c_str());
		return 2;
	}
	const uint8_t *payload = file.data() + 0x5000 + payload_offset;
	compressed_payload_size = (u32)lay["compressed_payload_size"];
	decompressed_payload_size = (u32)lay["decompressed_payload_size"];
	kernel_image_footprint = lay["kernel_image_footprint"];
	kernel_relocation_limit = lay["kernel_relocation_limit"];
	const size_t n = decompressed_payload_size;
	const uint64_t init_size = lay["init_size"], image_size = lay["image_size_from_head"];
	if (init_size < image_size || init_size - image_size + payload_offset + compressed_payload_size > init_size)
		die("layout's init_size cannot hold the image");

	void *lib = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
	if (!lib) {
		fprintf(stderr, "dlopen libzstd.so.1: %s\n", dlerror());
		return 2;
	}
	auto create = (void *(*)())dlsym(lib, "ZSTD_createDCtx");
	auto decompress = (size_t(*)(void *, void *, size_t, const void *, size_t))dlsym(lib, "ZSTD_decompressDCtx");
	auto version = (const char *(*)())dlsym(lib, "ZSTD_versionString");
	if (!create || !decompress || !version)
		die("libzstd.so.1 lacks the functions used");
	void *dctx = create();

	// One working buffer of init_size bytes, 2 MiB aligned as the boot stage's
	// output and, where the host allows, mapped with 2 MiB pages as the boot
	// stage maps it; every page touched before timing.
	const size_t buf_size = (std::max<size_t>(init_size, n) + 0x1fffff) & ~size_t(0x1fffff);
	uint8_t *out = static_cast<uint8_t *>(aligned_alloc(0x200000, buf_size));
	std::vector<uint8_t> reference(n);
	if (!out)
		die("out of memory");
	const bool huge = madvise(out, buf_size, MADV_HUGEPAGE) == 0;
	memset(out, 0, buf_size);
	static uint8_t workspace[BOOT_ZSTD_WORKSPACE_SIZE] __attribute__((aligned(64)));

	if (decompress(dctx, reference.data(), n, payload, frame) != n)
		die("libzstd cannot decompress the payload");
	// The boot build must produce the same bytes.
	{
		ZSTD_DCtx *bctx = ZSTD_initStaticDCtx(workspace, sizeof workspace);
		if (bctx)
			boot_zstd_match_cpu(bctx);
		if (!bctx || ZSTD_decompressDCtx(bctx, out, n, payload, frame) != n || memcmp(out, reference.data(), n))
			die("the boot build of zstd disagrees with libzstd");
	}
	uint64_t entry = ~0ull;
	auto extract = [&](const uint8_t *from, u64 virt) {
		boot_host_payload = from;
		heap_start = heap_next = heap_end = 0;
		heap_live_blocks = 0;
		u64 e = decompress_and_load_kernel((u64)out, virt, fail_cb);
		if (entry == ~0ull)
			entry = e;
		if (e != entry || e == DECOMPRESS_FAILED)
			die("the extractor returned different entries");
	};
	// The boot-protocol layout without random placement: the image copy ends
	// the init_size buffer and the output begins it, so zstd decompresses in
	// place over the front of its own input.
	uint8_t *inplace_payload = out + (init_size - image_size) + payload_offset;

	// The peer pipeline's segments and bss come from the same program
	// headers; its bss must not reach the relocation table it reads after.
	const std::vector<load_segment> segments = load_segments(reference);
	size_t compared = n; // output bytes the two pipelines are compared on
	for (const load_segment &seg : segments) {
		const uint64_t dest = seg.paddr - KERNEL_LINK_ADDRESS, end = dest + std::max(seg.filesz, seg.memsz);
		if (seg.paddr < KERNEL_LINK_ADDRESS || seg.offset > n || seg.filesz > n - seg.offset || end > buf_size ||
		    end < dest)
			die("a loadable segment lies outside the output buffer");
		if (seg.memsz > seg.filesz && end > lay["kernel_elf_size"] && dest + seg.filesz < n)
			die("a segment's bss overlaps the relocation table");
		compared = std::max<size_t>(compared, end);
	}
	auto peer = [&](u64 virt) {
		if (decompress(dctx, out, n, payload, frame) != n)
			die("libzstd failed");
		for (const load_segment &seg : segments)
			memmove(out + seg.paddr - KERNEL_LINK_ADDRESS, out + seg.offset, seg.filesz);
		for (const load_segment &seg : segments)
			if (seg.memsz > seg.filesz)
				memset(out + seg.paddr - KERNEL_LINK_ADDRESS + seg.filesz, 0, seg.memsz - seg.filesz);
		if (virt != KERNEL_LINK_ADDRESS)
			peer_relocate(out, n, virt - KERNEL_LINK_ADDRESS, kernel_relocation_limit);
	};

	constexpr u64 RELOCATED = KERNEL_LINK_ADDRESS + 0x2a400000;
	enum {
		LIBZSTD,
		BOOT_ZSTD,
		AS_LINKED,
		RELOC,
		IN_PLACE,
		PEER_LINKED,
		PEER_RELOC
	};
	std::vector<Path> paths = {
		{ "libzstd ZSTD_decompressDCtx",
		  [&] {
			  if (decompress(dctx, out, n, payload, frame) != n)
				  die("libzstd failed");
		  },
		  nullptr,
		  -1,
		  {} },
		{ "boot zstd ZSTD_decompressDCtx",
		  [&] {
			  ZSTD_DCtx *bctx = ZSTD_initStaticDCtx(workspace, sizeof workspace);
			  boot_zstd_match_cpu(bctx);
			  if (ZSTD_decompressDCtx(bctx, out, n, payload, frame) != n)
				  die("boot zstd failed");
		  },
		  nullptr,
		  -1,
		  {} },
		{ "extraction, as linked", [&] { extract(payload, KERNEL_LINK_ADDRESS); }, nullptr, PEER_LINKED, {} },
		{ "extraction, relocated", [&] { extract(payload, RELOCATED); }, nullptr, PEER_RELOC, {} },
		{ "extraction, in place", [&] { extract(inplace_payload, KERNEL_LINK_ADDRESS); }, [&] { memcpy(inplace_payload, payload, compressed_payload_size); }, PEER_LINKED, {} },
		{ "peer pipeline, as linked", [&] { peer(KERNEL_LINK_ADDRESS); }, nullptr, -1, {} },
		{ "peer pipeline, relocated", [&] { peer(RELOCATED); }, nullptr, -1, {} },
		{ "memcpy (C library)", [&] { memcpy(out, reference.data(), n); }, nullptr, -1, {} },
		{ "memcpy (boot stage)", [&] { boot_memcpy(out, reference.data(), n); }, nullptr, -1, {} },
	};
	// Before every timed run, reading a buffer twice the size of the last
	// level cache (clean lines) writes back what the previous path left dirty
	// and evicts its data, so that no path inherits its neighbour's caches:
	// each starts cold, as the extractor does at boot.
	std::vector<uint64_t> evict(64 << 20 >> 3, 1);
	volatile uint64_t evict_sum = 0;
	auto settle = [&] {
		uint64_t sum = 0;
		for (uint64_t v : evict)
			sum += v;
		evict_sum = evict_sum + sum;
	};
	// A fresh order every repetition (from a fixed seed, so runs repeat):
	// with a plain rotation each path would keep its neighbour, and a run of
	// zstd right after the boot stage's memcpy measured some 10 % slower on
	// an EPYC guest, whatever the zstd.
	std::vector<int> order(paths.size());
	std::iota(order.begin(), order.end(), 0);
	std::mt19937 shuffler(24);
	for (int r = 0; r < reps; r++) {
		std::shuffle(order.begin(), order.end(), shuffler);
		for (int i : order) {
			Path &p = paths[i];
			if (p.prepare)
				p.prepare();
			settle();
			const double t = thread_ms();
			p.run();
			p.ms.push_back(thread_ms() - t);
		}
	}

	// The extraction placed every loadable segment, and relocated it as the
	// peer pipeline does (checked after timing so the checks' reads do not
	// warm the caches for it).  The extractor leaves bss to the kernel
	// proper, so those bytes are not compared.
	extract(payload, KERNEL_LINK_ADDRESS);
	for (const load_segment &seg : segments)
		if (memcmp(out + seg.paddr - KERNEL_LINK_ADDRESS, &reference[seg.offset], seg.filesz))
			die("the extraction misplaced a segment");
	std::vector<uint8_t> extracted(compared);
	for (u64 virt : { (u64)KERNEL_LINK_ADDRESS, RELOCATED }) {
		extract(payload, virt);
		memcpy(extracted.data(), out, compared);
		peer(virt);
		for (const load_segment &seg : segments)
			if (seg.memsz > seg.filesz)
				memset(&extracted[seg.paddr - KERNEL_LINK_ADDRESS + seg.filesz], 0, seg.memsz - seg.filesz);
		if (memcmp(extracted.data(), out, compared))
			die(virt == KERNEL_LINK_ADDRESS ? "the extraction as linked differs from the peer pipeline's"
							: "the relocated extraction differs from the peer pipeline's");
	}

	const double mb = n / 1e6;
	printf("processor: %s (BMI2 %s), running on %s\n", processor_name().c_str(), cpu_has_bmi2() ? "yes" : "no",
	       affinity().c_str());
	printf("output buffer: %s pages\n", huge ? "2 MiB (transparent huge)" : "4 KiB");
	printf("payload: %.1f MB decompressed from a %.2f MB frame (%s); libzstd %s\n", mb, frame / 1e6,
	       image.c_str(), version());
	printf("%d repetitions, each in its own order;\n"
	       "thread processor time in ms: median [fastest, slowest]\n",
	       reps);
	printf("vs lib: libzstd's median time / the path's median time\n");
	printf("paired: median over repetitions of the peer's time / the path's time in the same repetition,\n"
	       "        [first quartile, third quartile]; the peer is libzstd, or for the extraction the\n"
	       "        peer pipeline (as linked for the extraction in place)\n\n");
	auto paired = [&](const Path &p, const Path &peer_path) {
		std::vector<double> ratio;
		for (int r = 0; r < reps; r++)
			ratio.push_back(peer_path.ms[r] / p.ms[r]);
		return std::vector<double>{ quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75) };
	};
	const double ref = quantile(paths[LIBZSTD].ms, 0.5);
	printf("%-29s %7s %17s %8s %7s %21s %21s\n", "path", "median", "spread", "MB/s", "vs lib", "paired vs libzstd",
	       "paired vs peer");
	for (const Path &p : paths) {
		const double med = quantile(p.ms, 0.5);
		const std::vector<double> lib = paired(p, paths[LIBZSTD]);
		printf("%-29s %7.2f [%6.2f, %6.2f] %8.1f %7.3f %7.3f [%5.3f, %5.3f]", p.name, med,
		       *std::min_element(p.ms.begin(), p.ms.end()), *std::max_element(p.ms.begin(), p.ms.end()),
		       mb / med * 1e3, ref / med, lib[0], lib[1], lib[2]);
		if (p.peer >= 0) {
			const std::vector<double> v = paired(p, paths[p.peer]);
			printf(" %7.3f [%5.3f, %5.3f]", v[0], v[1], v[2]);
		}
		printf("\n");
	}
	printf("\nboot zstd vs libzstd %.3f; extraction vs peer pipeline: as linked %.3f, relocated %.3f "
	       "(paired medians)\n",
	       paired(paths[BOOT_ZSTD], paths[LIBZSTD])[0], paired(paths[AS_LINKED], paths[PEER_LINKED])[0],
	       paired(paths[RELOC], paths[PEER_RELOC])[0]);
	return 0;
}
