// The extractor: one-shot zstd decompression of the payload into the output
// buffer and placement of the ELF loadable segments; the relocation pass is
// in relocate.cpp.
#include <arch/x86/string.h>
#include <boot/extract.h>
#include <boot/console.h>
#include <boot/elf64.h>
#include <boot/image_contract.h>
#include <boot/string.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#include <boot_zstd_config.h>

namespace {

typedef u32 __attribute__((may_alias, aligned(1))) unaligned_u32;

inline u32 rd32(u64 a) { return *reinterpret_cast<const unaligned_u32 *>(a); }

// Places one loadable segment.  The payload contract puts each segment at or
// above its destination (by the first segment's file offset, 2 MiB for our
// kernels), so the forward string copy is safe however the two overlap: every
// source byte is read before the copy reaches it.  It runs at the memory's
// speed with general registers only, where the word loop of memmove does not.
void place_segment(u64 dest, u64 src, u64 n)
{
	if (dest == src || n == 0)
		return;
	if (dest > src) {
		memmove(reinterpret_cast<void *>(dest), reinterpret_cast<const void *>(src), n);
		return;
	}
	u8 *d = reinterpret_cast<u8 *>(dest);
	const u8 *s = reinterpret_cast<const u8 *>(src);
	rep_movsq(&d, &s, n / 8);
	rep_movsb(&d, &s, n % 8);
}

} // namespace

extern "C" {

int handle_zstd_error(size_t result, decompress_error_fn error)
{
	if (!ZSTD_isError(result))
		return 0;
	switch (ZSTD_getErrorCode(result)) {
	case ZSTD_error_prefix_unknown:
		error("Input is not in the ZSTD format (wrong magic bytes)");
		break;
	case ZSTD_error_memory_allocation:
		error("ZSTD decompressor ran out of memory");
		break;
	case ZSTD_error_corruption_detected:
	case ZSTD_error_checksum_wrong:
	case ZSTD_error_dstSize_tooSmall:
		error("ZSTD-compressed data is corrupt");
		break;
	default:
		error("ZSTD-compressed data is probably corrupt");
		break;
	}
	return -1;
}

u64 decompress_and_load_kernel(u64 output, u64 virt_addr, decompress_error_fn error)
{
	if (heap_start == 0) {
		heap_start = (u64)boot_heap_area;
		heap_end = heap_start + BOOT_HEAP_SIZE;
	}
	const u64 expected = decompressed_payload_size;
	const u64 capacity = expected ? expected : ~output;

	void *workspace = boot_heap_alloc(BOOT_ZSTD_WORKSPACE_SIZE);
	if (!workspace) {
		error("Out of memory while allocating zstd_dctx");
		return DECOMPRESS_FAILED;
	}
	ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, BOOT_ZSTD_WORKSPACE_SIZE);
	if (!dctx) {
		error("Out of memory while allocating zstd_dctx");
		boot_heap_free(workspace);
		return DECOMPRESS_FAILED;
	}
	boot_zstd_match_cpu(dctx);
	size_t frame = ZSTD_findFrameCompressedSize(compressed_payload, compressed_payload_size);
	if (handle_zstd_error(frame, error)) {
		boot_heap_free(workspace);
		return DECOMPRESS_FAILED;
	}
	size_t n = ZSTD_decompressDCtx(dctx, reinterpret_cast<void *>(output), capacity,
				       compressed_payload, frame);
	if (handle_zstd_error(n, error)) {
		boot_heap_free(workspace);
		return DECOMPRESS_FAILED;
	}
	boot_heap_free(workspace);
	// A frame that ends early would leave the tail of the buffer (the
	// relocation table among it) as stale bytes; never start such a kernel.
	if (expected && n != expected) {
		error("ZSTD-compressed data is corrupt");
		return DECOMPRESS_FAILED;
	}
	// Without a recorded size the table ends where zstd stopped writing.
	const u64 table_end = expected ? expected : n;

	// Header and program headers are copied first: the first segment's
	// destination covers them.
	elf64_ehdr ehdr;
	memcpy(&ehdr, reinterpret_cast<const void *>(output), sizeof ehdr);
	if (rd32((u64)ehdr.e_ident) != ELF_MAGIC)
		boot_fatal_error("Kernel is not a valid ELF file");
	const u64 entry = ehdr.e_entry;
	const u64 phoff = ehdr.e_phoff;
	const u16 phnum = ehdr.e_phnum;

	// The heap hands out 8-byte aligned blocks: the copies are aligned.
	elf64_phdr *phdrs = static_cast<elf64_phdr *>(boot_heap_alloc((s32)(phnum * sizeof(elf64_phdr))));
	if (!phdrs)
		boot_fatal_error("Failed to allocate space for phdrs");
	memcpy(phdrs, reinterpret_cast<const void *>(output + phoff), phnum * sizeof(elf64_phdr));

	for (u32 i = 0; i < phnum; i++) {
		const elf64_phdr *ph = &phdrs[i];
		if (ph->p_type != PT_LOAD)
			continue;
		if (ph->p_align & (KERNEL_ALIGNMENT - 1))
			boot_fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
		place_segment(output + ph->p_paddr - KERNEL_LINK_ADDRESS, output + ph->p_offset, ph->p_filesz);
	}
	boot_heap_free(phdrs);

	const u64 delta = virt_addr - KERNEL_LINK_ADDRESS;
	if (delta)
		handle_relocations(output, table_end, delta);
	return entry - KERNEL_LINK_ADDRESS;
}
}
