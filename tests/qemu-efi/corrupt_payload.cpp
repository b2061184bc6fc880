// Writes a copy of the image whose compressed payload has bytes flipped in
// the middle of its zstd frame, so extraction fails with a zstd error.
#include <boot/bootparam.h>

#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	std::ifstream in(argv[1], std::ios::binary);
	std::vector<unsigned char> img((std::istreambuf_iterator<char>(in)), {});
	if (img.size() < 0x300)
		return 1;
	auto rd32 = [&](size_t o) {
		return (uint32_t)img[o] | img[o + 1] << 8 | img[o + 2] << 16 | (uint32_t)img[o + 3] << 24;
	};
	size_t pm = ((size_t)img[BP_OFF(hdr.setup_sects)] + 1) * 512;
	size_t payload = pm + rd32(BP_OFF(hdr.payload_offset));
	size_t len = rd32(BP_OFF(hdr.payload_length));
	if (len < 64 || payload + len > img.size())
		return 1;
	for (size_t i = len / 2; i < len / 2 + 16; i++)
		img[payload + i] ^= 0x5a;
	std::ofstream out(argv[2], std::ios::binary);
	out.write((const char *)img.data(), (std::streamsize)img.size());
	return out ? 0 : 1;
}
