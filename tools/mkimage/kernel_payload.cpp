/*
 * Turns a kernel ELF file into the boot payload: the unmodified file, then a table of 32-bit
 * relocation addresses, compressed together as one zstd frame with the decompressed size appended.
 * build_payload drives the work: analyse_kernel validates the file and fills both the table and
 * KernelInfo, compress_frame packs the joined bytes, and inplace_margin measures the finished
 * frame. The segment checks assume that the file is unpacked within its own buffer, with segments
 * moved down in ascending order.
 */
#include "kernel_payload.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace mkimage {
namespace {

// Being noreturn, a call also ends a switch case, as the GOT relocations in analyse_kernel rely
// on.
[[noreturn]] void fail(const std::string &msg) { throw std::runtime_error(msg); }

template <typename T>
T read_at(const std::vector<uint8_t> &b, uint64_t off)
{
	if (off > b.size() || b.size() - off < sizeof(T))
		fail("kernel: truncated ELF structure at offset " + std::to_string(off));
	T v;
	memcpy(&v, b.data() + off, sizeof v);
	return v;
}

// Works for any nonzero a, not just powers of two; 0x1001 with 0x1000 gives 0x2000, and an exact
// multiple stays as it is.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%#llx", (unsigned long long)v);
	return buf;
}

}  // namespace

