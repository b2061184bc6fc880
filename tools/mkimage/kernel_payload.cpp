#include "kernel_payload.h"

#include "elf64_reader.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace mkimage {
namespace {

[[noreturn]] void fail(const std::string &msg) { throw KernelError(msg); }

std::string hex(uint64_t v)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%#llx", (unsigned long long)v);
	return buf;
}

// [off, off + len) lies inside [0, size), without wrapping.
bool within(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Works for any nonzero a, not just powers of two; 0x1001 with 0x1000 gives 0x2000, and an exact
// multiple stays as it is.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The file, read through the shared ELF reader (which checks every table
// entry against the file), and the contract's view of it.
struct Kernel {
	std::span<const uint8_t> b;
	Elf64_Ehdr eh{};
	std::unique_ptr<ostri::elf::Reader> reader;
	std::vector<Elf64_Phdr> ph;
	std::vector<Elf64_Shdr> sh;

	std::string section_name(size_t i) const
	{
		const auto &secs = reader->sections();
		if (i < secs.size() && !secs[i].name.empty())
			return ostri::elf::printable(secs[i].name);
		return "section " + std::to_string(i);
	}
};

// The file's class and byte order in words ("32-bit, big-endian"); values
// the ELF definitions do not know are named with their number.
std::string elf_kind(unsigned cls, unsigned data)
{
	std::string c = cls == ELFCLASS32 ? "32-bit" : cls == ELFCLASS64 ? "64-bit"
									 : "invalid class " + std::to_string(cls);
	std::string d = data == ELFDATA2LSB   ? "little-endian"
			: data == ELFDATA2MSB ? "big-endian"
					      : "invalid byte order " + std::to_string(data);
	return c + ", " + d;
}

// The header fields the contract names, before the reader sees the file, so
// that a file of the wrong kind is named as such.
void check_header(Kernel &k)
{
	if (k.b.size() < sizeof(Elf64_Ehdr) || memcmp(k.b.data(), ELFMAG, SELFMAG) != 0)
		fail("not an ELF file");
	memcpy(&k.eh, k.b.data(), sizeof k.eh);
	const auto &eh = k.eh;
	if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB)
		fail("not a little-endian ELF64 file: " + elf_kind(eh.e_ident[EI_CLASS], eh.e_ident[EI_DATA]));
	if (eh.e_machine != EM_X86_64)
		fail("not an x86-64 executable (e_machine " + std::to_string(eh.e_machine) + ")");
	if (eh.e_type == ET_DYN)
		fail("position-independent executable (e_type ET_DYN): link the kernel proper with -no-pie");
	if (eh.e_type != ET_EXEC)
		fail("not an executable (e_type " + std::to_string(eh.e_type) + ")");
	// The extractor steps through program headers 56 bytes at a time
	// whatever e_phentsize says.
	if (eh.e_phentsize != sizeof(Elf64_Phdr))
		fail("e_phentsize " + std::to_string(eh.e_phentsize) + " is not " +
		     std::to_string(sizeof(Elf64_Phdr)));
	if (eh.e_shentsize != sizeof(Elf64_Shdr))
		fail("e_shentsize " + std::to_string(eh.e_shentsize) + " is not " +
		     std::to_string(sizeof(Elf64_Shdr)));
}

void read_headers(Kernel &k)
{
	const auto &eh = k.eh;
	if (eh.e_phnum == 0)
		fail("e_phnum 0: no program headers");
	if (eh.e_phnum > kMaxPhnum)
		fail("e_phnum " + std::to_string(eh.e_phnum) + " exceeds " + std::to_string(kMaxPhnum) +
		     " (the boot stage's program-header buffer)");
	if (eh.e_shoff == 0 || eh.e_shnum == 0)
		fail("no section headers (relocation records are needed)");
	try {
		k.reader = std::make_unique<ostri::elf::Reader>(k.b);
	} catch (const ostri::elf::Error &e) {
		fail(e.what());
	}
	k.ph = k.reader->program_headers();
	for (const auto &s : k.reader->sections())
		k.sh.push_back(s.hdr);
}

