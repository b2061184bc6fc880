/*
 * First 0x26c bytes of the image: the MZ stub header, the PE32+ headers and
 * section table that make the file a UEFI application, and the boot-protocol
 * setup header.  Fields that depend on the linked protected-mode part (sizes,
 * entry points, payload location) are zero here and are filled in by the
 * image builder (tools/mkimage), which also checks every fixed offset.
 */
#include <boot/image_contract.h>

#ifndef KERNEL_VERSION_TEXT
#define KERNEL_VERSION_TEXT "0.0.0 (builder@host) #1 SMP"
#endif

	.code16

	.section ".bstext", "a"
	.globl	mz_header
mz_header:
	.ascii	"MZ"
	.org	0x38
	.long	0x818223cd		/* image_marker */
	.long	pe_header - mz_header	/* offset of the PE header */

pe_header:
	.ascii	"PE"
	.word	0

	/* COFF file header */
	.word	0x8664			/* Machine: x86-64 */
	.word	4			/* NumberOfSections */
	.long	0			/* TimeDateStamp */
	.long	0			/* PointerToSymbolTable */
	.long	1			/* NumberOfSymbols */
	.word	optional_header_end - optional_header
	.word	0x206			/* executable, no line numbers, debug stripped */

optional_header:
	.word	0x20b			/* PE32+ */
	.byte	2			/* MajorLinkerVersion */
	.byte	20			/* MinorLinkerVersion */
	.long	0			/* SizeOfCode (builder) */
	.long	0			/* SizeOfInitializedData (builder) */
	.long	0			/* SizeOfUninitializedData */
	.long	0			/* AddressOfEntryPoint (builder) */
	.long	0x5000			/* BaseOfCode */
	.quad	0			/* ImageBase */
	.long	0x1000			/* SectionAlignment */
	.long	0x200			/* FileAlignment */
	.word	0, 0			/* operating-system version */
	.word	3, 0			/* image version */
	.word	0, 0			/* subsystem version */
	.long	0			/* Win32VersionValue */
	.long	0			/* SizeOfImage (builder) */
	.long	0x1000			/* SizeOfHeaders */
	.long	0			/* CheckSum */
	.word	10			/* Subsystem: EFI application */
	.word	0x100			/* DllCharacteristics: NX compatible */
	.quad	0, 0, 0, 0		/* stack and heap reserve/commit */
	.long	0			/* LoaderFlags */
	.long	6			/* NumberOfRvaAndSizes */
	.quad	0, 0, 0, 0, 0, 0	/* no imports, no base relocations */
optional_header_end:

	/* Section table; the builder fills sizes and places from the link. */
	.globl	pe_section_table
pe_section_table:
	.ascii	".setup\0\0"
	.long	0x3000, 0x1000, 0x3000, 0x1000, 0, 0
	.word	0, 0
	.long	0x42000040
	.ascii	".compat\0"
	.long	0x1000, 0x4000, 0x1000, 0x4000, 0, 0
	.word	0, 0
	.long	0x42000040
	.ascii	".text\0\0\0"
	.long	0, 0x5000, 0, 0x5000, 0, 0
	.word	0, 0
	.long	0x60000020
	.ascii	".data\0\0\0"
	.long	0, 0, 0, 0, 0, 0
	.word	0, 0
	.long	0xc0000040
pe_section_table_end:
	.fill	0x1f1 - (pe_section_table_end - mz_header), 1, 0xff

	.section ".header", "a"
	.globl	hdr
hdr:
	.byte	39			/* setup_sects: 40 sectors with the boot sector */
	.word	1			/* root_flags */
	.long	0			/* syssize (builder) */
	.word	0			/* ram_size */
	.word	0xffff			/* vid_mode: normal */
	.word	0			/* root_dev */
	.word	0xaa55			/* boot_flag */

	/* 0x200: short jump to the real-mode entry right after the header */
	.byte	0xeb
	.byte	start_of_setup - 1f
1:
	.ascii	"HdrS"
	.word	0x020f			/* protocol 2.15 */
	.long	0			/* realmode_swtch */
	.word	0x1000			/* start_sys_seg */
	.word	kernel_version_text - 0x200
	.byte	0			/* type_of_loader */
	.byte	0x01			/* loadflags: loaded high */
	.word	0x8000			/* setup_move_size */
	.long	0x100000		/* code32_start */
	.long	0			/* ramdisk_image */
	.long	0			/* ramdisk_size */
	.long	0			/* bootsect_kludge */
	.word	setup_heap_end_ptr	/* heap_end_ptr */
	.byte	0			/* ext_loader_ver */
	.byte	0			/* ext_loader_type */
	.long	0			/* cmd_line_ptr */
	.long	0x7fffffff		/* initrd_addr_max */
	.long	KERNEL_ALIGNMENT	/* kernel_alignment */
	.byte	1			/* relocatable_kernel */
	.byte	KERNEL_ALIGN_SHIFT	/* min_alignment */
	.word	0x7f			/* xloadflags */
	.long	0x7ff			/* cmdline_size */
	.long	0			/* hardware_subarch */
	.quad	0			/* hardware_subarch_data */
	.long	0			/* payload_offset (builder) */
	.long	0			/* payload_length (builder) */
	.quad	0			/* setup_data */
	.quad	KERNEL_LINK_ADDRESS	/* pref_address */
	.long	0			/* init_size (builder) */
	.long	0			/* handover_offset (builder) */
	.long	0			/* kernel_info_offset (builder) */
	.globl	hdr_end
hdr_end:

	/* One record: 32-bit x86 entry pe_entry32 (RVA filled by the builder). */
	.section ".compat", "a"
	.globl	compat_table
compat_table:
	.byte	1			/* type */
	.byte	8			/* size */
	.word	0x014c			/* IMAGE_FILE_MACHINE_I386 */
	.long	0			/* entry point RVA (builder) */
	.byte	0			/* end of list */

	.section ".kernel_version", "a"
	.globl	kernel_version_text
kernel_version_text:
	.asciz	KERNEL_VERSION_TEXT

	.section .note.GNU-stack, "", @progbits
