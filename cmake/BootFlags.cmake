# Header folders, all included as <boot/name.h> (and <arch/x86/...> from
# boot/arch/x86/include): the top include/boot/ holds what several components or the build
# share; each component's own interface sits in its include/boot/ folder.
set(BOOT_COMPONENT_INCLUDES
  ${OSTRI_ROOT}/boot/lib/include ${OSTRI_ROOT}/boot/core/include
  ${OSTRI_ROOT}/boot/console/include ${OSTRI_ROOT}/boot/fwtables/include
  ${OSTRI_ROOT}/boot/placement/include ${OSTRI_ROOT}/boot/paging/include
  ${OSTRI_ROOT}/boot/idt/include ${OSTRI_ROOT}/boot/cpu/include
  ${OSTRI_ROOT}/boot/cc/include ${OSTRI_ROOT}/firmware/efi/stub/include)
set(BOOT_INCLUDE_DIRS ${OSTRI_ROOT}/include ${OSTRI_ROOT}/boot ${OSTRI_ROOT}/boot/arch/x86/include ${BOOT_COMPONENT_INCLUDES})
# What every boot component may include; the x86 accessors are the bottom
# component (arch/x86), the others declare what they use (BootLayers.cmake).
set(BOOT_SHARED_INCLUDES ${OSTRI_ROOT}/include)
if(NOT BOOT_COMPONENT_ROOT)
  set(BOOT_COMPONENT_ROOT ${OSTRI_ROOT}/boot) # components are named by their path below it
endif()
include(${CMAKE_CURRENT_LIST_DIR}/BootLayers.cmake)
get_property(_boot_components GLOBAL PROPERTY BOOT_COMPONENTS)
if(NOT "arch/x86" IN_LIST _boot_components)
  boot_component(arch/x86 INCLUDES ${OSTRI_ROOT}/boot/arch/x86/include)
endif()
# The same as compiler flags, for commands run outside a target (clang fuzz
# builds).
list(TRANSFORM BOOT_INCLUDE_DIRS PREPEND -I OUTPUT_VARIABLE BOOT_INCLUDE_FLAGS)

# A header must have one home: with two copies, or a component folder left
# out of the list, the include path would pick one silently (or an includer
# would only work by accident of another target's paths).
file(GLOB _boot_include_folders LIST_DIRECTORIES true
     ${OSTRI_ROOT}/boot/*/include ${OSTRI_ROOT}/firmware/*/*/include)
foreach(_dir ${_boot_include_folders})
  if(NOT _dir IN_LIST BOOT_COMPONENT_INCLUDES)
    message(FATAL_ERROR "${_dir} is not in BOOT_COMPONENT_INCLUDES (cmake/BootFlags.cmake)")
  endif()
