# Writes the man page kvr7-update.1 from what the program says, so it never
# says something else: help2man takes the name, synopsis, description and
# global options from `kvr7-update --help`, cut before its list of
# subcommands; this script turns the rest into sections of their
# own (COMMANDS from each `kvr7-update CMD --help`, OUTPUT, FILES from the
# history paragraph, EXIT STATUS, DEVICE ACCESS) and adds ENVIRONMENT and
# EXAMPLES from kvr7-update.h2m. The date on the page is SOURCE_DATE_EPOCH's
# (help2man reads it), which the build sets to the release's date unless the
# environment gives one, so the page is the same for every build.
#
# LANGUAGE (en or de) is the language the program is asked to speak
# (--language) and the page's: the headings of its help paragraphs, the
# sections they become and help2man's own section names follow it.
#
#   cmake -DPROGRAM=<kvr7-update> -DHELP2MAN=<help2man> -DEXTRA=<kvr7-update.h2m>
#         -DLANGUAGE=<en|de> -DWORK_DIR=<dir> -DOUTPUT=<kvr7-update.1> -P man_page.cmake
cmake_minimum_required(VERSION 3.25)

if(LANGUAGE STREQUAL "de")
  set(heading_usage "Aufruf")
  set(heading_options "Optionen")
  set(heading_commands "Kommandos")
  set(sections_Ausgabe "AUSGABE")
  set(sections_Historie "DATEIEN")
  set(sections_Exit-Status "EXIT-STATUS")
  set(sections_Gerätezugriff "GERÄTEZUGRIFF")
  set(section_commands "KOMMANDOS")
  set(page_name "Firmware-Updater für Kalvoro R7/R7M")
  # help2man names its own sections in English.
  set(help2man_sections "NAME;BEZEICHNUNG;SYNOPSIS;ÜBERSICHT;DESCRIPTION;BESCHREIBUNG;OPTIONS;OPTIONEN")
else()
  set(LANGUAGE "en")
  set(heading_usage "Usage")
  set(heading_options "Options")
  set(heading_commands "Subcommands")
  set(sections_Output "OUTPUT")
  set(sections_History "FILES")
  set(sections_Exit_status "EXIT STATUS")
  set(sections_Device_access "DEVICE ACCESS")
  set(section_commands "COMMANDS")
  set(page_name "firmware updater for Kalvoro R7/R7M devices")
  set(help2man_sections "")
endif()

