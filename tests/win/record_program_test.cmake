# kvr7-update --record on Windows: runs a command of the program under the
# emulator with --record, then replays the session with kvr7-sim: the replay
# ends with the recorded command's exit status and prints what it printed
# (the clock times aside, which a replay takes from its own virtual clock).
#   -DEMULATOR=command|with|arguments -DPROGRAM=kvr7-update -DSIM=kvr7-sim
#   -DARGS=arg|arg -DSESSION=file.jsonl
string(REPLACE "|" ";" _emulator "${EMULATOR}")
string(REPLACE "|" ";" _args "${ARGS}")
get_filename_component(_dir "${SESSION}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
file(REMOVE "${SESSION}")
execute_process(COMMAND ${_emulator} "${PROGRAM}" --record "${SESSION}" ${_args}
  RESULT_VARIABLE _live_status OUTPUT_VARIABLE _live ERROR_VARIABLE _live_err TIMEOUT 100)
if(NOT EXISTS "${SESSION}")
  message(FATAL_ERROR "no session was written (status ${_live_status}):\n${_live}${_live_err}")
endif()
file(STRINGS "${SESSION}" _lines)
list(GET _lines 0 _header)
if(NOT _header MATCHES "\"program\":\"kvr7-update\"" OR NOT _header MATCHES "\"front\":\"command\"")
  message(FATAL_ERROR "not the header of a command's session: ${_header}")
endif()
execute_process(COMMAND ${_emulator} "${SIM}" --replay "${SESSION}"
  RESULT_VARIABLE _replay_status OUTPUT_VARIABLE _replayed ERROR_VARIABLE _replay_err TIMEOUT 100)
if(NOT "${_replay_status}" STREQUAL "${_live_status}")
  message(FATAL_ERROR "the replay ended with ${_replay_status}, the live run with "
                      "${_live_status}:\n${_replay_err}")
endif()
string(REGEX REPLACE "\"time\":\"[^\"]*\"" "" _live "${_live}")
string(REGEX REPLACE "\"time\":\"[^\"]*\"" "" _replayed "${_replayed}")
if(NOT _live STREQUAL _replayed)
  message(FATAL_ERROR "the replay printed\n${_replayed}\nthe live run\n${_live}")
endif()
