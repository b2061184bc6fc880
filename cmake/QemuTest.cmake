# QEMU boot scenarios run by CTest through tests/qemu's qemu_runner.
#
# ostri_qemu_test(NAME <name>
#   QEMU_ARGS <args...>          e.g. -m 256M -kernel ... (the runner adds COM1
#                                capture, the monitor, -display none,
#                                -no-reboot, -accel tcg and isa-debug-exit)
#   [EXPECT <regex>...]          each must match a line of the COM1 log
#   [REJECT <regex>...]          none may match
#   [EXIT <status>|halt|any]     QEMU exit status (default 33 = test kernel
#                                PASS); "halt" = the machine stops after the
#                                expected lines (fatal error, CPU refused)
#   [TIMEOUT <s>]                default 20
#   [SETTLE <s>]                 extra wait after the last expected line
#   [MONITOR <cmd>...] [MONITOR_EXPECT <regex>...]
#   [VGA_EXPECT <regex>...]      rows of the VGA text screen ("halt" runs)
#   [GDB_BREAK <hexaddr|@file>] [GDB_MONITOR <cmd>...]
#   [DEPENDS <targets...>]       built before the test (documentation only:
#                                CTest runs after the build)
#   [LABELS <labels...>])
# The log is ${CMAKE_CURRENT_BINARY_DIR}/qemu-logs/<name>.log.
include_guard(GLOBAL)

find_program(QEMU_SYSTEM_X86_64 qemu-system-x86_64 REQUIRED)

function(ostri_qemu_test)
  cmake_parse_arguments(Q "" "NAME;EXIT;TIMEOUT;SETTLE;GDB_BREAK"
    "QEMU_ARGS;EXPECT;REJECT;MONITOR;MONITOR_EXPECT;VGA_EXPECT;GDB_MONITOR;DEPENDS;LABELS" ${ARGN})
  if(NOT Q_NAME)
    message(FATAL_ERROR "ostri_qemu_test: NAME missing")
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 20)
  endif()
  if(NOT DEFINED Q_EXIT)
    set(Q_EXIT 33)
  endif()
  set(logdir ${CMAKE_CURRENT_BINARY_DIR}/qemu-logs)
  file(MAKE_DIRECTORY ${logdir})
  set(args --log ${logdir}/${Q_NAME}.log --timeout ${Q_TIMEOUT} --exit ${Q_EXIT})
  if(Q_SETTLE)
    list(APPEND args --settle ${Q_SETTLE})
  endif()
  foreach(e IN LISTS Q_EXPECT)
    list(APPEND args --expect "${e}")
  endforeach()
  foreach(e IN LISTS Q_REJECT)
    list(APPEND args --reject "${e}")
  endforeach()
  foreach(e IN LISTS Q_MONITOR)
    list(APPEND args --monitor "${e}")
  endforeach()
  foreach(e IN LISTS Q_MONITOR_EXPECT)
    list(APPEND args --monitor-expect "${e}")
  endforeach()
  foreach(e IN LISTS Q_VGA_EXPECT)
    list(APPEND args --vga-expect "${e}")
  endforeach()
  if(Q_GDB_BREAK)
    list(APPEND args --gdb-break "${Q_GDB_BREAK}")
  endif()
  foreach(e IN LISTS Q_GDB_MONITOR)
    list(APPEND args --gdb-monitor "${e}")
  endforeach()
  add_test(NAME ${Q_NAME}
    COMMAND $<TARGET_FILE:qemu_runner> ${args} -- ${QEMU_SYSTEM_X86_64} ${Q_QEMU_ARGS})
  math(EXPR ctest_timeout "${Q_TIMEOUT} + 30")
  set_tests_properties(${Q_NAME} PROPERTIES TIMEOUT ${ctest_timeout}
    LABELS "qemu;${Q_LABELS}")
endfunction()
