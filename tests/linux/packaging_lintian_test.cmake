# Runs lintian on the Debian package the packaging_deb test made, with every
# tag (pedantic, informational, experimental): an error or a warning fails;
# an informational, pedantic or experimental tag fails unless
# packaging/lintian-allowed.txt lists it with its reason.
#
#   -DLINTIAN=<lintian> -DPACKAGE_DIR=<dir holding one .deb> -DALLOWED=<list file>
cmake_minimum_required(VERSION 3.25)

file(GLOB packages ${PACKAGE_DIR}/*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "lintian test: no single package in ${PACKAGE_DIR} (run packaging_deb)")
endif()

# The list: "tag  reason", one a line; '#' starts a comment. A tag without
# its reason is refused.
file(STRINGS ${ALLOWED} lines)
set(allowed "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([a-z0-9][a-z0-9+.-]*)[ \t]+([^ \t].*)$")
    message(FATAL_ERROR "lintian test: ${ALLOWED}: '${line}' is not a tag with its reason")
  endif()
  list(APPEND allowed "${CMAKE_MATCH_1}")
endforeach()

execute_process(
  COMMAND ${LINTIAN} --pedantic -I -E --tag-display-limit 0 --no-cfg ${packages}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
string(REPLACE "\n" ";" found "${output}")
set(failures "")
foreach(line IN LISTS found)
  if(NOT line MATCHES "^([EWIPX]): [^ ]+: ([^ ]+)")
    continue()
  endif()
  set(severity "${CMAKE_MATCH_1}")
  set(tag "${CMAKE_MATCH_2}")
  if(severity STREQUAL "E" OR severity STREQUAL "W")
    string(APPEND failures "${line}\n")
  elseif(NOT tag IN_LIST allowed)
    string(APPEND failures "${line}   (not in ${ALLOWED})\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "lintian test: the package has tags:\n${failures}")
endif()
# lintian itself failing (not its findings) is a failure too.
if(NOT status EQUAL 0 AND output STREQUAL "")
  message(FATAL_ERROR "lintian test: lintian failed (${status}):\n${errors}")
endif()
message(STATUS "lintian: clean\n${output}")
