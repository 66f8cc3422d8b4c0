# Compresses one file the way Debian wants documentation and manual pages
# compressed: gzip at its best level, with no name or timestamp inside, so the
# result depends only on the input.
#   cmake -DGZIP=gzip -DINPUT=file -DOUTPUT=file.gz -P cmake/gzip.cmake
execute_process(COMMAND ${GZIP} -9n INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip -9n failed on ${INPUT}: ${rc}")
endif()
