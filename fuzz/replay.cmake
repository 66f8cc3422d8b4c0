# Runs TARGET once on every file of CORPUS (a fuzz target's seed corpus);
# fails when the folder holds no input or any input fails.
file(GLOB inputs LIST_DIRECTORIES false ${CORPUS}/*)
list(LENGTH inputs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no seed inputs in ${CORPUS}")
endif()
list(SORT inputs)
execute_process(COMMAND ${TARGET} ${inputs} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed (${rc}) on a seed input of ${CORPUS}:\n${out}${err}")
endif()
message(STATUS "${count} seed inputs of ${CORPUS} replayed")
