/*
 * Test kernel proper: first loadable byte at physical 0x1000000, virtual
 * 0xffffffff81000000; one PT_LOAD per 2 MiB-aligned segment.  e_entry is the
 * physical address of tk_start.
 */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(tk_phys_entry)

PHDRS
{
	text PT_LOAD FLAGS(5);
	rodata PT_LOAD FLAGS(4);
	data PT_LOAD FLAGS(6);
}

VIRT_BASE = 0xffffffff80000000;

SECTIONS
{
	. = 0xffffffff81000000;
	tk_image_start = .;
	.text : AT(ADDR(.text) - VIRT_BASE) {
		KEEP(*(.text.tk_start))
		*(.text .text.*)
		KEEP(*(.tk_seg_text))
	} :text

	. = ALIGN(0x200000);
	.rodata : AT(ADDR(.rodata) - VIRT_BASE) {
		*(.rodata .rodata.*)
		KEEP(*(.tk_seg_rodata))
		KEEP(*(.tk_filler))
	} :rodata

	. = ALIGN(0x200000);
	.data : AT(ADDR(.data) - VIRT_BASE) {
		*(.data .data.*)
		KEEP(*(.tk_relocs))
		KEEP(*(.tk_seg_data))
		/* the stack lives in the file image, clear of the boot stage's
		 * page tables at the end of its buffer */
		. = ALIGN(16);
		tk_stack = .;
		. += 0x4000;
		tk_stack_top = .;
		*(.bss .bss.*)
		*(COMMON)
	} :data
	/* Only the large-bss variant has it: memory past the file bytes. */
	.tk_bss : AT(ADDR(.tk_bss) - VIRT_BASE) {
		KEEP(*(.tk_bss))
	} :data
	tk_image_end = .;

	/DISCARD/ : { *(.eh_frame) *(.note*) *(.comment) }
}

tk_phys_entry = tk_start - VIRT_BASE;
/* Link-time values the kernel compares its relocated fields with; absolute
 * symbols, so the builder leaves references to them alone. */
tk_link_targets = ABSOLUTE(tk_reloc_targets);
tk_link_table32 = ABSOLUTE(tk_table_inverse);
tk_link_seg_text = ABSOLUTE(tk_seg_text);
tk_link_seg_rodata = ABSOLUTE(tk_seg_rodata);
tk_link_seg_data = ABSOLUTE(tk_seg_data);
tk_abs_anchor = 0xffffffff80001000;
