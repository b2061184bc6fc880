// The boot stage runs with the SSE, MMX and AVX state disabled: its code
// must not touch x/y/zmm, mm or mask registers.  Instructions are found with
// the boot stage's own decoder (a linear sweep, as a disassembler does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

// What the instruction at code[0..n) needs that the boot stage lacks ("" when
// it needs nothing of the kind); *length receives its length, 0 when the
// bytes do not decode.
std::string simd_use(const uint8_t *code, size_t n, int *length);

struct SimdFinding {
	uint64_t offset;   // from the start of the swept bytes
	std::string bytes; // the instruction, in hex
	std::string what;
	bool undecodable;
};

std::vector<SimdFinding> find_simd(const uint8_t *code, size_t n);

} // namespace mkimage