KernelInfo analyse_kernel(const std::vector<uint8_t> &elf, std::vector<uint32_t> &table)
{
	KernelInfo ki;
	auto eh = read_at<Elf64_Ehdr>(elf, 0);
	if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
	    eh.e_ident[EI_DATA] != ELFDATA2LSB)
		fail("kernel: not a little-endian ELF64 file");
	if (eh.e_machine != EM_X86_64 || eh.e_type != ET_EXEC)
		fail("kernel: not an x86-64 executable");
	// Both header tables are walked in steps of sizeof, so any other entry size would make every
	// entry after the first misread.
	if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_shentsize != sizeof(Elf64_Shdr))
		fail("kernel: unexpected header entry sizes");
	ki.elf_size = elf.size();

	// Loadable segments: 2 MiB aligned, ascending, each moved towards the
	// buffer start (destination not above its file offset), none reaching
	// into the relocation table behind the file or over a later segment's
	// source before that one has moved.
	uint64_t mem_end = 0, text_end = 0, prev_dest_end = 0, first_paddr = UINT64_MAX;
	std::vector<Elf64_Phdr> loads;
	for (unsigned i = 0; i < eh.e_phnum; i++) {
		auto ph = read_at<Elf64_Phdr>(elf, eh.e_phoff + (uint64_t)i * sizeof(Elf64_Phdr));
		if (ph.p_type != PT_LOAD)
			continue;
		loads.push_back(ph);
	}
	if (loads.empty())
		fail("kernel: no PT_LOAD segment");
	for (size_t i = 0; i < loads.size(); i++) {
		const auto &ph = loads[i];
		// The mask tests the low 21 bits: 0x200000 passes and 0x1000 does not. Zero would pass the
		// mask, hence its own test.
		if (ph.p_align == 0 || (ph.p_align & 0x1fffff))
			fail("kernel: PT_LOAD " + std::to_string(i) + " p_align " + hex(ph.p_align) +
			     " is not a multiple of 2 MiB");
		if (ph.p_paddr < kKernelLinkPhys)
			fail("kernel: PT_LOAD below the link address " + hex(kKernelLinkPhys));
		if (ph.p_vaddr - ph.p_paddr != kKernelVirtBase)
			fail("kernel: PT_LOAD virtual address is not physical + " + hex(kKernelVirtBase));
		// Position in the buffer after the move: p_paddr 0x1400000 gives 0x400000, which is
		// accepted with file offset 0x600000 but not with 0x200000.
		uint64_t dest = ph.p_paddr - kKernelLinkPhys;
		if (dest > ph.p_offset)
			fail("kernel: PT_LOAD " + std::to_string(i) + " lies above its file offset");
		if (ph.p_offset + ph.p_filesz > elf.size())
			fail("kernel: PT_LOAD extends past the end of the file");
		if (dest < prev_dest_end)
			fail("kernel: PT_LOAD segments overlap or are not ascending");
		if (i + 1 < loads.size() && dest + ph.p_filesz > loads[i + 1].p_offset)
			fail("kernel: PT_LOAD " + std::to_string(i) + " would overwrite the next segment's data");
		if (dest + ph.p_filesz > elf.size())
			fail("kernel: last PT_LOAD would overwrite the relocation table");
		if (ph.p_memsz < ph.p_filesz)
			fail("kernel: PT_LOAD memsz below filesz");
		// p_memsz rather than p_filesz, so that the next segment cannot start inside this one's
		// zero-filled tail.
		prev_dest_end = dest + ph.p_memsz;
		first_paddr = std::min(first_paddr, ph.p_paddr);
		mem_end = std::max(mem_end, dest + ph.p_memsz);
		if (ph.p_flags & PF_X)
			text_end = std::max(text_end, dest + ph.p_memsz);
	}
	if (first_paddr != kKernelLinkPhys)
		fail("kernel: first loadable byte is not at physical " + hex(kKernelLinkPhys));
	// e_entry has to be physical although the code is linked at virtual addresses: 0x1000200
	// yields entry_offset 0x200, while 0xffffffff81000200 is refused.
	if (eh.e_entry < kKernelLinkPhys || eh.e_entry - kKernelLinkPhys >= mem_end)
		fail("kernel: e_entry " + hex(eh.e_entry) + " is not a physical address inside the image");
	ki.entry_offset = eh.e_entry - kKernelLinkPhys;
	ki.image_footprint = round_up(mem_end, 0x1000);
	ki.text_span = round_up(text_end, 0x1000);

	// Sections: the relocation limit is where zero-initialised data begins.
	if (eh.e_shoff == 0 || eh.e_shnum == 0)
		fail("kernel: no section headers (relocation records are needed)");
	std::vector<Elf64_Shdr> sh(eh.e_shnum);
	for (unsigned i = 0; i < eh.e_shnum; i++)
		sh[i] = read_at<Elf64_Shdr>(elf, eh.e_shoff + (uint64_t)i * sizeof(Elf64_Shdr));
	// Without a matching SHT_NOBITS section the limit stays at the end of the image; otherwise the
	// lowest one decides, so a start of 0xffffffff81800000 gives 0x800000.
	uint64_t limit = mem_end;
	for (const auto &s : sh)
		if ((s.sh_flags & SHF_ALLOC) && s.sh_type == SHT_NOBITS && s.sh_size &&
		    s.sh_addr >= kKernelLinkVirt)
			limit = std::min(limit, s.sh_addr - kKernelLinkVirt);
	ki.relocation_limit = limit;

	std::vector<uint32_t> g1, g2, g3;
	bool saw_rela = false;
	for (const auto &rs : sh) {
		if (rs.sh_type == SHT_REL)
			fail("kernel: SHT_REL relocations are not supported");
		if (rs.sh_type != SHT_RELA)
			continue;
		// sh_info selects the section being patched and sh_link the symbol table that the records
		// index, so both must be valid before use.
		if (rs.sh_info >= sh.size() || rs.sh_link >= sh.size())
			fail("kernel: bad relocation section links");
		const auto &target = sh[rs.sh_info];
		if (!(target.sh_flags & SHF_ALLOC))
			continue;  // debug information and the like do not move
		saw_rela = true;
		const auto &symtab = sh[rs.sh_link];
		size_t n = rs.sh_size / sizeof(Elf64_Rela);
		for (size_t k = 0; k < n; k++) {
			auto r = read_at<Elf64_Rela>(elf, rs.sh_offset + k * sizeof(Elf64_Rela));
			uint32_t type = ELF64_R_TYPE(r.r_info);
			uint32_t symi = ELF64_R_SYM(r.r_info);
			auto sym = read_at<Elf64_Sym>(elf, symtab.sh_offset + (uint64_t)symi * sizeof(Elf64_Sym));
			// Absolute and undefined (weak, resolved to 0) symbols stay put.
			bool absolute = sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_UNDEF;
			// Index 0 means no symbol, leaving only an addend. The PC-relative cases below exempt
			// it again.
			if (symi == 0)
				absolute = true;
			std::vector<uint32_t> *group = nullptr;
			switch (type) {
			case R_X86_64_NONE:
				break;
			// Fields holding an address inside the image must change by the load shift: 64-bit
			// ones go to group 3, 32-bit ones to group 1.
			case R_X86_64_64:
				if (!absolute)
					group = &g3;
				break;
			case R_X86_64_32:
			case R_X86_64_32S:
				if (!absolute)
					group = &g1;
				break;
			// Normally the field and its target move together and the distance holds. With a fixed
			// target only the field moves, so a shift up by 0x200000 needs a distance 0x200000
			// smaller, the opposite sign to the other groups.
			case R_X86_64_PC32:
			case R_X86_64_PLT32:
				if (absolute && symi != 0)
					group = &g2;
				break;
			case R_X86_64_PC64:
				if (absolute && symi != 0)
					fail("kernel: 64-bit PC-relative reference to an absolute symbol");
				break;
			case R_X86_64_GOTPCREL:
			case R_X86_64_GOTPCRELX:
			case R_X86_64_REX_GOTPCRELX:
			case R_X86_64_GOTPC32:
			case R_X86_64_GOT32:
			case R_X86_64_GOTPCREL64:
			case R_X86_64_GOT64:
				fail("kernel: GOT references cannot be relocated (build without -fpic)");
			case R_X86_64_PC8:
			case R_X86_64_PC16:
				break;
			default:
				fail("kernel: unsupported relocation type " + std::to_string(type));
			}
			if (!group)
				continue;
			// In a linked executable r_offset is a virtual address, not an offset within the
			// target section.
			uint64_t va = r.r_offset;
			if (va < kKernelVirtBase)
				fail("kernel: relocated field " + hex(va) + " outside the top 2 GiB");
			uint64_t off = va - kKernelLinkVirt;
			if (va < kKernelLinkVirt || off > limit)
				fail("kernel: relocated field " + hex(va) + " outside the kernel's initialised image");
			// The low 32 bits are enough because sign extension restores the rest:
			// 0xffffffff81000010 is stored as 0x81000010. An accepted address never truncates to
			// zero, which leaves zero free as the group separator.
			group->push_back((uint32_t)va);
		}
	}
	if (!saw_rela)
		fail("kernel: no relocation records (link with --emit-relocs)");
	// A field listed twice would ask for the same shift twice, so duplicates are dropped after
	// sorting brings them together.
	for (auto *g : {&g1, &g2, &g3}) {
		std::sort(g->begin(), g->end());
		g->erase(std::unique(g->begin(), g->end()), g->end());
	}
	ki.group1 = g1.size();
	ki.group2 = g2.size();
	ki.group3 = g3.size();
	// Memory order: 0, group 3, 0, group 2, 0, group 1 (read from the end).
	table.clear();
	// With g3 = {A}, g2 empty and g1 = {B, C} the table is 0, A, 0, 0, B, C. Read backwards, C and
	// B end at a zero, the next zero closes the empty group 2, and A ends at the first word.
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
		fail(std::string("zstd: cannot compute the in-place margin: ") + ZSTD_getErrorName(m));
	// zstd's bound for a single frame of this size, whatever the blocks.
	uint64_t bound = ZSTD_DECOMPRESSION_MARGIN(decompressed_size, ZSTD_BLOCKSIZE_MAX);
	// Plus one block of slack: zstd states its figure for its default
	// build, and the boot build's literal buffer is 16 bytes smaller.
	return std::max<uint64_t>(m, bound) + ZSTD_BLOCKSIZE_MAX;
}

