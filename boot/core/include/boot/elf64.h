// The parts of the 64-bit ELF format the extractor reads from the kernel
// proper: the file header and the program headers.
#pragma once

#include <boot/types.h>

#define ELF_MAGIC 0x464c457fu /* 0x7f 'E' 'L' 'F', read as a little-endian u32 */
#define PT_LOAD 1u

struct elf64_ehdr {
	u8 e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u64 e_entry;
	u64 e_phoff;
	u64 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};

struct elf64_phdr {
	u32 p_type;
	u32 p_flags;
	u64 p_offset;
	u64 p_vaddr;
	u64 p_paddr;
	u64 p_filesz;
	u64 p_memsz;
	u64 p_align;
};

static_assert(sizeof(struct elf64_ehdr) == 64, "ELF64 file header is 64 bytes");
static_assert(sizeof(struct elf64_phdr) == 56, "ELF64 program header is 56 bytes");
