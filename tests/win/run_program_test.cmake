# Runs a Windows program of the build under the emulator with its standard
# output redirected, as a script or a pipe on Windows would, and checks what
# it printed and its exit status.
#   -DEMULATOR=command|with|arguments -DPROGRAM=path -DARGS=arg|arg
#   -DSTATUS=n -DMATCHES=regex (the whole standard output) [-DLINES=n]
string(REPLACE "|" ";" _emulator "${EMULATOR}")
string(REPLACE "|" ";" _args "${ARGS}")
execute_process(COMMAND ${_emulator} "${PROGRAM}" ${_args}
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 100)
if(NOT "${_status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${_status}, expected ${STATUS}\n${_out}${_err}")
endif()
if(NOT _out MATCHES "${MATCHES}")
  message(FATAL_ERROR "standard output does not match ${MATCHES}:\n${_out}\n${_err}")
endif()
if(DEFINED LINES)
  string(REGEX MATCHALL "\n" _ends "${_out}")
  list(LENGTH _ends _count)
  if(NOT _count EQUAL LINES)
    message(FATAL_ERROR "${_count} lines on standard output, expected ${LINES}:\n${_out}")
  endif()
endif()
