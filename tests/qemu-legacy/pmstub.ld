OUTPUT_FORMAT("elf32-i386")
ENTRY(pmstub_entry)
SECTIONS
{
	. = 0x100000;
	.text : { *(.text.entry) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) }
}
