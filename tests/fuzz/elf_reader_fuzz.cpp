// libFuzzer target for the host tools' ELF reader: whatever the bytes, it
// either refuses them with a one-line message or hands out only ranges
// inside the file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "elf64_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string error;
	auto r = ostri::elf::Reader::open(std::span<const uint8_t>(data, size), error);
	if (!r) {
		if (error.empty()) std::abort();
		return 0;
	}
	const uint8_t *begin = r->bytes().data();
	const uint8_t *end = begin + r->bytes().size();
	auto inside = [&](std::span<const uint8_t> s) {
		if (!s.empty() && (s.data() < begin || s.data() + s.size() > end)) std::abort();
	};
	for (size_t i = 0; i < r->section_count(); i++) {
		try {
			auto d = r->data(i);
			inside(d);
			if (!d.empty()) inside(r->data(i, d.size() - 1, 1));
			uint32_t type = r->section(i).hdr.sh_type;
			if (type == SHT_SYMTAB || type == SHT_DYNSYM) r->symbols(i);
			if (type == SHT_RELA) r->relocations(i);
			if (type == SHT_STRTAB && !d.empty()) r->string_at(i, d.size() - 1);
		} catch (const ostri::elf::Error &e) {
			if (!*e.what()) std::abort();
		}
	}
	for (size_t i = 0; i < r->program_headers().size(); i++) inside(r->segment_data(i));
	return 0;
}
