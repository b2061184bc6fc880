// A sparse form of a kernel file for fuzzing: the test kernel proper is
// mostly 2 MiB-alignment padding, so the seed keeps only its non-zero runs
// and the fuzzer mutates structure rather than zeros.
//
//   "SPARSE01", u64 file size, then records {u32 offset, u16 length, bytes}
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace sparse_kernel {

constexpr char kMagic[8] = { 'S', 'P', 'A', 'R', 'S', 'E', '0', '1' };
constexpr uint64_t kMaxSize = 64ull << 20;

// Expands data into out; false when it is not in this form or too large.
inline bool expand(const uint8_t *data, size_t size, std::vector<uint8_t> &out)
{
	if (size < 16 || memcmp(data, kMagic, 8) != 0)
		return false;
	uint64_t total;
	memcpy(&total, data + 8, 8);
	if (total > kMaxSize)
		return false;
	out.assign(total, 0);
	for (size_t pos = 16; size - pos >= 6;) {
		uint32_t off;
		uint16_t len;
		memcpy(&off, data + pos, 4);
		memcpy(&len, data + pos + 4, 2);
		pos += 6;
		size_t n = len < size - pos ? len : size - pos;
		if (off < total)
			memcpy(out.data() + off, data + pos, n < total - off ? n : total - off);
		pos += n;
	}
	return true;
}

inline std::vector<uint8_t> compress(const std::vector<uint8_t> &file)
{
	std::vector<uint8_t> r(kMagic, kMagic + 8);
	uint64_t total = file.size();
	r.insert(r.end(), reinterpret_cast<uint8_t *>(&total), reinterpret_cast<uint8_t *>(&total) + 8);
	for (size_t pos = 0; pos < file.size();) {
		if (!file[pos]) {
			pos++;
			continue;
		}
		// A run ends at 16 zero bytes or at the record's length limit.
		size_t end = pos, zeros = 0;
		while (end < file.size() && end - pos < 0xffff && zeros < 16)
			zeros = file[end++] ? 0 : zeros + 1;
		end -= zeros;
		uint32_t off = (uint32_t)pos;
		uint16_t len = (uint16_t)(end - pos);
		r.insert(r.end(), reinterpret_cast<uint8_t *>(&off), reinterpret_cast<uint8_t *>(&off) + 4);
		r.insert(r.end(), reinterpret_cast<uint8_t *>(&len), reinterpret_cast<uint8_t *>(&len) + 2);
		r.insert(r.end(), file.begin() + (long)pos, file.begin() + (long)end);
		pos = end;
	}
	return r;
}

} // namespace sparse_kernel
