# Runs kvr7-update's command on a scenario through kvr7-sim and compares what
# it prints with the expected text.
#   -DPROGRAM=kvr7-sim -DSCENARIO=file.json -DCOMMAND="watch --json"
#   -DEXPECTED=file.expected (empty: a bad scenario) -DSTATUS=n -DACTUAL=path
#   [-DEMULATOR=command|with|arguments] runs the program through it (Wine)
# A bad scenario prints nothing on standard output and exactly one
# "scenario error: " line on standard error. The expected texts are German:
# the run says so, whatever the locale (or, on Windows, the user's language).
string(REPLACE "|" ";" _emulator "${EMULATOR}")
execute_process(COMMAND ${_emulator} "${PROGRAM}" --language de --scenario "${SCENARIO}"
                        --command "${COMMAND}"
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 50)
file(WRITE "${ACTUAL}" "${_out}")
if(NOT "${_status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${_status}, expected ${STATUS}\n${_out}${_err}")
endif()
if(NOT EXPECTED)
  if(NOT _out STREQUAL "" OR NOT _err MATCHES "^scenario error: [^\n]+\n$")
    message(FATAL_ERROR "expected one 'scenario error: ' line and no output, got:\n"
                        "${_out}${_err}")
  endif()
  return()
endif()
file(READ "${EXPECTED}" _expected)
if(NOT _out STREQUAL _expected)
  execute_process(COMMAND diff -u "${EXPECTED}" "${ACTUAL}" OUTPUT_VARIABLE _diff)
  message(FATAL_ERROR "output differs from ${EXPECTED}:\n${_diff}")
endif()