std::vector<uint8_t> compress_frame(const std::vector<uint8_t> &data, int level)
{
	ZSTD_CCtx *c = ZSTD_createCCtx();
	if (!c)
		fail("zstd: out of memory");
	// The context is a raw pointer, so it has to be freed before fail throws past it.
	auto check = [&](size_t r) {
		if (ZSTD_isError(r)) {
			ZSTD_freeCCtx(c);
			fail(std::string("zstd: ") + ZSTD_getErrorName(r));
		}
	};
	check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level));
	check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1));
	check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0));
	check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27));
	// Streamed in pieces and only then ended, so zstd never learns the
	// total size: told it up front, it would shrink the declared window
	// below 2^27 for a small payload.
	std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 4096);
	// ob keeps the write position across all calls; the buffer is sized once for the worst case
	// and trimmed to that position at the end.
	ZSTD_outBuffer ob{out.data(), out.size(), 0};
	const size_t piece = 1 << 20;
	for (size_t pos = 0; pos < data.size();) {
		size_t n = std::min(piece, data.size() - pos);
		ZSTD_inBuffer ib{data.data() + pos, n, 0};
		// One call may consume only part of a piece, so it repeats until the input position
		// reaches the end.
		while (ib.pos < ib.size)
			check(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue));
		pos += n;
	}
	ZSTD_inBuffer none{nullptr, 0, 0};
	size_t r;
	do {
		// The return value is the amount still to be flushed; only zero means that the frame,
		// checksum included, is complete.
		r = ZSTD_compressStream2(c, &ob, &none, ZSTD_e_end);
		check(r);
	} while (r != 0);
	ZSTD_freeCCtx(c);
	out.resize(ob.pos);
	return out;
}

Payload build_payload(const std::vector<uint8_t> &elf, int level)
{
	Payload p;
	std::vector<uint32_t> table;
	p.kernel = analyse_kernel(elf, table);
	p.decompressed = elf;
	// At least 12 bytes, as the three separators exist even without relocations; two relocations
	// make 20.
	size_t tbytes = table.size() * 4;
	p.decompressed.resize(elf.size() + tbytes);
	memcpy(p.decompressed.data() + elf.size(), table.data(), tbytes);
	if (p.decompressed.size() > 0xffffffffu)
		fail("kernel: payload larger than 4 GiB");

	p.frame = compress_frame(p.decompressed, level);
	p.margin = inplace_margin(p.frame, p.decompressed.size());
	p.compressed = p.frame;
	// The check above ensures that the size fits in 32 bits. It goes into compressed only, so
	// frame stays pure zstd data for the margin and for the reported frame size.
	uint32_t trailer = (uint32_t)p.decompressed.size();
	const uint8_t *t = reinterpret_cast<const uint8_t *>(&trailer);
	p.compressed.insert(p.compressed.end(), t, t + 4);
	return p;
}

}  // namespace mkimage
