/*
 * Fields in all three relocation groups, each checkable at run time:
 *   group 1 (R_X86_64_32S): tk_reloc_targets + 4k
 *   group 2 (R_X86_64_PC32 against an absolute symbol): tk_abs_anchor - P
 *   group 3 (R_X86_64_64):  tk_reloc_targets + 8k
 * TK_RELOCS_1/2/3 give the counts.
 */
#ifndef TK_RELOCS_1
#define TK_RELOCS_1 16
#endif
#ifndef TK_RELOCS_2
#define TK_RELOCS_2 16
#endif
#ifndef TK_RELOCS_3
#define TK_RELOCS_3 16
#endif

	.section .tk_relocs, "aw"
	.balign	8
	.globl	tk_reloc_targets, tk_table_abs32, tk_table_inverse, tk_table_abs64
	.globl	tk_reloc_counts
tk_reloc_counts:
	.quad	TK_RELOCS_1, TK_RELOCS_2, TK_RELOCS_3
tk_reloc_targets:
	.quad	0x5a5a5a5a5a5a5a5a

	.balign	8
tk_table_abs64:
	.set	i, 0
	.rept	TK_RELOCS_3
	.quad	tk_reloc_targets + i * 8
	.set	i, i + 1
	.endr

tk_table_abs32:
	.set	i, 0
	.rept	TK_RELOCS_1
	.reloc	., R_X86_64_32S, tk_reloc_targets + i * 4
	.long	0
	.set	i, i + 1
	.endr

tk_table_inverse:
	.rept	TK_RELOCS_2
	.long	tk_abs_anchor - .
	.endr

	.section .note.GNU-stack, "", @progbits

/* One marker block per segment: magic, segment number, 4096 pattern bytes. */
	.macro	segment_marker name, sec, num
	.section \sec, "a"
	.balign	64
	.globl	\name
\name:
	.ascii	"TKSEGMNT"
	.quad	\num
	.set	j, 0
	.rept	4096
	.byte	(j * 31 + \num * 7) & 0xff
	.set	j, j + 1
	.endr
	.endm

	segment_marker tk_seg_text, .tk_seg_text, 1
	segment_marker tk_seg_rodata, .tk_seg_rodata, 2
	segment_marker tk_seg_data, .tk_seg_data, 3

#ifdef TK_FILLER
	.section .tk_filler, "a"
	.incbin	TK_FILLER
#endif
#ifdef TK_BSS_SIZE
/* Zero-initialised data past the file bytes: the extractor does not write
 * it, the kernel clears it itself. */
	.section .tk_bss, "aw", @nobits
	.balign	4096
	.globl	tk_bss_start, tk_bss_end
tk_bss_start:
	.skip	TK_BSS_SIZE
tk_bss_end:
#endif
	.section .note.GNU-stack, "", @progbits
