# Runs one scenario and compares what kvr7-sim prints with the expected text.
#   -DPROGRAM=kvr7-sim -DSCENARIO=file.json -DEXPECTED=file.expected
#   -DTRACE=--trace|"" -DSTATUS=0|2 -DACTUAL=where to keep the output
#   [-DEMULATOR=command|with|arguments] runs the program through it (Wine)
#   [-DOPTIONS=option|option] more options for the program
# With STATUS 2 the file is a bad scenario: nothing on standard output and
# exactly one "scenario error: " line on standard error.
set(_args --scenario "${SCENARIO}")
if(TRACE)
  list(APPEND _args "${TRACE}")
endif()
if(OPTIONS)
  string(REPLACE "|" ";" _options "${OPTIONS}")
  list(APPEND _args ${_options})
endif()
string(REPLACE "|" ";" _emulator "${EMULATOR}")
execute_process(COMMAND ${_emulator} "${PROGRAM}" ${_args}
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 50)
file(WRITE "${ACTUAL}" "${_out}")
if(NOT "${_status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${_status}, expected ${STATUS}\n${_err}")
endif()
if(STATUS EQUAL 2)
  if(NOT _out STREQUAL "")
    message(FATAL_ERROR "a bad scenario printed a report:\n${_out}")
  endif()
  if(NOT _err MATCHES "^scenario error: [^\n]+\n$")
    message(FATAL_ERROR "expected one 'scenario error: ' line, got:\n${_err}")
  endif()
  return()
endif()
file(READ "${EXPECTED}" _expected)
if(NOT _out STREQUAL _expected)
  execute_process(COMMAND diff -u "${EXPECTED}" "${ACTUAL}" OUTPUT_VARIABLE _diff)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n${_diff}")
endif()
