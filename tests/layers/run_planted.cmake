# Configures and builds the planted project with one fault (or none) and
# checks that the build fails for the fault's reason, or succeeds.
set(expect_none "")
set(expect_include "boot/high.h: No such file or directory")
set(expect_call "low \\(low.cpp.o\\) uses high_value of high")
set(expect_define "low_value is defined by both low and high")
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
          -DOSTRI_ROOT=${OSTRI_ROOT} -DPLANT=${PLANT}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuration failed:\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(PLANT STREQUAL "none")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the project as declared does not build:\n${out}${err}")
  endif()
else()
  if(rc EQUAL 0)
    message(FATAL_ERROR "the planted ${PLANT} across an undeclared edge was built")
  endif()
  if(NOT "${out}${err}" MATCHES "${expect_${PLANT}}")
    message(FATAL_ERROR "the build failed, but not for the planted ${PLANT}:\n${out}${err}")
  endif()
endif()
