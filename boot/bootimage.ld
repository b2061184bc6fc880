/*
 * Link of the protected-mode part, from _head (file offset 0x5000) to
 * image_end.  Everything runs wherever it was loaded or copied to, so it is
 * linked at 0 and only position-independent references are allowed outside
 * .head.text (the builder checks the objects and this link).
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(protected_mode_entry)

SECTIONS
{
	. = 0;
	_head = .;
	/* protected_mode_entry at _head, long_mode_entry at _head + 0x200 */
	.head.text : { KEEP(*(.head.text)) *(.head.text.*) }

	.payload : {
		KEEP(*(.payload))
	}

	.text : ALIGN(64) {
		_text = .;
		KEEP(*(.text.relocated_entry))
		*(.text .text.*)
		_etext = .;
	}

	.rodata : ALIGN(64) {
		_rodata = .;
		*(.rodata .rodata.*)
		_erodata = .;
	}
	.got : { *(.got) *(.igot.*) }
	.got.plt : { *(.got.plt) }

	/* PE .data section: page aligned because its RVA is its file offset. */
	. = ALIGN(0x1000);
	.data : {
		_data = .;
		*(.data.page_aligned)
		*(.data .data.*)
		. = ALIGN(0x200);
		_edata = .;
	}

	/* Not stored in the file; the relocated head clears bss_start..bss_end. */
	. = ALIGN(0x1000);
	.bss (NOLOAD) : {
		bss_start = .;
		boot_stack = .;
		. += 0x4000;
		boot_stack_end = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		bss_end = .;
	}
	/* Page tables are not cleared with the zero-initialised area. */
	.pgtable (NOLOAD) : ALIGN(0x1000) {
		page_table_area = .;
		. += 0x20000;
		page_table_area_end = .;
		top_pgtable_page = .;
		. += 0x1000;
	}
	. = ALIGN(0x1000);
	image_end = .;

	.rela.dyn : { *(.rela.*) }
	.dynamic : { *(.dynamic) }
	.init_array : { *(.init_array .init_array.*) *(.ctors .ctors.*) }
	.fini_array : { *(.fini_array .fini_array.*) *(.dtors .dtors.*) }

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note*) *(.comment)
		*(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
	}
}

ASSERT(long_mode_entry == _head + 0x200, "long_mode_entry must be at _head + 0x200")
ASSERT(SIZEOF(.rela.dyn) == 0, "boot stage has dynamic relocations")
ASSERT(SIZEOF(.dynamic) == 0, "boot stage must not be a dynamic object")
ASSERT(SIZEOF(.init_array) == 0, "boot stage has global constructors")
ASSERT(SIZEOF(.fini_array) == 0, "boot stage has global destructors")
ASSERT(SIZEOF(.got) <= 0x18, "boot stage has GOT entries (absolute addresses)")
ASSERT(SIZEOF(.got.plt) <= 0x18, "boot stage has PLT entries")
ASSERT((bss_start & 7) == 0 && (bss_end & 7) == 0, "zero-initialised area not 8-aligned")
ASSERT(top_pgtable_page == page_table_area + 0x20000, "top_pgtable_page must follow the 32-page table area")
