# cmake -P: runs qemu_runner with @OFFSET@ (hex, with 0x) and @OFFSET_HEX@
# (bare hex digits) replaced by SYMBOL's offset from _head in the linked
# boot stage.  Lists are passed with "|" between the elements.
#   -DNM= -DELF= -DSYMBOL= -DRUNNER= -DQEMU= -DLOG= -DQEMU_ARGS= -DAPPEND= -DRUNNER_ARGS=
# With -DPATCH_FROM=<image> -DPATCH_TO=<copy>, the copy gets a ud2 at
# SYMBOL (the protected-mode part starts at file offset 0x5000).
if(NOT EXISTS "${ELF}")
  message(FATAL_ERROR "${ELF} missing: build the image first")
endif()
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "nm ${ELF} failed")
endif()
string(REGEX MATCH "([0-9a-fA-F]+) [Tt] ${SYMBOL}\n" m "${syms}")
if(NOT m)
  message(FATAL_ERROR "${SYMBOL} not in ${ELF}")
endif()
string(REGEX REPLACE "^0+" "" hex "${CMAKE_MATCH_1}")
if(PATCH_FROM)
  math(EXPR at "0x5000 + 0x${hex}")
  file(COPY_FILE ${PATCH_FROM} ${PATCH_TO})
  execute_process(COMMAND sh -c "printf '\\017\\013' | dd of='${PATCH_TO}' bs=1 seek=${at} conv=notrunc status=none"
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "cannot patch ${PATCH_TO}")
  endif()
endif()
foreach(v APPEND RUNNER_ARGS)
  string(REPLACE "@OFFSET@" "0x${hex}" ${v} "${${v}}")
  string(REPLACE "@OFFSET_HEX@" "${hex}" ${v} "${${v}}")
endforeach()
string(REPLACE "|" ";" qemu_args "${QEMU_ARGS}")
string(REPLACE "|" ";" runner_args "${RUNNER_ARGS}")
get_filename_component(logdir ${LOG} DIRECTORY)
file(MAKE_DIRECTORY ${logdir})
execute_process(COMMAND ${RUNNER} --log ${LOG} ${runner_args} -- ${QEMU} ${qemu_args} ${APPEND}
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "scenario failed (${rc})")
endif()
