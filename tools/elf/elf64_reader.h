// The host tools' reader of ELF64 little-endian files (relocatable objects
// and executables), on libelf.  Everything read from the file is checked
// against the file before it is handed out: a bad field is reported as an
// `ostri::elf::Error` whose message names the field and its value.
#pragma once
#include <elf.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Elf; // libelf's handle

namespace ostri::elf {

// A field of the file that cannot be followed; what() is one line.
struct Error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

struct Section {
	size_t index = 0;
	std::string name;
	Elf64_Shdr hdr{};
	bool has_data() const { return hdr.sh_type != SHT_NOBITS && hdr.sh_type != SHT_NULL; }
};

struct Symbol {
	size_t index = 0;
	std::string name;
	Elf64_Sym sym{};
	unsigned bind() const { return ELF64_ST_BIND(sym.st_info); }
	unsigned type() const { return ELF64_ST_TYPE(sym.st_info); }
	// Defined in a section of the file (not undefined, absolute or common).
	bool in_section() const { return sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE; }
};

// Bytes an x86-64 relocation of type `type` patches (0 for R_X86_64_NONE),
// or -1 for a type this reader does not know.
int x86_64_reloc_width(uint32_t type);

class Reader {
public:
	// Takes a copy of `bytes` and checks the ELF header, the section and
	// program header tables, every section's name and file range.
	// Throws Error.
	explicit Reader(std::span<const uint8_t> bytes);
	// Same, but reports a bad file in `error` instead of throwing.
	static std::unique_ptr<Reader> open(std::span<const uint8_t> bytes, std::string &error);

	// libelf's handle points into bytes_, whose heap buffer moves along.
	Reader(const Reader &other) : Reader(std::span<const uint8_t>(other.bytes_)) {}
	Reader(Reader &&other) noexcept { swap(other); }
	Reader &operator=(Reader other) noexcept
	{
		swap(other);
		return *this;
	}
	~Reader();

	const Elf64_Ehdr &header() const { return ehdr_; }
	std::span<const uint8_t> bytes() const { return bytes_; }

	size_t section_count() const { return sections_.size(); }
	const std::vector<Section> &sections() const { return sections_; }
	const Section &section(uint64_t index) const; // throws on a bad index
	// Index of the first section called `name`, or -1.
	long find_section(std::string_view name) const;
	// The section's bytes in the file; empty for SHT_NOBITS.
	std::span<const uint8_t> data(uint64_t index) const;
	// `size` bytes at `offset` inside the section's file bytes; throws when
	// the range is not wholly inside them.
	std::span<const uint8_t> data(uint64_t index, uint64_t offset, uint64_t size) const;
	// The NUL-terminated string at `offset` of string section `index`.
	std::string string_at(uint64_t index, uint64_t offset) const;

	// Symbols of a SHT_SYMTAB/SHT_DYNSYM section (entry 0 included), with
	// their names and section indexes checked.
	std::vector<Symbol> symbols(uint64_t symtab_index) const;
	// Index of the (single) SHT_SYMTAB section, or -1.
	long symtab_index() const;

	// Entries of a SHT_RELA section: the symbol table link, every symbol
	// index and, for x86-64 files, every patched field inside the target
	// section's bytes.
	std::vector<Elf64_Rela> relocations(uint64_t rela_index) const;
	// The SHT_RELA section whose sh_info names section `index`, or -1.
	long rela_for(uint64_t index) const;

	const std::vector<Elf64_Phdr> &program_headers() const { return phdrs_; }
	// The file bytes of program header `index` (p_offset, p_filesz).
	std::span<const uint8_t> segment_data(uint64_t index) const;

private:
	Reader() = default;
	void swap(Reader &o) noexcept
	{
		bytes_.swap(o.bytes_);
		std::swap(elf_, o.elf_);
		std::swap(ehdr_, o.ehdr_);
		sections_.swap(o.sections_);
		phdrs_.swap(o.phdrs_);
	}
	std::string where(uint64_t index) const;

	std::vector<uint8_t> bytes_;
	::Elf *elf_ = nullptr;
	Elf64_Ehdr ehdr_{};
	std::vector<Section> sections_;
	std::vector<Elf64_Phdr> phdrs_;
};

// "0x" followed by the value in hexadecimal, for messages.
std::string hex(uint64_t v);
// `s` with control and non-ASCII bytes as \xNN, so that names from the
// file keep a message on one line (a second pass changes nothing).
std::string printable(std::string_view s);

} // namespace ostri::elf