// Only PT_LOAD is placed: a segment of a type that needs a dynamic linker
// or thread-local storage would be dropped by the extractor, and the kernel
// proper would start without it.
void check_segment_types(const Kernel &k)
{
	for (size_t i = 0; i < k.ph.size(); i++) {
		const char *what = nullptr;
		switch (k.ph[i].p_type) {
		case PT_DYNAMIC: what = "PT_DYNAMIC"; break;
		case PT_INTERP: what = "PT_INTERP"; break;
		case PT_TLS: what = "PT_TLS"; break;
		case PT_SHLIB: what = "PT_SHLIB"; break;
		}
		if (what)
			fail("program header " + std::to_string(i) + " has p_type " + what +
			     ", which the boot stage does not load");
	}
}

struct Load {
	size_t index;  // program header number
	uint64_t dest; // offset of the segment in the output buffer
	uint64_t filesz, memsz, offset;
	bool exec;
};

struct Image {
	std::vector<Load> loads;
	uint64_t mem_end = 0, text_end = 0;
};

// Segments move, in order, towards the buffer start by memmove: each one's
// destination lies at or below its file offset, no destination reaches a
// later segment's source before that one has moved, and the segments are
// ascending and disjoint both in memory and in the file.
Image check_loads(const Kernel &k)
{
	Image im;
	uint64_t prev_mem_end = 0, prev_file_end = 0;
	for (size_t i = 0; i < k.ph.size(); i++) {
		const auto &ph = k.ph[i];
		if (ph.p_type != PT_LOAD)
			continue;
		std::string n = "PT_LOAD (program header " + std::to_string(i) + ")";
		if (ph.p_align == 0 || (ph.p_align & (kKernelAlign - 1)))
			fail(n + " p_align " + hex(ph.p_align) + " is not a multiple of 2 MiB");
		if (ph.p_memsz < ph.p_filesz)
			fail(n + " p_memsz " + hex(ph.p_memsz) + " is below p_filesz " + hex(ph.p_filesz));
		if (!within(ph.p_offset, ph.p_filesz, k.b.size()))
			fail(n + " p_offset " + hex(ph.p_offset) + " + p_filesz " + hex(ph.p_filesz) +
			     " lies outside the file (size " + hex(k.b.size()) + ")");
		if (ph.p_paddr < kKernelLinkPhys)
			fail(n + " p_paddr " + hex(ph.p_paddr) + " is below the link address " + hex(kKernelLinkPhys));
		if (ph.p_vaddr - ph.p_paddr != kKernelVirtBase)
			fail(n + " p_vaddr " + hex(ph.p_vaddr) + " is not p_paddr + " + hex(kKernelVirtBase));
		Load l{ i, ph.p_paddr - kKernelLinkPhys, ph.p_filesz, ph.p_memsz, ph.p_offset, (ph.p_flags & PF_X) != 0 };
		if (!within(l.dest, l.memsz, kMaxKernelSpan))
			fail(n + " p_paddr " + hex(ph.p_paddr) + " + p_memsz " + hex(ph.p_memsz) +
			     " ends beyond the kernel mapping limit " + hex(kKernelLinkPhys + kMaxKernelSpan));
		if (im.loads.empty() && l.dest != 0)
			fail("first loadable byte is not at physical " + hex(kKernelLinkPhys) + " (p_paddr " +
			     hex(ph.p_paddr) + ")");
		if (l.dest > ph.p_offset)
			fail(n + " lies above its file offset (p_paddr " + hex(ph.p_paddr) + ", p_offset " +
			     hex(ph.p_offset) + ")");
		if (l.dest < prev_mem_end)
			fail(n + " p_paddr " + hex(ph.p_paddr) + ": segments overlap or are not ascending in memory");
		if (ph.p_offset < prev_file_end)
			fail(n + " p_offset " + hex(ph.p_offset) + ": segments overlap or are not ascending in the file");
		// The previous segment's destination must not cover this one's
		// file bytes: they are still to be moved.
		if (!im.loads.empty()) {
			const Load &p = im.loads.back();
			if (p.dest + p.filesz > ph.p_offset)
				fail("PT_LOAD (program header " + std::to_string(p.index) +
				     ") would overwrite the file bytes of " + n + " before they move");
		}
		prev_mem_end = l.dest + l.memsz;
		prev_file_end = ph.p_offset + ph.p_filesz;
		im.mem_end = std::max(im.mem_end, l.dest + l.memsz);
		if (l.exec)
			im.text_end = std::max(im.text_end, l.dest + l.memsz);
		im.loads.push_back(l);
	}
	if (im.loads.empty())
		fail("no PT_LOAD segment");
	if (round_up(im.mem_end, kKernelAlign) > kMaxKernelSpan)
		fail("image footprint " + hex(im.mem_end) + " exceeds the limit " + hex(kMaxKernelSpan));
	return im;
}

