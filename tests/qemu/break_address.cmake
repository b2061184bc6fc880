# cmake -P: writes the address at which SYMBOL runs in the relocated copy of
# the image for a given load address:
#   start  = load rounded up to hdr.kernel_alignment, at least 16 MiB
#   target = start + hdr.init_size - image_end
# -DNM= -DELF=<linked boot stage> -DIMAGE=<bootimage> -DLOAD=<hex>
# -DSYMBOL= -DOUT=
# With -DUNMOVED=1 the address is the one in the image as loaded (LOAD +
# symbol, before the self-copy), and OUT gets a monitor pattern for EIP
# halted there: at the HLT or just past it.
# A missing input must not break the build: the scenario fails instead
# (the runner cannot parse the note written here).
if(NOT EXISTS ${ELF} OR NOT EXISTS ${IMAGE})
  file(WRITE ${OUT} "unknown: ${ELF} or ${IMAGE} missing\n")
  return()
endif()
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(rc)
  file(WRITE ${OUT} "unknown: nm ${ELF} failed\n")
  return()
endif()
function(sym_value name out)
  string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z] ${name}\n" m "${syms}")
  if(NOT m)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  set(${out} "0x${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
function(header_u32 offset out)
  file(READ ${IMAGE} hex OFFSET ${offset} LIMIT 4 HEX)
  string(SUBSTRING "${hex}" 0 2 b0)
  string(SUBSTRING "${hex}" 2 2 b1)
  string(SUBSTRING "${hex}" 4 2 b2)
  string(SUBSTRING "${hex}" 6 2 b3)
  set(${out} "0x${b3}${b2}${b1}${b0}" PARENT_SCOPE)
endfunction()
sym_value(${SYMBOL} sym)
sym_value(image_end image_end)
if(NOT sym OR NOT image_end)
  file(WRITE ${OUT} "unknown: ${SYMBOL} or image_end not in ${ELF}\n")
  return()
endif()
header_u32(560 align)   # 0x230 kernel_alignment
header_u32(608 init)    # 0x260 init_size
if(UNMOVED)
  math(EXPR at "${LOAD} + ${sym}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR next "${at} + 1" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${at}" 2 -1 at)
  string(SUBSTRING "${next}" 2 -1 next)
  string(TOLOWER "${at}|${next}" alternatives)
  file(WRITE ${OUT} "EIP=0*(${alternatives}) \n")
  return()
endif()
math(EXPR start "((${LOAD} + ${align} - 1) / ${align}) * ${align}" OUTPUT_FORMAT HEXADECIMAL)
if(start LESS 16777216)
  set(start 0x1000000)
endif()
math(EXPR addr "${start} + ${init} - ${image_end} + ${sym}" OUTPUT_FORMAT HEXADECIMAL)
file(WRITE ${OUT} "${addr}\n")
