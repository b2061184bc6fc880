// Payload fixtures for the extractor's host tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_payload.h"

// Installs a payload and its build constants for the code under test.
struct InstalledPayload {
	std::vector<uint8_t> compressed;
	uint32_t decompressed_size = 0;
	uint64_t relocation_limit = 0;
};
void install_payload(const uint8_t *data, uint32_t size, uint32_t decompressed, uint64_t limit);
void install(const InstalledPayload &p);

// The builder's payload of the test kernel proper (built once).
const mkimage::Payload &test_kernel_payload();
const std::vector<uint8_t> &test_kernel_elf();

// A crafted decompressed payload: ELF header, program headers (56-byte
// stride), body bytes, then the relocation table, compressed with libzstd.
struct Phdr {
	uint32_t type;
	uint64_t offset, paddr, filesz, align;
};
std::vector<uint8_t> craft_elf(uint64_t entry, const std::vector<Phdr> &phdrs, size_t body_size,
			       uint16_t phentsize = 56);
std::vector<uint8_t> zstd_frame(const std::vector<uint8_t> &data);

// Resets the heap to "not yet set up".
void reset_heap();

// Aligned host buffer standing in for physical memory.
struct Buffer {
	uint8_t *p = nullptr;
	size_t size = 0;
	explicit Buffer(size_t n, size_t align = 0x200000);
	~Buffer();
	uint64_t addr() const { return (uint64_t)p; }
};
