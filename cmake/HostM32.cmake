# 32-bit host test programs for the image's 32-bit code (g++-multilib), their
# privileged instructions trapped by priv_trap32 (tests/unit/support).
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -m32)
set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
check_cxx_source_compiles("#include <map>\nint main() { std::map<int, int> m; return m.size(); }"
  HOST_HAS_M32)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

# m32_trap_test(<target> TEST <ctest name> WHAT <what it tests>
#               SOURCES <files...> [OPTIONS <compile options...>])
# Without a -m32 toolchain the test still exists and fails, saying why.
function(m32_trap_test target)
  cmake_parse_arguments(M "" "TEST;WHAT" "SOURCES;OPTIONS" ${ARGN})
  if(HOST_HAS_M32)
    add_executable(${target} ${M_SOURCES})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -m32 -fno-pie ${M_OPTIONS})
    target_compile_definitions(${target} PRIVATE BOOTSTAGE_ELF="${BOOTIMAGE_PATH}.work/bootstage.elf")
    target_link_options(${target} PRIVATE -m32 -no-pie -Wl,-z,noexecstack)
    target_link_libraries(${target} PRIVATE priv_trap32)
    add_dependencies(${target} bootimage)
    add_test(NAME ${M_TEST} COMMAND ${target})
  else()
    add_test(NAME ${M_TEST} COMMAND sh -c
      "echo '${M_WHAT} cannot run: no -m32 host toolchain (install g++-multilib)' >&2; exit 1")
  endif()
endfunction()
