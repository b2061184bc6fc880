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

# boot_object_library(<name> <dir-relative globs...>)
# Collects the boot-stage sources of one area into an OBJECT library that the
# image links.  Globbing lets each area add files without touching shared
# build files.
function(boot_object_library name)
  set(srcs)
  foreach(g ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${g})
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(${name} OBJECT ${srcs})
  target_include_directories(${name} PRIVATE ${OSTRI_ROOT}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${BOOT_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-fPIE>)
  target_compile_definitions(${name} PRIVATE BOOT_STAGE=1)
endfunction()

# boot_host_library(<name> <sources...>)
# The same boot-stage sources compiled for host unit tests.  The C-library
# names they define are renamed (see include/boot/host_rename.h) so they never
# replace the host's own.
function(boot_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${OSTRI_ROOT}/include)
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
  target_include_directories(${name} PUBLIC ${OSTRI_ROOT}/include)
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${BOOT_C_FLAGS}>
    "SHELL:-include ${OSTRI_ROOT}/include/boot/host_rename.h")
  target_compile_definitions(${name} PUBLIC BOOT_HOST=1)
endfunction()
