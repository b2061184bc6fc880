# ostri_module(NAME <name> SOURCES <files...>
#              [DEPENDS <module names...>] [EXPORTS <export list>]
#              [BTF <type description>] [FLAGS <extra compiler flags...>]
#              [SYMBOLS <host symbol list>] [VERMAGIC <string>]
#              [EXIT_OFFSET <offset of exit in the module record>])
#
# SYMBOLS, VERMAGIC and EXIT_OFFSET describe the host kernel build the
# module is linked for; they default to this system's kernel proper.
#
# Builds ${OSTRI_MODULE_DIR}/<name>: each source is compiled to assembly,
# rewritten by `modtool asm` (padding symbols, call/return/thunk site
# tables), assembled and linked with `ld -r`; `modtool post` then generates
# the version table, the module-information tail, the module record, the
# export checksums and the type information, a second `ld -r` adds them,
# and `modtool sign` appends the signature.  Target: module_<name>.
function(ostri_module)
  cmake_parse_arguments(M "" "NAME;EXPORTS;BTF;SYMBOLS;VERMAGIC;EXIT_OFFSET" "SOURCES;DEPENDS;FLAGS" ${ARGN})
  if(NOT M_SYMBOLS)
    set(M_SYMBOLS ${OSTRI_HOST_SYMBOLS})
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}.build)
  set(objs)
  set(srcs)
  set(flags ${OSTRI_MODULE_CXX_FLAGS})
  foreach(src ${M_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME_WE)
    # The compiler identification comes from the first source only: `ld -r`
    # keeps every copy, and the container holds exactly two (the other is
    # added by `modtool post`).
    set(ident)
    if(srcs)
      set(ident -fno-ident)
    endif()
    list(APPEND srcs ${abs})
    add_custom_command(
      OUTPUT ${work}/${base}.s
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${ident} ${M_FLAGS} "-DOSTRI_MODNAME=\"${M_NAME}\""
              -I${OSTRI_ROOT}/modules/include -I${CMAKE_CURRENT_SOURCE_DIR}
              -MD -MF ${work}/${base}.d -MT ${work}/${base}.s
              -S ${abs} -o ${work}/${base}.s
      DEPENDS ${abs}
      DEPFILE ${work}/${base}.d
      COMMENT "Compiling module source ${M_NAME}/${base}"
      VERBATIM)
    add_custom_command(
      OUTPUT ${work}/${base}.o
      COMMAND modtool asm ${work}/${base}.s ${work}/${base}.site.s
      COMMAND ${CMAKE_CXX_COMPILER} -c ${work}/${base}.site.s -o ${work}/${base}.o
      DEPENDS ${work}/${base}.s modtool
      VERBATIM)
    list(APPEND objs ${work}/${base}.o)
    set_property(GLOBAL APPEND PROPERTY OSTRI_MODULE_ASM ${work}/${base}.s)
  endforeach()

  get_filename_component(symbols ${M_SYMBOLS} ABSOLUTE)
  set(post_args --name ${M_NAME} --prelinked ${work}/prelink.o --symbols ${symbols}
                --out ${work}/${M_NAME}.mod.s --exportcrcs-out ${OSTRI_MODULE_DIR}/${M_NAME}.exportcrcs)
  set(post_deps ${symbols} ${work}/prelink.o modtool)
  if(DEFINED M_VERMAGIC)
    list(APPEND post_args --vermagic ${M_VERMAGIC})
  endif()
  if(M_EXIT_OFFSET)
    list(APPEND post_args --exit-offset ${M_EXIT_OFFSET})
  endif()
  if(M_DEPENDS)
    list(JOIN M_DEPENDS "," dep_string)
    list(APPEND post_args --depends ${dep_string})
    foreach(d ${M_DEPENDS})
      list(APPEND post_args --exportcrcs ${OSTRI_MODULE_DIR}/${d}.exportcrcs)
      list(APPEND post_deps module_${d})
    endforeach()
  endif()
  if(M_EXPORTS)
    get_filename_component(exports ${M_EXPORTS} ABSOLUTE)
    list(APPEND post_args --exports ${exports})
    list(APPEND post_deps ${exports})
  endif()
  if(M_BTF)
    get_filename_component(btf ${M_BTF} ABSOLUTE)
    list(APPEND post_args --btf ${btf})
    list(APPEND post_deps ${btf})
  endif()

  set(out ${OSTRI_MODULE_DIR}/${M_NAME})
  add_custom_command(
    OUTPUT ${work}/prelink.o
    COMMAND ${CMAKE_LINKER} -r -o ${work}/prelink.o ${objs}
    DEPENDS ${objs}
    VERBATIM)
  add_custom_command(
    OUTPUT ${out} ${OSTRI_MODULE_DIR}/${M_NAME}.exportcrcs
    COMMAND ${CMAKE_COMMAND} -E make_directory ${OSTRI_MODULE_DIR}
    COMMAND modtool post ${post_args} --sources ${srcs}
    COMMAND ${CMAKE_CXX_COMPILER} -c ${work}/${M_NAME}.mod.s -o ${work}/${M_NAME}.mod.o
    COMMAND ${CMAKE_LINKER} -r --build-id=sha1 -T ${OSTRI_ROOT}/modules/module.ld
            ${work}/prelink.o ${work}/${M_NAME}.mod.o -o ${work}/${M_NAME}.unsigned
    COMMAND modtool sign --key ${MODULE_SIG_KEY} --cert ${MODULE_SIG_CERT}
            ${work}/${M_NAME}.unsigned ${out}
    DEPENDS ${post_deps} ${srcs} ${OSTRI_ROOT}/modules/module.ld ${MODULE_SIG_KEY} ${MODULE_SIG_CERT}
    COMMENT "Linking and signing module ${M_NAME}"
    VERBATIM)
  add_custom_target(module_${M_NAME} ALL DEPENDS ${out})

  # Every module file is checked against the general container rules.
  set(check_args ${out} --symbols ${symbols} --cert ${MODULE_SIG_CERT})
  foreach(d ${M_DEPENDS})
    list(APPEND check_args --exportcrcs ${OSTRI_MODULE_DIR}/${d}.exportcrcs)
  endforeach()
  if(M_EXPORTS)
    list(APPEND check_args --exports ${exports})
  endif()
  if(DEFINED M_VERMAGIC)
    list(APPEND check_args --vermagic ${M_VERMAGIC})
  endif()
  if(M_EXIT_OFFSET)
    list(APPEND check_args --exit-offset ${M_EXIT_OFFSET})
  endif()
  add_test(NAME modules.container.${M_NAME} COMMAND modtool check ${check_args})
  add_dependencies(module_${M_NAME} module_signing_key)
  set_property(GLOBAL APPEND PROPERTY OSTRI_MODULES ${M_NAME})
endfunction()
