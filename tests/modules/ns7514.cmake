# The 7514 library against the chip model, through a test board.
add_executable(ns7514_tests
  ${CMAKE_CURRENT_LIST_DIR}/ns7514_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ns7514_chip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ns7514_file_test.cpp
  ${OSTRI_ROOT}/tools/modtool/fileio.cpp ${OSTRI_ROOT}/tools/modtool/sign.cpp)
target_include_directories(ns7514_tests PRIVATE ${OSTRI_ROOT}/drivers/net/ethernet/7514 ${OSTRI_ROOT}/tools/modtool)
target_link_libraries(ns7514_tests PRIVATE modhost ostri_elf ZLIB::ZLIB GTest::gtest_main)
target_compile_definitions(ns7514_tests PRIVATE MODULE_DIR="${OSTRI_MODULE_DIR}" SIG_CERT="${MODULE_SIG_CERT}"
  SIG_KEY="${MODULE_SIG_KEY}")
add_dependencies(ns7514_tests module_7514)
gtest_discover_tests(ns7514_tests TEST_PREFIX modules.7514. DISCOVERY_MODE PRE_TEST)

# A board driver module built on the library's exports.
ostri_module(NAME ns7514_board SOURCES ${CMAKE_CURRENT_LIST_DIR}/ns7514_board/ns7514_board.cpp DEPENDS 7514
             FLAGS -I${OSTRI_ROOT}/drivers/net/ethernet/7514)
add_dependencies(ns7514_tests module_ns7514_board)
