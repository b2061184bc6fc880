// libFuzzer target for the module loader.  An input is a module file (its
// signature, if any, is dropped) or just the part that is signed; it is
// signed with the fuzzing key and put through every check of a load short
// of running module code.  A refusal must carry its reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modhost.h"
#include "modtool.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	modhost_init(FUZZ_SIG_CERT);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const char marker[] = "~Module signature appended~\n";
	std::vector<uint8_t> body(data, data + size);
	if (size >= 40 && !memcmp(data + size - 28, marker, 28)) {
		uint32_t len = uint32_t(data[size - 32]) << 24 | uint32_t(data[size - 31]) << 16 |
			       uint32_t(data[size - 30]) << 8 | data[size - 29];
		if (len <= size - 40) body.resize(size - 40 - len);
	}
	if (body.empty()) return 0; // nothing to sign
	std::vector<uint8_t> file;
	std::string error;
	if (!modtool::sign_module(body, FUZZ_SIG_KEY, FUZZ_SIG_CERT, file, error)) {
		fprintf(stderr, "loader_fuzz: signing failed: %s\n", error.c_str());
		abort();
	}
	error.clear();
	int err = modhost_check_load(file.data(), file.size(), error);
	if (err > 0 || (err < 0 && error.empty())) {
		fprintf(stderr, "loader_fuzz: refused with %d and no reason\n", err);
		abort();
	}
	return 0;
}
