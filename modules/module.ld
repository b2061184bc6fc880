/* Final link of a module: the notes lead, code follows with its fixed
 * alignments, the export records are sorted by symbol name (their input
 * sections carry the name); everything else keeps the linker's order. */
SECTIONS
{
  .note.gnu.build-id 0 : { *(.note.gnu.build-id) }
  .note.Ostri 0 : { *(.note.Ostri) }
  .text 0 : ALIGN(16) { *(.text) }
  .init.text 0 : ALIGN(16) { *(.init.text) }
  .exit.text 0 : ALIGN(16) { *(.exit.text) }
  __ksymtab 0 : { *(SORT(___ksymtab+*)) }
  .rodata 0 : ALIGN(32) { *(.rodata) }
  /* 14-byte records, packed, in a section aligned to 8 */
  .altinstructions 0 : ALIGN(8) { *(.altinstructions) }
}
