// Building the compressed payload from a kernel proper ELF64 file: contract
// checks, the relocation table and the zstd frame.
#pragma once

#include <boot/image_contract.h>

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace mkimage {

constexpr uint64_t kKernelLinkPhys = KERNEL_LINK_ADDRESS;
constexpr uint64_t kKernelVirtBase = KERNEL_VIRT_BASE;
constexpr uint64_t kKernelLinkVirt = kKernelVirtBase + kKernelLinkPhys;
constexpr uint64_t kKernelAlign = KERNEL_ALIGNMENT;

// The boot stage refuses a placement whose virtual end lies beyond 1 GiB,
// and the kernel proper is linked 16 MiB into that window: what it needs
// (footprint and decompressed payload, rounded up to 2 MiB) must fit below.
constexpr uint64_t kMaxKernelSpan = KERNEL_VIRT_WINDOW;

// The extractor copies the program headers into one boot-heap block.
constexpr uint64_t kMaxPhnum = KERNEL_MAX_PHNUM;

struct KernelInfo {
	uint64_t entry_offset = 0;     // e_entry - link address
	uint64_t image_footprint = 0;  // first loadable byte .. end of memory image
	uint64_t text_span = 0;        // first loadable byte .. end of code
	uint64_t relocation_limit = 0; // offset of the zero-initialised data
	uint64_t elf_size = 0;
	size_t group1 = 0, group2 = 0, group3 = 0;
};

struct Payload {
	std::vector<uint8_t> decompressed; // ELF file + relocation table
	std::vector<uint8_t> frame;        // one zstd frame
	std::vector<uint8_t> compressed;   // frame + u32 size trailer
	uint64_t margin = 0;               // in-place decompression margin used
	KernelInfo kernel;
};

// A kernel that breaks the contract.  what() reads "kernel: <rule>"; rule()
// alone lets the caller name the file instead.
class KernelError : public std::runtime_error {
public:
	explicit KernelError(const std::string &rule) : std::runtime_error("kernel: " + rule), rule_(rule) {}
	const std::string &rule() const { return rule_; }

private:
	std::string rule_;
};

// Called while compressing: input bytes consumed so far, of total, and the
// compressed bytes produced so far.
using Progress = std::function<void(uint64_t consumed, uint64_t total, uint64_t produced)>;

// Reads, checks and analyses the kernel; throws KernelError with a
// one-line message naming the violated rule, the field and its value.  Never
// reads outside elf.
KernelInfo analyse_kernel(std::span<const uint8_t> elf, std::vector<uint32_t> &table);

// One zstd frame: content checksum, no content size, window 2^27.
std::vector<uint8_t> compress_frame(const std::vector<uint8_t> &data, int level,
				    const Progress &progress = {});

// The whole payload; level is the zstd compression level.
Payload build_payload(const std::vector<uint8_t> &elf, int level, const Progress &progress = {});

// Safe distance by which the end of the compressed frame must lie beyond the
// end of the decompressed data when both share one buffer.
uint64_t inplace_margin(const std::vector<uint8_t> &frame, uint64_t decompressed_size);

} // namespace mkimage
