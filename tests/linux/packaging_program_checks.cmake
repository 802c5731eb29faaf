# Checks shared by the tests of an installed kvr7-update (cmake --install
# into a staging prefix, the Debian package's files): the program starts
# from where it was put, without a display and without help from the
# environment, and answers its command line.
#
# Each check ends the calling test with FATAL_ERROR on a mismatch.

# Runs the program with `args` the way a user's shell would, but with no
# display, no Qt platform and no library path: everything it needs must come
# from its installed files.
function(kv_run_installed program out_status out_stdout out_stderr)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
            --unset=LD_LIBRARY_PATH --unset=LD_PRELOAD --unset=LANGUAGE LC_ALL=C
            ${program} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr
    TIMEOUT 60)
  set(${out_status} "${status}" PARENT_SCOPE)
  set(${out_stdout} "${stdout}" PARENT_SCOPE)
  set(${out_stderr} "${stderr}" PARENT_SCOPE)
endfunction()

# `--version`, `--help` and an unknown option, with their exit statuses, in
# English; `--help` in German, the language of a locale that names none.
# `version` is the program version the build was configured with.
function(kv_check_installed_program test_name program version)
  kv_run_installed(${program} status stdout stderr --language en --version)
  if(NOT status EQUAL 0 OR NOT stdout MATCHES "^kvr7-update ${version}\n"
     OR NOT stdout MATCHES "firmware 2\\.2\\.512 of 05\\.09\\.2024")
    message(FATAL_ERROR "${test_name}: ${program} --version ended with ${status}:\n"
                        "${stdout}${stderr}")
  endif()

  kv_run_installed(${program} status stdout stderr --language en --help)
  if(NOT status EQUAL 0 OR NOT stdout MATCHES "Usage: kvr7-update"
     OR NOT stdout MATCHES "\nExit status:\n" OR NOT stdout MATCHES "\n  64  usage error")
    message(FATAL_ERROR "${test_name}: ${program} --help ended with ${status}:\n"
                        "${stdout}${stderr}")
  endif()

  kv_run_installed(${program} status stdout stderr --help)
  if(NOT status EQUAL 0 OR NOT stdout MATCHES "Aufruf: kvr7-update"
     OR NOT stdout MATCHES "\nExit-Status:\n" OR NOT stdout MATCHES "\n  64  Aufruffehler")
    message(FATAL_ERROR "${test_name}: ${program} --help (German) ended with ${status}:\n"
                        "${stdout}${stderr}")
  endif()

  # A usage error has its own status; the window never opens (it could not,
  # without a display).
  kv_run_installed(${program} status stdout stderr --no-such-option)
  if(NOT status EQUAL 64 OR NOT stdout STREQUAL "" OR NOT stderr MATCHES "--no-such-option")
    message(FATAL_ERROR "${test_name}: ${program} --no-such-option ended with ${status}, "
                        "expected 64:\n${stdout}${stderr}")
  endif()
endfunction()

# `list` with no device of the family attached (none is, where the tests
# run): the program reaches udev from its installed place, finds nothing and
# says so with the no-device status, 2.
function(kv_check_installed_list test_name program)
  kv_run_installed(${program} status stdout stderr --language en list)
  if(NOT status EQUAL 2 OR NOT stdout STREQUAL "No device found.\n")
    message(FATAL_ERROR "${test_name}: ${program} list ended with ${status}, expected 2 "
                        "and \"No device found.\":\n${stdout}${stderr}")
  endif()
  kv_run_installed(${program} status stdout stderr list --json)
  if(NOT status EQUAL 2 OR NOT stdout MATCHES "\"event\":\"result\",\"status\":2")
    message(FATAL_ERROR "${test_name}: ${program} list --json ended with ${status}:\n"
                        "${stdout}${stderr}")
  endif()
endfunction()
