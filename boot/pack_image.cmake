# Runs mkimage for the build and keeps the layout table it prints in a file
# beside the image, so that scripts/run.sh can show it without packing again.
execute_process(
  COMMAND ${MKIMAGE} --kernel ${KERNEL} --output ${OUTPUT} --config ${CONFIG}
          --layout ${OUTPUT}.layout --work-dir ${WORK_DIR}
  OUTPUT_VARIABLE table
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${errors}mkimage failed (exit status ${rc})")
endif()
file(WRITE ${OUTPUT}.table "${table}")