// The kernel proper is entered at output + e_entry - link address: that
// must be code the extractor placed.
void check_entry(const Kernel &k, const Image &im)
{
	uint64_t e = k.eh.e_entry;
	if (e >= kKernelLinkPhys)
		for (const auto &l : im.loads)
			if (l.exec && e - kKernelLinkPhys >= l.dest && e - kKernelLinkPhys - l.dest < l.filesz)
				return;
	fail("e_entry " + hex(e) + " is not a physical address inside the file bytes of an executable PT_LOAD");
}

// Allocated data that no PT_LOAD's file bytes cover would never reach
// memory.
void check_sections_loaded(const Kernel &k, const Image &im)
{
	for (size_t i = 0; i < k.sh.size(); i++) {
		const auto &s = k.sh[i];
		if (!(s.sh_flags & SHF_ALLOC) || s.sh_type == SHT_NOBITS || s.sh_size == 0)
			continue;
		bool covered = false;
		if (s.sh_addr >= kKernelLinkVirt) {
			uint64_t off = s.sh_addr - kKernelLinkVirt;
			for (const auto &l : im.loads)
				if (off >= l.dest && within(off - l.dest, s.sh_size, l.filesz))
					covered = true;
		}
		if (!covered)
			fail("section " + k.section_name(i) + " (sh_addr " + hex(s.sh_addr) + ", sh_size " +
			     hex(s.sh_size) + ") lies outside the file bytes of every PT_LOAD");
	}
}

// Relocated fields must lie below the kernel proper's zero-initialised data.
uint64_t relocation_limit(const Kernel &k, const Image &im)
{
	uint64_t limit = im.mem_end;
	for (const auto &s : k.sh)
		if ((s.sh_flags & SHF_ALLOC) && s.sh_type == SHT_NOBITS && s.sh_size && s.sh_addr >= kKernelLinkVirt)
			limit = std::min(limit, s.sh_addr - kKernelLinkVirt);
	return limit;
}

const char *reloc_name(uint32_t type)
{
	switch (type) {
	case R_X86_64_64: return "R_X86_64_64";
	case R_X86_64_32: return "R_X86_64_32";
	case R_X86_64_32S: return "R_X86_64_32S";
	case R_X86_64_PC32: return "R_X86_64_PC32";
	case R_X86_64_PLT32: return "R_X86_64_PLT32";
	}
	return "relocation";
}

// A field is patched in place after the segments moved: all its bytes must
// be file bytes of one PT_LOAD and lie below the relocation limit.
void check_field(const Image &im, uint64_t limit, uint64_t va, unsigned width, uint32_t type,
		 const std::string &where)
{
	std::string n = where + ": " + reloc_name(type) + " field at " + hex(va);
	if (va < kKernelLinkVirt)
		fail(n + " lies below the link address " + hex(kKernelLinkVirt));
	uint64_t off = va - kKernelLinkVirt;
	if (!within(off, width, limit))
		fail(n + " (" + std::to_string(width) + " bytes) is not below the relocation limit " +
		     hex(kKernelLinkVirt + limit));
	// Segments are ascending: the last one starting at or below off.
	auto it = std::upper_bound(im.loads.begin(), im.loads.end(), off,
				   [](uint64_t o, const Load &l) { return o < l.dest; });
	if (it == im.loads.begin() || !within(off - std::prev(it)->dest, width, std::prev(it)->filesz))
		fail(n + " (" + std::to_string(width) + " bytes) lies outside the file bytes of every PT_LOAD");
}

} // namespace

