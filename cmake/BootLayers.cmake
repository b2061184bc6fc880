# Boot components as checked layers.
#
# Each component of the boot stage names the components it may use.  Its
# objects are compiled with only its own include folder, the shared top
# include/ and the folders of those components, so an include across an
# undeclared edge does not compile.  After the objects are built,
# boot_layers_check_symbols() compares every object's undefined symbols with
# the symbols the components define, so a call (or data reference) across an
# undeclared edge stops the build as well.  The declared edges must form a
# graph without cycles.

# boot_component(<name> [TARGET <object library>] INCLUDES <dirs...> USES <components...>)
# Registers a component.  A component without a target (arch/x86) only
# provides headers.
function(boot_component name)
  cmake_parse_arguments(C "" "TARGET" "INCLUDES;USES" ${ARGN})
  get_property(known GLOBAL PROPERTY BOOT_COMPONENTS)
  if(name IN_LIST known)
    message(FATAL_ERROR "boot component ${name} is declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY BOOT_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY BOOT_COMPONENT_TARGET_${name} "${C_TARGET}")
  set_property(GLOBAL PROPERTY BOOT_COMPONENT_INCLUDES_${name} "${C_INCLUDES}")
  set_property(GLOBAL PROPERTY BOOT_COMPONENT_USES_${name} "${C_USES}")
endfunction()

# boot_layers_finish(<stamp file>)
# Call once every component is declared: checks the declared graph, gives
# each component's target its include folders and adds the symbol check,
# which writes the stamp file (the image depends on it).
function(boot_layers_finish stamp)
  get_property(comps GLOBAL PROPERTY BOOT_COMPONENTS)
  foreach(c ${comps})
    get_property(uses GLOBAL PROPERTY BOOT_COMPONENT_USES_${c})
    foreach(u ${uses})
      if(NOT u IN_LIST comps)
        message(FATAL_ERROR "boot component ${c} uses ${u}, which is no boot component")
      endif()
      if(u STREQUAL c)
        message(FATAL_ERROR "boot component ${c} names itself among the components it uses")
      endif()
    endforeach()
  endforeach()

  # Peel off components whose used components are all peeled: what is left
  # over lies on a cycle.
  set(left ${comps})
  set(done)
  while(left)
    set(progress FALSE)
    foreach(c ${left})
      get_property(uses GLOBAL PROPERTY BOOT_COMPONENT_USES_${c})
      set(ready TRUE)
      foreach(u ${uses})
        if(NOT u IN_LIST done)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(APPEND done ${c})
        list(REMOVE_ITEM left ${c})
        set(progress TRUE)
      endif()
    endforeach()
    if(NOT progress)
      message(FATAL_ERROR "boot components depend on each other in a cycle: ${left}")
    endif()
  endwhile()

  set(conf "nm ${CMAKE_NM}\n")
  set(deps)
  foreach(c ${comps})
    get_property(target GLOBAL PROPERTY BOOT_COMPONENT_TARGET_${c})
    if(NOT target)
      continue()
    endif()
    get_property(uses GLOBAL PROPERTY BOOT_COMPONENT_USES_${c})
    get_property(dirs GLOBAL PROPERTY BOOT_COMPONENT_INCLUDES_${c})
    foreach(u ${uses})
      get_property(d GLOBAL PROPERTY BOOT_COMPONENT_INCLUDES_${u})
      list(APPEND dirs ${d})
    endforeach()
    # Only these: the include folders the directory or the top level set
    # for every target would open every component to every other.
    set_property(TARGET ${target} PROPERTY INCLUDE_DIRECTORIES ${BOOT_SHARED_INCLUDES} ${dirs})
    string(APPEND conf "component ${c}\nuses ${uses}\n")
    string(APPEND conf "object $<JOIN:$<TARGET_OBJECTS:${target}>,\nobject >\n")
    list(APPEND deps ${target} $<TARGET_OBJECTS:${target}>)
  endforeach()
  set(conf_file ${stamp}.conf)
  file(GENERATE OUTPUT ${conf_file} CONTENT "${conf}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DCONFIG=${conf_file} -DSTAMP=${stamp}
            -P ${OSTRI_ROOT}/cmake/check_layers.cmake
    DEPENDS ${deps} ${conf_file} ${OSTRI_ROOT}/cmake/check_layers.cmake
    COMMENT "Checking the boot components' symbol references against their declared layers"
    VERBATIM)
endfunction()
