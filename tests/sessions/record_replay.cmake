# Records a scenario run with --record, replays the recording, and checks
# that the replay prints the scenario's report less the simulated device's
# trace ("@ " lines), which a recording does not carry; then that the
# recording with its first control request taken out fails, naming that
# request's number.
#   -DPROGRAM=kvr7-sim -DSCENARIO=file.json -DWORK=directory
#   [-DEMULATOR=command|with|arguments]
string(REPLACE "|" ";" _emulator "${EMULATOR}")
file(MAKE_DIRECTORY "${WORK}")
set(_session "${WORK}/session.jsonl")
execute_process(COMMAND ${_emulator} "${PROGRAM}" --scenario "${SCENARIO}" --record "${_session}"
  RESULT_VARIABLE _status OUTPUT_VARIABLE _recorded ERROR_VARIABLE _err TIMEOUT 50)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "recording: exit status ${_status}\n${_err}")
endif()
execute_process(COMMAND ${_emulator} "${PROGRAM}" --replay "${_session}"
  RESULT_VARIABLE _status OUTPUT_VARIABLE _replayed ERROR_VARIABLE _err TIMEOUT 50)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "replay: exit status ${_status}\n${_err}")
endif()
string(REGEX REPLACE "(^|\n)@ [^\n]*" "" _expected "${_recorded}")
string(REGEX REPLACE "^\n" "" _expected "${_expected}")
if(NOT _replayed STREQUAL _expected)
  file(WRITE "${WORK}/expected" "${_expected}")
  file(WRITE "${WORK}/replayed" "${_replayed}")
  execute_process(COMMAND diff -u "${WORK}/expected" "${WORK}/replayed" OUTPUT_VARIABLE _diff)
  message(FATAL_ERROR "the replay differs from the recorded run:\n${_diff}")
endif()

# The first control request taken out: the replay ends at it.
file(STRINGS "${_session}" _lines)
set(_cut "")
set(_removed "")
foreach(_line IN LISTS _lines)
  if(_removed STREQUAL "" AND _line MATCHES "^\\{\"n\":([0-9]+),[^}]*\"call\":\"(control|ioctl)\"")
    set(_removed "${CMAKE_MATCH_1}")
    continue()
  endif()
  string(APPEND _cut "${_line}\n")
endforeach()
file(WRITE "${WORK}/removed.jsonl" "${_cut}")
execute_process(COMMAND ${_emulator} "${PROGRAM}" --replay "${WORK}/removed.jsonl"
  RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _err TIMEOUT 50)
if(NOT _status EQUAL 65)
  message(FATAL_ERROR "a replay without request ${_removed}: exit status ${_status}\n${_err}")
endif()
math(EXPR _next "${_removed} + 1")
if(NOT _err MATCHES "replay: call ${_next} differs from the recording\n  recorded: [^\n]+\n  asked:    (control|ioctl) ")
  message(FATAL_ERROR "a replay without request ${_removed} did not name call ${_next}:\n${_err}")
endif()