KernelInfo analyse_kernel(std::span<const uint8_t> elf, std::vector<uint32_t> &table)
{
	Kernel k{ elf };
	KernelInfo ki;
	check_header(k);
	read_headers(k);
	check_segment_types(k);
	Image im = check_loads(k);
	check_entry(k, im);
	check_sections_loaded(k, im);
	ki.elf_size = elf.size();
	ki.entry_offset = k.eh.e_entry - kKernelLinkPhys;
	ki.image_footprint = round_up(im.mem_end, 0x1000);
	ki.text_span = round_up(im.text_end, 0x1000);
	uint64_t limit = relocation_limit(k, im);
	ki.relocation_limit = limit;

	std::vector<uint32_t> g1, g2, g3;
	std::map<uint64_t, std::vector<ostri::elf::Symbol>> symbols;
	bool saw_rela = false;
	for (size_t si = 0; si < k.sh.size(); si++) {
		const auto &rs = k.sh[si];
		if (rs.sh_type == SHT_REL)
			fail("section " + k.section_name(si) + ": SHT_REL relocations are not supported");
		if (rs.sh_type != SHT_RELA)
			continue;
		std::string rname = k.section_name(si);
		if (rs.sh_info >= k.sh.size())
			fail(rname + ": sh_info " + std::to_string(rs.sh_info) + " is not a section index");
		const auto &target = k.sh[rs.sh_info];
		if (!(target.sh_flags & SHF_ALLOC))
			continue; // debug information and the like do not move
		saw_rela = true;
		std::vector<Elf64_Rela> relas;
		try {
			// Symbol indexes, and each field inside its target section.
			relas = k.reader->relocations(si);
			if (!symbols.count(rs.sh_link))
				symbols[rs.sh_link] = k.reader->symbols(rs.sh_link);
		} catch (const ostri::elf::Error &e) {
			fail(e.what());
		}
		const auto &syms = symbols[rs.sh_link];
		for (uint64_t r_i = 0; r_i < relas.size(); r_i++) {
			const auto &r = relas[r_i];
			uint32_t type = ELF64_R_TYPE(r.r_info);
			uint32_t symi = ELF64_R_SYM(r.r_info);
			std::string where = rname + " record " + std::to_string(r_i);
			const Elf64_Sym &sym = syms.at(symi).sym;
			// Absolute and undefined (weak, resolved to 0) symbols stay put.
			bool absolute = symi == 0 || sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_UNDEF;
			std::vector<uint32_t> *group = nullptr;
			unsigned width = 4;
			switch (type) {
			case R_X86_64_NONE:
				break;
			case R_X86_64_64:
				if (!absolute)
					group = &g3;
				width = 8;
				break;
			case R_X86_64_32:
			case R_X86_64_32S:
				if (!absolute)
					group = &g1;
				break;
			case R_X86_64_PC32:
			case R_X86_64_PLT32:
				if (absolute && symi != 0)
					group = &g2;
				break;
			case R_X86_64_PC64:
				if (absolute && symi != 0)
					fail(where + ": 64-bit PC-relative reference to an absolute symbol");
				break;
			case R_X86_64_GOTPCREL:
			case R_X86_64_GOTPCRELX:
			case R_X86_64_REX_GOTPCRELX:
			case R_X86_64_GOTPC32:
			case R_X86_64_GOT32:
			case R_X86_64_GOTPCREL64:
			case R_X86_64_GOT64:
				fail(where + ": GOT references cannot be relocated (build without -fpic)");
			case R_X86_64_PC8:
			case R_X86_64_PC16:
				break;
			default:
				fail(where + ": unsupported relocation type " + std::to_string(type));
			}
			if (!group)
				continue;
			check_field(im, limit, r.r_offset, width, type, where);
			group->push_back((uint32_t)r.r_offset);
		}
	}
	if (!saw_rela)
		fail("no relocation records (link with --emit-relocs)");
	for (auto *g : { &g1, &g2, &g3 }) {
		std::sort(g->begin(), g->end());
		g->erase(std::unique(g->begin(), g->end()), g->end());
	}
	ki.group1 = g1.size();
	ki.group2 = g2.size();
	ki.group3 = g3.size();
	// Memory order: 0, group 3, 0, group 2, 0, group 1 (read from the end).
	table.clear();
	table.push_back(0);
	table.insert(table.end(), g3.begin(), g3.end());
	table.push_back(0);
	table.insert(table.end(), g2.begin(), g2.end());
	table.push_back(0);
	table.insert(table.end(), g1.begin(), g1.end());
	return ki;
}

