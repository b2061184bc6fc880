/*
 * Link of the real-mode part: the first 0x5000 bytes of the image (40
 * sectors), linked at 0 with the setup segment's offsets.  header.S provides
 * the headers; the real-mode setup provides start_of_setup and the rest.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start_setup_image)

SECTIONS
{
	. = 0;
	_start_setup_image = .;
	.bstext : { *(.bstext) }
	. = 0x1f1;
	.header : { *(.header) }
	/* The real-mode entry must follow the header: the jump at 0x200 is short. */
	.entrytext : { *(.entrytext) *(.entrytext.*) }
	.inittext : { *(.inittext) }
	.initdata : { *(.initdata) }
	.text : { *(.text .text.*) }
	.text32 : { *(.text32) }
	. = ALIGN(16);
	.rodata : { *(.rodata .rodata.*) }
	.videocards : {
		video_cards = .;
		*(.videocards)
		video_cards_end = .;
	}
	. = ALIGN(16);
	.data : { *(.data .data.*) }

	/* The .compat PE section starts here and runs to the end of the setup. */
	ASSERT(. <= 0x4000, "real-mode code and data run into the .compat area")
	. = 0x4000;
	.compat : { *(.compat) }
	. = ALIGN(16);
	.kernel_version : { *(.kernel_version) }
	. = ALIGN(16);
	.compat_data : { *(.setupdata .setupdata.*) }
	. = ALIGN(16);
	.signature : {
		setup_sig = .;
		*(.signature)
	}
	setup_file_end = .;
	ASSERT(setup_file_end <= 0x5000, "real-mode setup larger than 40 sectors")
	.pad : { BYTE(0); . = 0x5000 - setup_file_end; }

	. = ALIGN(16);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		__bss_end = .;
	}
	. = ALIGN(16);
	_end = .;
	/* The setup's heap ends 512 bytes above its 1 KiB stack. */
	PROVIDE(setup_heap_end_ptr = _end + 0x400 - 0x200);

	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) *(.note.gnu.property) }
}

ASSERT(hdr == 0x1f1, "setup header not at 0x1f1")
ASSERT(start_of_setup <= 0x281, "real-mode entry beyond the reach of the short jump")
ASSERT(compat_table == 0x4000, ".compat record not at 0x4000")
ASSERT(start_of_setup == 0x26c, "real-mode entry not right behind the setup header")
ASSERT(setup_trailer_signature == setup_file_end - 4, "setup signature not the last initialised item")
ASSERT(kernel_version_text < setup_trailer_signature, "version text outside the loaded setup")
ASSERT(_end <= 0x8000, "setup memory image beyond setup_move_size")