endforeach()
set(_boot_header_seen)
foreach(_dir ${OSTRI_ROOT}/include ${BOOT_COMPONENT_INCLUDES})
  if(NOT IS_DIRECTORY ${_dir}/boot)
    message(FATAL_ERROR "${_dir}/boot does not exist")
  endif()
  file(GLOB _headers RELATIVE ${_dir} ${_dir}/*)
  foreach(_h ${_headers})
    if(NOT _h STREQUAL "boot")
      message(FATAL_ERROR "${_dir}/${_h}: an include folder holds only boot/")
    endif()
  endforeach()
  file(GLOB _headers RELATIVE ${_dir}/boot ${_dir}/boot/*.h)
  foreach(_h ${_headers})
    if(_h IN_LIST _boot_header_seen)
      message(FATAL_ERROR "boot/${_h} exists twice: ${_dir}/boot/${_h} and another include folder")
    endif()
    list(APPEND _boot_header_seen ${_h})
  endforeach()
endforeach()

# Flags for code that runs in the boot stage (freestanding, position
# independent, general registers only).  The image moves itself and its PE
# form carries no base relocations, so nothing may need a load-time fix-up.
set(BOOT_COMMON_FLAGS
  -ffreestanding -fno-builtin -nostdlib
  -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fcf-protection=none
  -mno-red-zone -mgeneral-regs-only
  -fno-tree-loop-distribute-patterns
  -fno-jump-tables
  -fPIE -fvisibility=hidden -include ${CMAKE_CURRENT_LIST_DIR}/../include/boot/hidden.h
  -ffunction-sections -fdata-sections
  -fno-common -O2 -g
  -Wall -Wextra)
set(BOOT_CXX_ONLY_FLAGS -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

set(BOOT_CXX_FLAGS ${BOOT_COMMON_FLAGS} ${BOOT_CXX_ONLY_FLAGS})
set(BOOT_C_FLAGS ${BOOT_COMMON_FLAGS})

# boot_sources(<SET> <dir-relative files...>)
# Declares one source set of the boot stage, once: <SET>_SOURCES holds the
# absolute paths for every user (the image's objects, host-test libraries,
# benchmarks), and the set joins its directory's boot-stage objects.  A file
# that is not there stops configuration instead of dropping code or tests.
function(boot_sources set)
  set(srcs)
  foreach(f ${ARGN})
    get_filename_component(p ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${p})
      message(FATAL_ERROR "${set}_SOURCES: ${p} does not exist")
    endif()
    list(APPEND srcs ${p})
  endforeach()
  set(${set}_SOURCES ${srcs} CACHE INTERNAL "boot-stage sources: ${set}")
  set_property(DIRECTORY APPEND PROPERTY BOOT_DIRECTORY_SOURCES ${srcs})
endfunction()

# boot_object_library(<name> USES <components...> [GENERATED <sources...>])
# The boot-stage objects of one directory, which is one boot component
# (named by its path under boot/, or under the top folder elsewhere): every
# set it declared with boot_sources, plus generated sources.  USES lists the
# components it may include and call (see BootLayers.cmake).  The image
# (boot/) links every such library.
function(boot_object_library name)
  cmake_parse_arguments(L "" "" "USES;GENERATED" ${ARGN})
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${name}: unexpected arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  get_property(srcs DIRECTORY PROPERTY BOOT_DIRECTORY_SOURCES)
  if(NOT srcs)
    message(FATAL_ERROR "${name}: ${CMAKE_CURRENT_SOURCE_DIR} declares no boot-stage sources")
  endif()
  # A source file left out of every set would silently miss the image.
  file(GLOB present ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  foreach(f ${present})
    if(NOT f IN_LIST srcs)
      message(FATAL_ERROR "${name}: ${f} is in no boot_sources set")
    endif()
  endforeach()
  add_library(${name} OBJECT ${srcs} ${L_GENERATED})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${BOOT_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-fPIE>)
  target_compile_definitions(${name} PRIVATE BOOT_STAGE=1)
  set_property(GLOBAL APPEND PROPERTY BOOT_STAGE_OBJECT_LIBRARIES ${name})
  file(RELATIVE_PATH component ${BOOT_COMPONENT_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  if(component MATCHES "^\\.\\./")
    file(RELATIVE_PATH component ${OSTRI_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(includes)
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include)
    set(includes ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  boot_component(${component} TARGET ${name} INCLUDES ${includes} USES ${L_USES})
endfunction()

# boot_host_library(<name> <sources...>)
# The same boot-stage sources compiled for host unit tests.  The C-library
# names they define are renamed (see include/boot/host_rename.h) so they never
# replace the host's own.
function(boot_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${BOOT_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE
    -ffreestanding -fno-builtin -fno-exceptions -fno-rtti
    -fno-tree-loop-distribute-patterns -include ${OSTRI_ROOT}/include/boot/host_rename.h)
  target_compile_definitions(${name} PUBLIC BOOT_HOST=1)
endfunction()

# boot_copy_library(<name> <sources...>)
# Boot-stage sources built for a host program that measures them (the
# extraction benchmark): the boot stage's own optimisation and code
# generation, appended after the build type's flags so that they win whatever
# CMAKE_BUILD_TYPE is, with the C-library names renamed as for host tests.
function(boot_copy_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${BOOT_INCLUDE_DIRS})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${BOOT_C_FLAGS}>
    "SHELL:-include ${OSTRI_ROOT}/include/boot/host_rename.h")
  target_compile_definitions(${name} PUBLIC BOOT_HOST=1)
endfunction()
