// libFuzzer target for `modtool check`: any bytes given as a module file are
// checked without crashing or reading outside them, and a refusal always
// says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const modtool::CheckOptions opt = [] {
		modtool::CheckOptions o;
		o.symbols = HOST_SYMBOLS;
		return o;
	}();
	std::vector<uint8_t> bytes(data, data + size);
	std::vector<std::string> problems;
	bool ok = modtool::check_module_data(bytes, opt, problems);
	if (!ok && problems.empty()) std::abort();
	for (auto &p : problems)
		if (p.empty() || p.find('\n') != std::string::npos) std::abort();
	return 0;
}
