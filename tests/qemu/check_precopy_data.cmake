# cmake -P: every variable the entries write before the image copies itself
# lies in the initialised data the copy carries, outside bss_start..bss_end.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "nm ${ELF} failed")
endif()
function(sym_value name out)
  string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z] ${name}\n" m "${syms}")
  if(NOT m)
    message(FATAL_ERROR "symbol ${name} not found")
  endif()
  math(EXPR v "0x${CMAKE_MATCH_1}")
  set(${out} ${v} PARENT_SCOPE)
endfunction()
sym_value(_data data_start)
sym_value(_edata data_end)
sym_value(bss_start bss_start)
sym_value(bss_end bss_end)
set(bad)
foreach(s paging_5level top_level_shift p4d_entries trampoline_placement
          memory_encryption_mask cached_sev_status firmware_is_64bit mixed_mode_continuation
          boot_stage_idt boot_stage_idt_desc boot_gdt boot_gdt64 physical_address_mask
          negotiated_ghcb_version cbit_probe_word cpuid_table_snapshot cpuid_max_std_leaf
          cpuid_max_hyp_leaf cpuid_max_ext_leaf guest_vmpl svsm_calling_area svsm_calling_area_pa)
  sym_value(${s} v)
  if(v LESS data_start OR NOT v LESS data_end OR (NOT v LESS bss_start AND v LESS bss_end))
    list(APPEND bad ${s})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "not in the initialised data: ${bad}")
endif()
message(STATUS "pre-copy state is in the initialised data")
