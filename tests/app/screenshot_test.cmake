# Starts a window program on a private X server (Xvfb), lets it save a
# picture of its window (kvr7-sim: after the first device check), and checks
# that the picture shows a window rather than a blank area.
#   -DXVFB_RUN=... -DPROGRAM=kvr7-sim -DCHECKER=screenshot_check -DOUTPUT=file.png
#   [-DSCREEN=WxHxD, default 1024x768x24] [-DLANGUAGE=de|en: given as --language]
if(NOT SCREEN)
  set(SCREEN 1024x768x24)
endif()
set(_language "")
if(LANGUAGE)
  set(_language --language ${LANGUAGE})
endif()
get_filename_component(_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
file(REMOVE "${OUTPUT}")
execute_process(
  COMMAND "${XVFB_RUN}" -a -s "-screen 0 ${SCREEN}" "${PROGRAM}" ${_language}
          --screenshot "${OUTPUT}"
  RESULT_VARIABLE _status
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  TIMEOUT 90)
if(NOT _status EQUAL 0 OR NOT EXISTS "${OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} --screenshot failed (${_status}):\n${_out}\n${_err}")
endif()
execute_process(COMMAND "${CHECKER}" "${OUTPUT}" RESULT_VARIABLE _check)
if(NOT _check EQUAL 0)
  message(FATAL_ERROR "the screenshot ${OUTPUT} looks blank")
endif()
message(STATUS "screenshot kept at ${OUTPUT}")
