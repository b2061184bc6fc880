// Speed of the boot path's extraction on the realistic test kernel, against
// Debian's libzstd decompressing the same frame, in one run:
//
//   extract_bench [image] [repetitions]
//
// Every repetition times each path once, in turn, so that a change in the
// machine's load touches all of them alike; the table gives per path the
// median over the repetitions, the spread (fastest and slowest), and the
// speed relative to libzstd: libzstd's median time over the path's, and the
// median of the same ratio taken within each repetition.  Times are the
// thread's processor time, so that other programs' turns on the processor
// are not counted.
//
// The boot code measured here (zstd's boot build, the extractor, the boot
// stage's memory functions) is compiled with the boot stage's own flags.
// libzstd is opened with dlopen(RTLD_DEEPBIND) so that its symbols stay apart
// from the boot build of zstd linked into this program.
#include <boot/extract.h>

#include <cpuid.h>
#include <dlfcn.h>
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
	std::vector<double> ms;
};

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
			       "kernel_image_footprint", "kernel_relocation_limit", "init_size", "image_size_from_head" })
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
	static uint8_t workspace[BOOT_ZSTD_WORKSPACE] __attribute__((aligned(64)));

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

	std::vector<Path> paths = {
		{ "libzstd ZSTD_decompressDCtx",
		  [&] {
			  if (decompress(dctx, out, n, payload, frame) != n)
				  die("libzstd failed");
		  },
		  nullptr,
		  {} },
		{ "boot zstd ZSTD_decompressDCtx",
		  [&] {
			  ZSTD_DCtx *bctx = ZSTD_initStaticDCtx(workspace, sizeof workspace);
			  boot_zstd_match_cpu(bctx);
			  if (ZSTD_decompressDCtx(bctx, out, n, payload, frame) != n)
				  die("boot zstd failed");
		  },
		  nullptr,
		  {} },
		{ "extraction, as linked", [&] { extract(payload, KERNEL_LINK_ADDRESS); }, nullptr, {} },
		{ "extraction, relocated", [&] { extract(payload, KERNEL_LINK_ADDRESS + 0x2a400000); }, nullptr, {} },
		{ "extraction, in place", [&] { extract(inplace_payload, KERNEL_LINK_ADDRESS); }, [&] { memcpy(inplace_payload, payload, compressed_payload_size); }, {} },
		{ "memcpy (C library)", [&] { memcpy(out, reference.data(), n); }, nullptr, {} },
		{ "memcpy (boot stage)", [&] { boot_memcpy(out, reference.data(), n); }, nullptr, {} },
	};
	for (int r = 0; r < reps; r++)
		for (Path &p : paths) {
			if (p.prepare)
				p.prepare();
			const double t = thread_ms();
			p.run();
			p.ms.push_back(thread_ms() - t);
		}

	// The extraction placed every loadable segment (checked after timing so
	// the check's reads do not warm the caches for it).
	extract(payload, KERNEL_LINK_ADDRESS);
	for (const load_segment &seg : load_segments(reference))
		if (seg.offset + seg.filesz > n || seg.paddr - KERNEL_LINK_ADDRESS + seg.filesz > buf_size ||
		    memcmp(out + seg.paddr - KERNEL_LINK_ADDRESS, &reference[seg.offset], seg.filesz))
			die("the extraction misplaced a segment");

	const double mb = n / 1e6;
	printf("processor: %s (BMI2 %s)\n", processor_name().c_str(), cpu_has_bmi2() ? "yes" : "no");
	printf("output buffer: %s pages\n", huge ? "2 MiB (transparent huge)" : "4 KiB");
	printf("payload: %.1f MB decompressed from a %.2f MB frame (%s); libzstd %s\n", mb, frame / 1e6,
	       image.c_str(), version());
	printf("%d repetitions; thread processor time in ms: median [fastest, slowest]\n", reps);
	printf("vs lib: libzstd's median time / the path's median time\n");
	printf("paired: median over repetitions of libzstd's time / the path's time in the same repetition,\n"
	       "        [first quartile, third quartile]\n\n");
	const double ref = quantile(paths[0].ms, 0.5);
	printf("%-29s %7s %17s %8s %7s %21s\n", "path", "median", "spread", "MB/s", "vs lib", "paired");
	for (const Path &p : paths) {
		const double med = quantile(p.ms, 0.5);
		std::vector<double> ratio;
		for (int r = 0; r < reps; r++)
			ratio.push_back(paths[0].ms[r] / p.ms[r]);
		printf("%-29s %7.2f [%6.2f, %6.2f] %8.1f %7.3f %7.3f [%5.3f, %5.3f]\n", p.name, med,
		       *std::min_element(p.ms.begin(), p.ms.end()), *std::max_element(p.ms.begin(), p.ms.end()),
		       mb / med * 1e3, ref / med, quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75));
	}
	return 0;
}
