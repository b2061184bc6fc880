// Filler for the realistic test kernel: bytes that compress roughly like a
// kernel's code and data (a mix of repeats from the recent past and literals
// from a skewed alphabet), so decompression time is representative.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: gen_filler <bytes> <output>\n");
		return 2;
	}
	size_t size = strtoull(argv[1], nullptr, 0);
	std::vector<uint8_t> b;
	b.reserve(size);
	uint64_t x = 0x9e3779b97f4a7c15ull;
	auto rnd = [&x]() {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		return x;
	};
	static const uint8_t common[16] = { 0x00, 0xff, 0x48, 0x89, 0x8b, 0xe8, 0x0f, 0x85,
					    0x24, 0x44, 0xc7, 0x01, 0x83, 0x74, 0x4c, 0x20 };
	while (b.size() < size) {
		uint64_t r = rnd();
		if (b.size() > 4096 && (r % 3) != 0) {
			size_t dist = 1 + (rnd() % (b.size() < (1u << 20) ? b.size() - 1 : (1u << 20)));
			size_t len = 6 + (rnd() % 40);
			size_t from = b.size() - dist;
			for (size_t i = 0; i < len && b.size() < size; i++)
				b.push_back(b[from + i]);
		} else {
			size_t len = 1 + (rnd() % 12);
			for (size_t i = 0; i < len && b.size() < size; i++) {
				uint64_t t = rnd();
				b.push_back((t & 1) ? common[(t >> 1) & 15] : (uint8_t)(t >> 8));
			}
		}
	}
	FILE *f = fopen(argv[2], "wb");
	if (!f || fwrite(b.data(), 1, b.size(), f) != b.size())
		return 1;
	return fclose(f) ? 1 : 0;
}
