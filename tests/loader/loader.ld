/* Flat test loader, started by QEMU's multiboot support. */
ENTRY(mb_entry)
SECTIONS
{
	. = LOADER_BASE;
	__load_start = .;
	.text : { KEEP(*(.multiboot)) *(.text.entry) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	__load_end = .;
	.bss : ALIGN(4096) { *(.bss .bss.*) *(COMMON) }
	. = ALIGN(4096);
	__bss_end = .;
	/DISCARD/ : { *(.eh_frame) *(.note*) *(.comment) }
}