uint64_t inplace_margin(const std::vector<uint8_t> &frame, uint64_t decompressed_size)
{
	size_t m = ZSTD_decompressionMargin(frame.data(), frame.size());
	if (ZSTD_isError(m))
		throw std::runtime_error(std::string("zstd: cannot compute the in-place margin: ") +
					 ZSTD_getErrorName(m));
	// zstd's bound for a single frame of this size, whatever the blocks.
	uint64_t bound = ZSTD_DECOMPRESSION_MARGIN(decompressed_size, ZSTD_BLOCKSIZE_MAX);
	// Plus one block of slack: zstd states its figure for its default
	// build, and the boot build's literal buffer is 16 bytes smaller.
	return std::max<uint64_t>(m, bound) + ZSTD_BLOCKSIZE_MAX;
}

std::vector<uint8_t> compress_frame(const std::vector<uint8_t> &data, int level, const Progress &progress)
{
	std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> c(ZSTD_createCCtx(), ZSTD_freeCCtx);
	if (!c)
		throw std::runtime_error("zstd: out of memory");
	auto check = [](size_t r) {
		if (ZSTD_isError(r))
			throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(r));
		return r;
	};
	check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, level));
	check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_checksumFlag, 1));
	check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 0));
	check(ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, 27));
	// Streamed in pieces and only then ended, so zstd never learns the
	// total size: told it up front, it would shrink the declared window
	// below 2^27 for a small payload.
	std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 4096);
	ZSTD_outBuffer ob{ out.data(), out.size(), 0 };
	const size_t piece = 1 << 20;
	for (size_t pos = 0; pos < data.size();) {
		size_t n = std::min(piece, data.size() - pos);
		ZSTD_inBuffer ib{ data.data() + pos, n, 0 };
		while (ib.pos < ib.size)
			check(ZSTD_compressStream2(c.get(), &ob, &ib, ZSTD_e_continue));
		pos += n;
		if (progress) {
			// What zstd has taken in, not just buffered behind its window.
			ZSTD_frameProgression fp = ZSTD_getFrameProgression(c.get());
			progress(std::min<uint64_t>(fp.consumed, pos), data.size(), ob.pos);
		}
	}
	ZSTD_inBuffer none{ nullptr, 0, 0 };
	while (check(ZSTD_compressStream2(c.get(), &ob, &none, ZSTD_e_end)) != 0) {
	}
	if (progress)
		progress(data.size(), data.size(), ob.pos);
	out.resize(ob.pos);
	return out;
}

Payload build_payload(const std::vector<uint8_t> &elf, int level, const Progress &progress)
{
	Payload p;
	std::vector<uint32_t> table;
	p.kernel = analyse_kernel(elf, table);
	uint64_t tbytes = (uint64_t)table.size() * 4;
	// The whole payload is decompressed in place from the link address, and
	// its size is a 32-bit constant.
	if (round_up(elf.size() + tbytes, kKernelAlign) > kMaxKernelSpan)
		fail("ELF file and relocation table (" + hex(elf.size() + tbytes) + " bytes) exceed the limit " +
		     hex(kMaxKernelSpan));
	p.decompressed = elf;
	p.decompressed.resize(elf.size() + tbytes);
	memcpy(p.decompressed.data() + elf.size(), table.data(), tbytes);

	p.frame = compress_frame(p.decompressed, level, progress);
	p.margin = inplace_margin(p.frame, p.decompressed.size());
	p.compressed = p.frame;
	uint32_t trailer = (uint32_t)p.decompressed.size();
	const uint8_t *t = reinterpret_cast<const uint8_t *>(&trailer);
	p.compressed.insert(p.compressed.end(), t, t + 4);
	return p;
}

} // namespace mkimage
