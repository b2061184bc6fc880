# The C2 port class core against the C2 target model, through a test port driver.
ostri_module(NAME c2port_testport SOURCES c2port_port/c2port_testport.cpp DEPENDS core)
add_executable(c2port_tests c2port_test.cpp c2port_target.cpp
  ${OSTRI_ROOT}/tools/modtool/sign.cpp ${OSTRI_ROOT}/tools/modtool/fileio.cpp
  ${OSTRI_MODTOOL_CHECK_SOURCES})
target_include_directories(c2port_tests PRIVATE ${OSTRI_ROOT}/tools/modtool)
target_link_libraries(c2port_tests PRIVATE modhost ostri_elf ZLIB::ZLIB GTest::gtest_main)
target_compile_definitions(c2port_tests PRIVATE
  MODULE_DIR="${OSTRI_MODULE_DIR}" SIG_KEY="${MODULE_SIG_KEY}" SIG_CERT="${MODULE_SIG_CERT}" HOST_SYMBOLS="${OSTRI_HOST_SYMBOLS}"
  CORE_EXPORTS="${OSTRI_ROOT}/drivers/c2port/core/exports.list")
add_dependencies(c2port_tests module_core module_c2port_testport)
gtest_discover_tests(c2port_tests TEST_PREFIX modules.c2port. DISCOVERY_MODE PRE_TEST)
