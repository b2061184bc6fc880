// libFuzzer targets for `modtool asm` (TEXT_FUZZ_ASM) and `modtool hosttab`:
// any text is rewritten or tabulated without crashing, as the text
// properties promise.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
#ifdef TEXT_FUZZ_ASM
	std::string broken = text_properties::asm_rewrite(text_properties::split_lines(text));
#else
	std::string broken = text_properties::host_table(text);
#endif
	if (!broken.empty()) {
		std::fprintf(stderr, "%s\n", broken.c_str());
		std::abort();
	}
	return 0;
}
