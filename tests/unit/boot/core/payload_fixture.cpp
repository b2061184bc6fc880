#include "payload_fixture.h"

#include <boot/extract.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

// Build constants and payload that the boot stage gets from the builder.
extern "C" {
const u8 *boot_host_payload;
u32 compressed_payload_size;
u32 decompressed_payload_size;
u64 kernel_image_footprint = 0x3030000;
u64 kernel_text_span;
u64 kernel_relocation_limit;
}

void install_payload(const uint8_t *data, uint32_t size, uint32_t decompressed, uint64_t limit)
{
	boot_host_payload = data;
	compressed_payload_size = size;
	decompressed_payload_size = decompressed;
	kernel_relocation_limit = limit;
}

void install(const InstalledPayload &p)
{
	install_payload(p.compressed.data(), (uint32_t)p.compressed.size(), p.decompressed_size,
			p.relocation_limit);
}

const std::vector<uint8_t> &test_kernel_elf()
{
	static std::vector<uint8_t> elf = [] {
		std::ifstream f(TEST_KERNEL_ELF, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
	}();
	return elf;
}

const mkimage::Payload &test_kernel_payload()
{
	static mkimage::Payload p = mkimage::build_payload(test_kernel_elf(), 3);
	return p;
}

std::vector<uint8_t> craft_elf(uint64_t entry, const std::vector<Phdr> &phdrs, size_t body_size,
			       uint16_t phentsize)
{
	std::vector<uint8_t> b(64 + phdrs.size() * 56 + body_size, 0);
	memcpy(b.data(), "\x7f"
			 "ELF",
	       4);
	b[4] = 2;
	b[5] = 1;
	uint64_t phoff = 64;
	uint16_t phnum = (uint16_t)phdrs.size();
	memcpy(&b[0x18], &entry, 8);
	memcpy(&b[0x20], &phoff, 8);
	memcpy(&b[0x36], &phentsize, 2);
	memcpy(&b[0x38], &phnum, 2);
	for (size_t i = 0; i < phdrs.size(); i++) {
		uint8_t *ph = &b[64 + i * 56];
		memcpy(ph, &phdrs[i].type, 4);
		memcpy(ph + 8, &phdrs[i].offset, 8);
		uint64_t vaddr = phdrs[i].paddr + 0xffffffff80000000ull;
		memcpy(ph + 0x10, &vaddr, 8);
		memcpy(ph + 0x18, &phdrs[i].paddr, 8);
		memcpy(ph + 0x20, &phdrs[i].filesz, 8);
		memcpy(ph + 0x28, &phdrs[i].filesz, 8);
		memcpy(ph + 0x30, &phdrs[i].align, 8);
	}
	for (size_t i = 64 + phdrs.size() * 56; i < b.size(); i++)
		b[i] = (uint8_t)(i * 13 + 7);
	return b;
}

std::vector<uint8_t> zstd_frame(const std::vector<uint8_t> &data)
{
	std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
	ZSTD_CCtx *c = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
	ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
	size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
	ZSTD_freeCCtx(c);
	out.resize(n);
	uint32_t trailer = (uint32_t)data.size();
	out.insert(out.end(), (uint8_t *)&trailer, (uint8_t *)&trailer + 4);
	return out;
}

void reset_heap()
{
	heap_start = heap_end = heap_next = 0;
	heap_live_blocks = 0;
}

Buffer::Buffer(size_t n, size_t align) : size(n)
{
	p = static_cast<uint8_t *>(aligned_alloc(align, (n + align - 1) / align * align));
	memset(p, 0xcc, n);
}

Buffer::~Buffer() { free(p); }
