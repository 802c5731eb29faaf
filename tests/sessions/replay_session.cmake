# Replays one recorded session and compares what kvr7-sim prints with the
# expected text.
#   -DPROGRAM=kvr7-sim -DSESSION=file.jsonl -DEXPECTED=file.expected
#   -DSTATUS=0 -DACTUAL=where to keep the output
#   [-DEMULATOR=command|with|arguments] runs the program through it (Wine)
string(REPLACE "|" ";" _emulator "${EMULATOR}")
execute_process(COMMAND ${_emulator} "${PROGRAM}" --replay "${SESSION}"
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 100)
file(WRITE "${ACTUAL}" "${_out}")
if(NOT "${_status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${_status}, expected ${STATUS}\n${_err}")
endif()
file(READ "${EXPECTED}" _expected)
if(NOT _out STREQUAL _expected)
  execute_process(COMMAND diff -u "${EXPECTED}" "${ACTUAL}" OUTPUT_VARIABLE _diff)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n${_diff}")
endif()
