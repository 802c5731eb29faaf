# One run speaks one language: which one, by the locale and --language, for
# kvr7-sim's commands and scenario runner and for kvr7-update's help. Each
# row: the environment, the program's arguments, a text the output must
# hold and one it must not (German and English log lines, result words and
# help headings).
#
#   cmake -DSIM=<kvr7-sim> -DUPDATE=<kvr7-update or empty> -DSCENARIO=<file> -P ...
set(german "Es wurde ein Gerät gefunden.")
set(english "One device was found.")
set(rows
  "LANG=C|command|${german}|${english}"
  "LANG=C.UTF-8|command|${german}|${english}"
  "-|command|${german}|${english}"
  "LANG=de_DE.UTF-8|command|${german}|${english}"
  "LANG=en_US.UTF-8|command|${english}|${german}"
  "LANG=fr_FR.UTF-8|command|${english}|${german}"
  "LANG=en_US.UTF-8,LC_MESSAGES=de_DE.UTF-8|command|${german}|${english}"
  "LANG=de_DE.UTF-8,LC_ALL=en_US.UTF-8|command|${english}|${german}"
  "LANG=de_DE.UTF-8|command-en|${english}|${german}"
  "LANG=en_US.UTF-8|command-de|${german}|${english}"
  "LANG=en_US.UTF-8|scenario|${german}|${english}"
  "LANG=C|scenario-en|${english}|${german}"
  "LANG=en_US.UTF-8|update-help|Usage: kvr7-update|Aufruf"
  "LANG=C|update-help|Aufruf: kvr7-update|Usage"
  "LANG=C|update-help-en|Exit status beside fwupdmgr|Exit-Status"
)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 environment)
  list(GET fields 1 run)
  list(GET fields 2 wanted)
  list(GET fields 3 unwanted)
  set(env --unset=LC_ALL --unset=LC_MESSAGES --unset=LANG --unset=LANGUAGE)
  if(NOT environment STREQUAL "-")
    string(REPLACE "," ";" assignments "${environment}")
    list(APPEND env ${assignments})
  endif()
  if(run MATCHES "^command")
    set(arguments ${SIM} --scenario ${SCENARIO} --command "check")
    if(run STREQUAL "command-en")
      list(APPEND arguments --language en)
    elseif(run STREQUAL "command-de")
      list(APPEND arguments --language=de)
    endif()
  elseif(run MATCHES "^scenario")
    set(arguments ${SIM} --scenario ${SCENARIO})
    if(run STREQUAL "scenario-en")
      list(APPEND arguments --language en)
    endif()
  else()
    if(NOT UPDATE)
      continue()
    endif()
    set(arguments ${UPDATE} --help)
    if(run STREQUAL "update-help-en")
      list(APPEND arguments --language en)
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${arguments}
    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  string(FIND "${out}${err}" "${wanted}" at_wanted)
  string(FIND "${out}${err}" "${unwanted}" at_unwanted)
  if(at_wanted LESS 0 OR at_unwanted GREATER_EQUAL 0)
    message(FATAL_ERROR "${environment} ${run}: expected \"${wanted}\" and not "
                        "\"${unwanted}\":\n${out}${err}")
  endif()
endforeach()

# An unknown language is a usage error, as any other bad option.
execute_process(COMMAND ${SIM} --language fr --scenario ${SCENARIO} RESULT_VARIABLE status
  OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL 2)
  message(FATAL_ERROR "kvr7-sim --language fr ended with ${status}, expected 2")
endif()
if(UPDATE)
  execute_process(COMMAND ${UPDATE} --language fr list RESULT_VARIABLE status
    OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 64 OR NOT err MATCHES "--language")
    message(FATAL_ERROR "kvr7-update --language fr ended with ${status}, expected 64:\n${err}")
  endif()
endif()
