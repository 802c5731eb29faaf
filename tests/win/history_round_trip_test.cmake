# A history written by a command run on a scenario (kvr7-sim.exe --command
# "update --yes" with --history) and read back by the history command, both
# under the emulator: the update's record is shown, in the same file.
#   -DEMULATOR=command|with|arguments -DPROGRAM=kvr7-sim.exe
#   -DSCENARIO=file.json -DHISTORY=path (removed first)
string(REPLACE "|" ";" _emulator "${EMULATOR}")
file(REMOVE "${HISTORY}")
execute_process(COMMAND ${_emulator} "${PROGRAM}" --scenario "${SCENARIO}"
    --command "update --yes" --history "${HISTORY}"
  RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _err TIMEOUT 100)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "update: exit status ${_status}\n${_out}${_err}")
endif()
if(NOT EXISTS "${HISTORY}")
  message(FATAL_ERROR "update wrote no history at ${HISTORY}\n${_out}${_err}")
endif()
foreach(_json "" "--json")
  execute_process(COMMAND ${_emulator} "${PROGRAM}" --scenario "${SCENARIO}"
      --command "history ${_json}" --history "${HISTORY}"
    RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _err TIMEOUT 100)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "history ${_json}: exit status ${_status}\n${_out}${_err}")
  endif()
  message(STATUS "history ${_json}:\n${_out}")
  if(NOT _out MATCHES "2\\.2\\.512")
    message(FATAL_ERROR "history ${_json} does not show the update to 2.2.512:\n${_out}${_err}")
  endif()
endforeach()
