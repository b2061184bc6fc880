// What the image, its builder and the kernel proper it carries agree on:
// where the kernel proper is linked, how its segments are aligned, the
// virtual window it must fit in and the heap its program headers are copied
// into.  Plain definitions, so that the assembler entries, the setup header,
// the boot stage, the UEFI stub, mkimage and the tests take the same values.
#pragma once

#ifdef __ASSEMBLER__
#define IMAGE_CONTRACT_U64(x) x
#else
#define IMAGE_CONTRACT_U64(x) x##ull
#endif

// The kernel proper's first loadable byte, physical; also the setup header's
// pref_address and the lowest run-time start of the boot-protocol path.
#define KERNEL_LINK_ADDRESS IMAGE_CONTRACT_U64(0x1000000)
// p_vaddr - p_paddr of every loadable segment.
#define KERNEL_VIRT_BASE IMAGE_CONTRACT_U64(0xffffffff80000000)

// Loadable segments, physical placements and virtual offsets: 2 MiB.
#define KERNEL_ALIGN_SHIFT 21
#define KERNEL_ALIGNMENT (IMAGE_CONTRACT_U64(1) << KERNEL_ALIGN_SHIFT)

// The kernel proper's virtual mapping ends 1 GiB above KERNEL_VIRT_BASE; a
// virtual offset (from KERNEL_LINK_ADDRESS up) plus what the kernel needs
// may reach that end but not pass it.
#define KERNEL_MAPPING_SIZE IMAGE_CONTRACT_U64(0x40000000)
#define KERNEL_VIRT_WINDOW (KERNEL_MAPPING_SIZE - KERNEL_LINK_ADDRESS)

// The boot heap (zstd's workspace, then the program-header copy).
#define BOOT_HEAP_SIZE 0x30000
// The extractor copies e_phnum 56-byte program headers into one heap block,
// which must end below the end of the heap.
#define KERNEL_MAX_PHNUM ((BOOT_HEAP_SIZE - 1) / 56)
