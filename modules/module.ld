/* Final link of a module: the notes lead, the export records are sorted by
 * symbol name (their input sections carry the name), code follows them, everything
 * else keeps the linker's order. */
SECTIONS
{
  .note.gnu.build-id 0 : { *(.note.gnu.build-id) }
  .note.Ostri 0 : { *(.note.Ostri) }
  .text 0 : { *(.text) }
  __ksymtab 0 : { *(SORT(___ksymtab+*)) }
  /* 14-byte records, packed, in a section aligned to 8 */
  .altinstructions 0 : ALIGN(8) { *(.altinstructions) }
}