function(run_program out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
                          ${PROGRAM} --language ${LANGUAGE} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "man page: ${PROGRAM} ${ARGN} failed (${status}):\n${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff: a backslash is \e, a leading dot or quote would be a request.
function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The paragraphs of a help text: a line "Heading:" starts one, up to the
# next such line. Sets <prefix>_HEADINGS and <prefix>_<n> (the body).
function(split_paragraphs prefix text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(headings "")
  set(body "")
  set(current "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ][^:]*):$")
      if(NOT current STREQUAL "")
        list(LENGTH headings n)
        set(${prefix}_${n} "${body}" PARENT_SCOPE)
        list(APPEND headings "${current}")
      endif()
      set(current "${CMAKE_MATCH_1}")
      set(body "")
    elseif(NOT current STREQUAL "")
      string(APPEND body "${line}\n")
    endif()
  endforeach()
  if(NOT current STREQUAL "")
    list(LENGTH headings n)
    set(${prefix}_${n} "${body}" PARENT_SCOPE)
    list(APPEND headings "${current}")
  endif()
  set(${prefix}_HEADINGS "${headings}" PARENT_SCOPE)
endfunction()

# A paragraph's indented lines as man text: a line "  0   text" or
# "  -x,--opt   text" becomes a tagged paragraph, its continuation lines
# follow it; other lines are filled text.
function(paragraph_to_roff out body)
  string(REPLACE ";" "\\;" body "${body}")
  string(REPLACE "\n" ";" lines "${body}")
  set(roff "")
  set(tagged FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(STRIP "${line}" stripped)
    roff_escape(stripped "${stripped}")
    if(line MATCHES "^  ([^ ].*[^ ]|[^ ])  +([^ ].*)$")
      roff_escape(tag "${CMAKE_MATCH_1}")
      roff_escape(rest "${CMAKE_MATCH_2}")
      string(APPEND roff ".TP\n\\fB${tag}\\fR\n${rest}\n")
      set(tagged TRUE)
    elseif(tagged AND line MATCHES "^  [^ ]")
      # Text at the paragraph's own indent after a tagged list: a paragraph
      # of its own, not the last entry's continuation.
      string(APPEND roff ".PP\n${stripped}\n")
      set(tagged FALSE)
    else()
      string(APPEND roff "${stripped}\n")
    endif()
  endforeach()
  set(${out} "${roff}" PARENT_SCOPE)
endfunction()

run_program(help --help)
split_paragraphs(main "${help}")

set(include "")
# COMMANDS: each subcommand's description and its own options.
list(FIND main_HEADINGS "${heading_commands}" at)
if(at LESS 0)
  message(FATAL_ERROR "man page: no ${heading_commands} paragraph in --help")
endif()
string(REGEX MATCHALL "\n  [a-z]+ " names "\n${main_${at}}")
set(commands "")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  run_program(command_help ${name} --help)
  string(REGEX MATCH "^[^\n]*" description "${command_help}")
  roff_escape(description "${description}")
  string(APPEND commands ".TP\n\\fB${name}\\fR\n${description}\n")
  split_paragraphs(cmd "${command_help}")
  list(FIND cmd_HEADINGS "${heading_options}" options_at)
  if(options_at GREATER_EQUAL 0)
    string(REGEX REPLACE "  -h,--help[^\n]*\n" "" options "${cmd_${options_at}}")
    string(STRIP "${options}" stripped)
    if(NOT stripped STREQUAL "")
      paragraph_to_roff(options_roff "${options}")
      string(APPEND commands ".RS\n${options_roff}.RE\n")
    endif()
  endif()
endforeach()
string(APPEND include "[${section_commands}]\n${commands}\n")

# The paragraphs after the subcommands, each a section of its own.
list(LENGTH main_HEADINGS count)
math(EXPR last "${count} - 1")
foreach(n RANGE ${last})
  list(GET main_HEADINGS ${n} heading)
  if(heading STREQUAL heading_options OR heading STREQUAL heading_commands)
    continue()
  endif()
  string(REPLACE " " "_" key "${heading}")
  if(DEFINED sections_${key})
    set(section "${sections_${key}}")
  else()
    string(TOUPPER "${heading}" section)
  endif()
  paragraph_to_roff(body "${main_${n}}")
  string(APPEND include "[${section}]\n${body}\n")
endforeach()

file(READ ${EXTRA} extra)
string(APPEND include "${extra}")
file(WRITE ${WORK_DIR}/kvr7-update.h2m "${include}")

# help2man's view of the program: --help up to its list of subcommands
# (COMMANDS has them), --version as it is.
file(WRITE ${WORK_DIR}/kvr7-update-for-help2man
  "#!/bin/sh\n"
  "if [ \"$1\" = --help ]; then\n"
  "  \"${PROGRAM}\" --language ${LANGUAGE} --help | sed -e '/^${heading_commands}:$/,$d' "
  "-e 's/^${heading_usage}:/Usage:/' -e 's/^${heading_options}:$/Options:/'\n"
  "else\n"
  "  exec \"${PROGRAM}\" --language ${LANGUAGE} \"$@\"\n"
  "fi\n")
file(CHMOD ${WORK_DIR}/kvr7-update-for-help2man
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
          ${HELP2MAN} --no-info --section=1 --locale=C.UTF-8 "--name=${page_name}"
          --include=${WORK_DIR}/kvr7-update.h2m --output=${OUTPUT}
          ${WORK_DIR}/kvr7-update-for-help2man
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "man page: help2man failed:\n${errors}")
endif()
# The wrapper's name must not stand in the page.
file(READ ${OUTPUT} page)
string(REPLACE "kvr7-update-for-help2man" "kvr7-update" page "${page}")
string(REPLACE "KVR7-UPDATE-FOR-HELP2MAN" "KVR7-UPDATE" page "${page}")
while(help2man_sections)
  list(POP_FRONT help2man_sections english translated)
  string(REPLACE ".SH ${english}\n" ".SH ${translated}\n" page "${page}")
endwhile()
file(WRITE ${OUTPUT} "${page}")
