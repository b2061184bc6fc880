# clang with libFuzzer, ASan and UBSan for the fuzz targets.  The project's
# own compiler may be GCC, so each target is compiled by a custom command
# with FUZZ_CLANGXX.  Included once; every area with a fuzz target uses it.
include_guard(GLOBAL)
find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)
if(NOT FUZZ_CLANGXX)
  message(FATAL_ERROR "clang++ not found: the fuzz targets need it (scripts/install-deps.sh installs clang)")
endif()
set(_probe_dir ${CMAKE_BINARY_DIR}/fuzz-probe)
file(MAKE_DIRECTORY ${_probe_dir})
file(WRITE ${_probe_dir}/probe.cpp "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
execute_process(
  COMMAND ${FUZZ_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe_dir}/probe.cpp -o ${_probe_dir}/probe
  RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT _probe_rc EQUAL 0)
  message(FATAL_ERROR "${FUZZ_CLANGXX} cannot build a libFuzzer target with ASan and UBSan (install libclang-rt-14-dev)")
endif()
