// libFuzzer target for mkimage's kernel analysis: any bytes as a kernel
// proper, taken as they are or, in the sparse form, expanded first.  The analysis must refuse with a message or accept a kernel whose
// table and figures keep the payload contract; it never reads outside the
// file (ASan) nor overflows (UBSan).
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "kernel_payload.h"
#include "sparse_kernel.h"

namespace {

void check(bool ok)
{
	if (!ok)
		__builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// One buffer for every expanded input, poisoned beyond the file so that
	// a read past its end still shows; a plain input is read where
	// libFuzzer put it.
	static std::vector<uint8_t> expanded;
	ASAN_UNPOISON_MEMORY_REGION(expanded.data(), expanded.capacity());
	std::span<const uint8_t> elf(data, size);
	if (sparse_kernel::expand(data, size, expanded)) {
		elf = std::span<const uint8_t>(expanded.data(), expanded.size());
		ASAN_POISON_MEMORY_REGION(expanded.data() + expanded.size(), expanded.capacity() - expanded.size());
	}
	std::vector<uint32_t> table;
	mkimage::KernelInfo ki;
	try {
		ki = mkimage::analyse_kernel(elf, table);
	} catch (const std::runtime_error &e) {
		check(strncmp(e.what(), "kernel: ", 8) == 0 && !strchr(e.what(), '\n'));
		return 0;
	}
	check(table.size() == ki.group1 + ki.group2 + ki.group3 + 3);
	check(ki.image_footprint <= mkimage::kMaxKernelSpan && ki.text_span <= ki.image_footprint);
	check(ki.relocation_limit <= ki.image_footprint && ki.entry_offset < ki.image_footprint);
	// Every entry designates a field wholly below the limit (the boot
	// stage's inclusive bound on the field's start is then always met).
	size_t zeros = 0;
	for (uint32_t e : table) {
		if (!e) {
			zeros++;
			continue;
		}
		uint64_t off = (uint64_t)(int64_t)(int32_t)e + 0x7f000000;
		unsigned width = zeros == 1 ? 8 : 4; // group 3 comes first in memory
		check(off <= ki.relocation_limit && ki.relocation_limit - off >= width);
	}
	check(zeros == 3);
	return 0;
}
