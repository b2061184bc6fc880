# The loader, under the address and undefined-behaviour sanitizers, against
# re-signed structurally mutated modules.  A bounded run is a test.
add_executable(loader_mutation ${CMAKE_CURRENT_LIST_DIR}/loader_mutation.cpp ${OSTRI_ROOT}/tools/modtool/sign.cpp)
target_include_directories(loader_mutation PRIVATE ${OSTRI_ROOT}/tools/modtool ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(loader_mutation PRIVATE modhost_sanitized)
add_dependencies(loader_mutation module_dummy module_7514 module_core)

set(LOADER_MUTATION_COUNT 3000 CACHE STRING "Mutants in the bounded loader mutation run in ctest")
set(LOADER_MUTATION_SECONDS 50 CACHE STRING "Time limit of the bounded loader mutation run in ctest")
add_test(NAME modules.loader_mutation
  COMMAND loader_mutation --key ${MODULE_SIG_KEY} --cert ${MODULE_SIG_CERT}
          --count ${LOADER_MUTATION_COUNT} --seconds ${LOADER_MUTATION_SECONDS} --seed 1
          ${OSTRI_MODULE_DIR}/dummy ${OSTRI_MODULE_DIR}/7514 ${OSTRI_MODULE_DIR}/core)
set_tests_properties(modules.loader_mutation PROPERTIES
  TIMEOUT 120
  ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ASAN_OPTIONS=abort_on_error=1")
