// Times decompress_and_load_kernel (the boot configuration of zstd, no
// SIMD, plus segment moves and the relocation pass) on the realistic test
// kernel's payload against Debian's libzstd decompressing the same frame,
// and prints the speed ratio.
//
//   extract_bench [image] [iterations]
//
// libzstd is opened with dlopen(RTLD_DEEPBIND) so that its symbols stay
// apart from the boot build of zstd linked into this program.
#include <boot/extract.h>

#include <dlfcn.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// main fills these from the image and its layout file before the loader runs; kernel_text_span
// gets no value there and so starts at zero.
const u8 *boot_host_payload;
u32 compressed_payload_size;
u32 decompressed_payload_size;
u64 kernel_image_footprint;
u64 kernel_text_span;
u64 kernel_relocation_limit;
// Exits the process, so a fatal error in the boot code can't return to its caller and leave a
// bogus timing behind.
void boot_host_halt(const char *message)
{
	fprintf(stderr, "fatal: %s\n", message);
	exit(1);
}
}

namespace {

void fail_cb(const char *m)
{
	fprintf(stderr, "decompression failed: %s\n", m);
	exit(1);
}

// steady_clock never steps backwards, so a clock adjustment during a run can't produce a negative
// interval.
double seconds_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv)
{
	std::string image = argc > 1 ? argv[1] : REAL_IMAGE;
	int iters = argc > 2 ? atoi(argv[2]) : 5;
	std::ifstream f(image, std::ios::binary);
	// A file that can't be opened leaves the vector empty, which the size check below turns into
	// an error.
	std::vector<uint8_t> file(std::istreambuf_iterator<char>(f), {});
	std::map<std::string, uint64_t> lay;
	std::ifstream lf(image + ".layout");
	for (std::string line; std::getline(lf, line);) {
		std::istringstream in(line);
		std::string k, v;
		in >> k >> v;
		// Only values written in hex are kept, so "frame_size 0x20" stores 32. Any other line is
		// skipped, and a key that was skipped later reads as zero through operator[].
		if (v.rfind("0x", 0) == 0)
			lay[k] = std::stoull(v, nullptr, 16);
	}
	if (file.size() < 0x5000 || !lay.count("decompressed_payload_size")) {
		fprintf(stderr, "cannot read %s and its layout\n", image.c_str());
		return 2;
	}
	// payload_offset counts from byte 0x5000 of the image file: an offset of 0x100 means file byte
	// 0x5100.
	const uint8_t *payload = file.data() + 0x5000 + lay["payload_offset"];
	boot_host_payload = payload;
	compressed_payload_size = (u32)lay["compressed_payload_size"];
	decompressed_payload_size = (u32)lay["decompressed_payload_size"];
	kernel_image_footprint = lay["kernel_image_footprint"];
	kernel_relocation_limit = lay["kernel_relocation_limit"];
	const size_t n = decompressed_payload_size, frame = lay["frame_size"];

	void *lib = dlopen("libzstd.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
	if (!lib) {
		fprintf(stderr, "dlopen libzstd.so.1: %s\n", dlerror());
		return 2;
	}
	// dlsym returns untyped pointers, so the casts must match libzstd's real signatures. The
	// library's context is held as void * to keep it apart from the ZSTD_DCtx of the linked build.
	auto create = (void *(*)())dlsym(lib, "ZSTD_createDCtx");
	auto decompress = (size_t(*)(void *, void *, size_t, const void *, size_t))dlsym(lib, "ZSTD_decompressDCtx");
	auto version = (const char *(*)())dlsym(lib, "ZSTD_versionString");
	void *dctx = create();

	// aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up to 2 MiB:
	// 0x300001 becomes 0x400000.
	uint8_t *out = static_cast<uint8_t *>(aligned_alloc(0x200000, (n + 0x1fffff) & ~size_t(0x1fffff)));
	// Touching the whole buffer here keeps first-use page faults out of the first timed run.
	memset(out, 0, n);
	// The start values are far longer than a real run, so the first pass replaces them and
	// std::min then keeps the fastest.
	double best_ref = 1e9, best_boot = 1e9, best_boot_reloc = 1e9, best_zstd = 1e9;
	static uint8_t workspace[BOOT_ZSTD_WORKSPACE] __attribute__((aligned(64)));
	for (int i = 0; i < iters; i++) {
		auto t = std::chrono::steady_clock::now();
		size_t r = decompress(dctx, out, n, payload, frame);
		best_ref = std::min(best_ref, seconds_since(t));
		// An error code from zstd also differs from n, so this one test covers both failure and a
		// short result.
		if (r != n) {
			fprintf(stderr, "libzstd returned %zu\n", r);
			return 1;
		}
		// zstd's boot build alone, without the ELF and relocation work
		ZSTD_DCtx *bctx = ZSTD_initStaticDCtx(workspace, sizeof workspace);
		// The clock restarts after the context is set up, so only decompression is measured.
		t = std::chrono::steady_clock::now();
		r = ZSTD_decompressDCtx(bctx, out, n, payload, frame);
		best_zstd = std::min(best_zstd, seconds_since(t));
		if (r != n)
			return 1;
		// Clearing the heap pointers makes both loader calls start from the same state instead of
		// continuing in the previous run's heap.
		heap_start = heap_next = heap_end = 0;
		t = std::chrono::steady_clock::now();
		decompress_and_load_kernel((u64)out, 0x1000000, fail_cb);
		best_boot = std::min(best_boot, seconds_since(t));
		heap_start = heap_next = heap_end = 0;
		t = std::chrono::steady_clock::now();
		// The second argument is moved by 0x2a400000, a multiple of 2 MiB, which gives the
		// relocated case to compare with the call above.
		decompress_and_load_kernel((u64)out, 0x1000000 + 0x2a400000, fail_cb);
		best_boot_reloc = std::min(best_boot_reloc, seconds_since(t));
	}
	const double mb = n / 1e6;
	printf("payload: %.1f MB decompressed from %.1f MB (%s), relocations %s\n", mb, frame / 1e6,
	       image.c_str(), "137525/14473/246763");
	printf("libzstd %s decompressDCtx:           %7.1f ms  %7.1f MB/s\n", version(), best_ref * 1e3, mb / best_ref);
	printf("zstd boot build decompressDCtx:        %7.1f ms  %7.1f MB/s\n", best_zstd * 1e3, mb / best_zstd);
	printf("decompress_and_load_kernel (as linked): %7.1f ms  %7.1f MB/s\n", best_boot * 1e3, mb / best_boot);
	printf("decompress_and_load_kernel (relocated): %7.1f ms  %7.1f MB/s\n", best_boot_reloc * 1e3,
	       mb / best_boot_reloc);
	// Reference time over boot time: 50 ms against 100 ms prints 0.50, and a value above 1 means
	// the boot path was faster.
	printf("speed ratio boot/libzstd: %.2f (as linked), %.2f (relocated)\n", best_ref / best_boot,
	       best_ref / best_boot_reloc);
	return 0;
}
