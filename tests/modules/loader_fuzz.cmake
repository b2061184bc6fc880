# libFuzzer target for the module loader, built by clang like the decoder's
# (tests/fuzz).  Inputs are signed in the target with a small key of its
# own, which the host's signature rules accept, so that a run covers many
# inputs.  A bounded run is a test when the target builds.
find_program(LOADER_FUZZ_CLANGXX NAMES clang++ clang++-14)
set(loader_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/loader_fuzz)
set(loader_fuzz_probe_ok FALSE)
if(LOADER_FUZZ_CLANGXX)
  file(MAKE_DIRECTORY ${loader_fuzz_dir})
  file(WRITE ${loader_fuzz_dir}/probe.cpp
       "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${LOADER_FUZZ_CLANGXX} -shared-libsan -fsanitize=fuzzer,address,undefined ${loader_fuzz_dir}/probe.cpp
            -o ${loader_fuzz_dir}/probe
    RESULT_VARIABLE loader_fuzz_probe_rc OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${LOADER_FUZZ_CLANGXX} -print-file-name=libclang_rt.asan-x86_64.so
                  OUTPUT_VARIABLE loader_fuzz_asan_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(loader_fuzz_rt_dir "${loader_fuzz_asan_lib}" DIRECTORY)
  if(loader_fuzz_probe_rc EQUAL 0 AND EXISTS "${loader_fuzz_asan_lib}")
    set(loader_fuzz_probe_ok TRUE)
  endif()
endif()

if(NOT loader_fuzz_probe_ok)
  message(STATUS "clang++ with libFuzzer not found: no module loader fuzz target")
else()
  find_program(LOADER_FUZZ_OPENSSL openssl REQUIRED)
  add_custom_command(
    OUTPUT ${loader_fuzz_dir}/key.pem ${loader_fuzz_dir}/cert.pem
    COMMAND ${LOADER_FUZZ_OPENSSL} req -new -x509 -newkey rsa:2048 -nodes -sha512 -days 36500
            -subj /CN=loader-fuzz -keyout ${loader_fuzz_dir}/key.pem -out ${loader_fuzz_dir}/cert.pem
    COMMENT "Generating the module loader fuzzing key"
    VERBATIM)
  set(host ${OSTRI_ROOT}/tests/modhost)
  set(loader_fuzz_sources
    ${CMAKE_CURRENT_LIST_DIR}/loader_fuzz.cpp
    ${host}/loader.cpp ${host}/services.cpp ${host}/services2.cpp ${host}/netdev.cpp ${host}/percpu.cpp
    ${host}/sync.cpp ${host}/device.cpp ${host}/c2port_services.cpp ${host}/profile.cpp ${host}/ioregion.cpp
    ${host}/strings.cpp ${host}/thunks.S ${CMAKE_BINARY_DIR}/tests/modhost/host_exports.cpp
    ${OSTRI_ROOT}/tools/modtool/sign.cpp)
  file(GLOB loader_fuzz_headers ${host}/*.h ${OSTRI_ROOT}/modules/include/ostri/*.h)
  # The sanitizer runtimes are shared so that the host's own definitions of
  # names the modules import (the bounds-check report among them) win.
  add_custom_command(
    OUTPUT ${loader_fuzz_dir}/loader_fuzzer
    COMMAND ${LOADER_FUZZ_CLANGXX} -std=c++20 -g -O1 -fno-pie -no-pie -shared-libsan
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            -I${host} -I${OSTRI_ROOT}/modules/include -I${OSTRI_ROOT}/tools/modtool
            -DFUZZ_SIG_KEY="${loader_fuzz_dir}/key.pem" -DFUZZ_SIG_CERT="${loader_fuzz_dir}/cert.pem"
            ${loader_fuzz_sources} -lcrypto -Wl,-rpath,${loader_fuzz_rt_dir} -o ${loader_fuzz_dir}/loader_fuzzer
    DEPENDS ${loader_fuzz_sources} ${loader_fuzz_headers} ${loader_fuzz_dir}/key.pem
    COMMENT "Building the module loader fuzz target with clang"
    VERBATIM)
  add_custom_target(loader_fuzz ALL DEPENDS ${loader_fuzz_dir}/loader_fuzzer)
  add_dependencies(loader_fuzz modhost)  # generates the host's export table first

  # Seeds: the real modules, copied when they change.
  set(loader_fuzz_seeds)
  foreach(m dummy 7514 core)
    add_custom_command(
      OUTPUT ${loader_fuzz_dir}/seeds/${m}
      COMMAND ${CMAKE_COMMAND} -E copy ${OSTRI_MODULE_DIR}/${m} ${loader_fuzz_dir}/seeds/${m}
      DEPENDS module_${m} ${OSTRI_MODULE_DIR}/${m}
      VERBATIM)
    list(APPEND loader_fuzz_seeds ${loader_fuzz_dir}/seeds/${m})
  endforeach()
  add_custom_target(loader_fuzz_seeds ALL DEPENDS ${loader_fuzz_seeds})

  set(LOADER_FUZZ_SECONDS 60 CACHE STRING "Length of the bounded module loader fuzz run in ctest")
  file(MAKE_DIRECTORY ${loader_fuzz_dir}/corpus)
  add_test(NAME modules.loader_fuzz
    COMMAND ${loader_fuzz_dir}/loader_fuzzer -max_total_time=${LOADER_FUZZ_SECONDS} -timeout=10
            -rss_limit_mb=2048 -max_len=262144 ${loader_fuzz_dir}/corpus ${loader_fuzz_dir}/seeds)
  # libcrypto comes before the shared runtime in the load order; harmless here.
  set_tests_properties(modules.loader_fuzz PROPERTIES TIMEOUT 180
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0")
endif()
