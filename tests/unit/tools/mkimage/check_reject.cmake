# Runs mkimage with one extra boot-stage object and expects it to refuse the
# link with a message matching EXPECT.
file(READ ${CONF} conf)
string(APPEND conf "pm_object ${OBJECT}\n")
file(WRITE ${WORK}/reject.conf "${conf}")
execute_process(COMMAND ${MKIMAGE} --kernel ${KERNEL} --output ${WORK}/reject.img
                --config ${WORK}/reject.conf --work-dir ${WORK}/reject.work --quiet
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "mkimage accepted ${OBJECT}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "mkimage failed without the expected message '${EXPECT}':\n${out}${err}")
endif()
