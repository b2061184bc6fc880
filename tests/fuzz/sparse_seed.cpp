// Writes the sparse form (sparse_kernel.h) of a kernel file: sparse_seed IN OUT
#include "sparse_kernel.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: sparse_seed <kernel> <out>\n");
		return 2;
	}
	std::ifstream in(argv[1], std::ios::binary);
	if (!in) {
		perror(argv[1]);
		return 1;
	}
	std::vector<uint8_t> file(std::istreambuf_iterator<char>(in), {});
	std::vector<uint8_t> s = sparse_kernel::compress(file);
	std::vector<uint8_t> back;
	// A kernel over kMaxSize (64 MiB) fails here too, because expand refuses it. The check runs
	// before OUT is opened, so a failed round trip leaves an existing file untouched.
	if (!sparse_kernel::expand(s.data(), s.size(), back) || back != file) {
		fprintf(stderr, "sparse_seed: %s does not survive the round trip\n", argv[1]);
		return 1;
	}
	std::ofstream out(argv[2], std::ios::binary);
	out.write(reinterpret_cast<const char *>(s.data()), (std::streamsize)s.size());
	// Flushing here surfaces write errors that the stream's destructor would drop silently.
	if (!out.flush()) {
		perror(argv[2]);
		return 1;
	}
	return 0;
}
