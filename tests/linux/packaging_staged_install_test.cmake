# Installs the whole build with cmake --install into a staging directory, as
# a developer installs it, then moves the prefix elsewhere and runs the
# installed kvr7-update from there: it must find its library relative to
# itself (never in the build tree) and start without a display.
#
# Arguments:
#   -DBUILD_DIR=<the build>  -DWORK_DIR=<scratch dir>  -DVERSION=<project version>
#   -DBINDIR= -DLIBDIR= -DMANDIR= -DDATADIR=  install directories, relative
#       to the prefix (LIBDIR is libkvusb's own directory)
#   -DRULES_DIR=<the rules' directory, relative to the prefix or absolute>
#   -DVENDOR_ID=<KVR7_USB_VENDOR_ID of the build, may be empty>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/packaging_program_checks.cmake)

function(fail message)
  message(FATAL_ERROR "staged install test: ${message}")
endfunction()

# Everything lands under DESTDIR, also what goes to an absolute directory
# (rules in /etc/udev/rules.d): the test never writes outside WORK_DIR.
set(destdir ${WORK_DIR}/root)
set(prefix /opt/kvr7-update-staged)
set(moved ${WORK_DIR}/moved)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
          ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE installed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT installed EQUAL 0)
  fail("cmake --install failed:\n${output}")
endif()

# A prefix that is not where it was installed: only a run path relative to
# the program still finds the library.
file(RENAME ${destdir}${prefix} ${moved})

set(program ${moved}/${BINDIR}/kvr7-update)
set(wanted
  ${moved}/${BINDIR}/kvr7-update
  ${moved}/${LIBDIR}/libkvusb.so
  ${moved}/${DATADIR}/applications/kvr7-update.desktop
  ${moved}/${MANDIR}/man1/kvr7-update.1.gz
  ${moved}/${MANDIR}/de/man1/kvr7-update.1.gz)
if(IS_ABSOLUTE "${RULES_DIR}")
  set(rules ${destdir}${RULES_DIR}/70-kvr7.rules)
else()
  set(rules ${moved}/${RULES_DIR}/70-kvr7.rules)
endif()
if(VENDOR_ID)
  list(APPEND wanted ${rules})
elseif(EXISTS ${rules})
  fail("udev rules were installed by a build without a vendor ID")
endif()
foreach(path ${wanted})
  if(NOT EXISTS ${path})
    fail("${path} was not installed")
  endif()
endforeach()

# The dynamic loader's view: libkvusb from the moved prefix.
execute_process(COMMAND ldd ${program}
  RESULT_VARIABLE status OUTPUT_VARIABLE libraries ERROR_VARIABLE libraries)
if(NOT status EQUAL 0)
  fail("ldd ${program} failed:\n${libraries}")
endif()
string(REGEX MATCH "libkvusb\\.so => [^ ]+" resolved "${libraries}")
string(REPLACE "libkvusb.so => " "" resolved "${resolved}")
string(FIND "${resolved}" "${moved}/" at)
if(NOT at EQUAL 0)
  fail("the installed program does not take libkvusb from its own prefix:\n${libraries}")
endif()

kv_check_installed_program("staged install test" ${program} ${VERSION})

# The man page is the one help2man made from this program.
execute_process(COMMAND gzip -dc ${moved}/${MANDIR}/man1/kvr7-update.1.gz
  RESULT_VARIABLE status OUTPUT_VARIABLE page)
if(NOT status EQUAL 0 OR NOT page MATCHES "\\.TH KVR7-UPDATE \"1\""
   OR NOT page MATCHES "kvr7-update ${VERSION}" OR NOT page MATCHES "\\\\-\\\\-version")
  fail("the man page is not kvr7-update's (section 1, from --help):\n${page}")
endif()

# It documents the commands and the exit statuses, as --help does.
foreach(word "list" "check" "update" "watch" "history" "JSON" "EXIT STATUS" "fwupdmgr"
             "EX_USAGE")
  if(NOT page MATCHES "${word}")
    fail("the man page does not mention ${word}:\n${page}")
  endif()
endforeach()

# The German page: the same commands and statuses, in German.
execute_process(COMMAND gzip -dc ${moved}/${MANDIR}/de/man1/kvr7-update.1.gz
  RESULT_VARIABLE status OUTPUT_VARIABLE page)
foreach(word "BESCHREIBUNG" "KOMMANDOS" "watch" "EXIT-STATUS" "Aufruffehler" "fwupdmgr"
             "nichts zu tun")
  if(NOT status EQUAL 0 OR NOT page MATCHES "${word}")
    fail("the German man page does not mention ${word}:\n${page}")
  endif()
endforeach()

# `list` with no device attached (no udev devices of the family in the test
# environment): its output and its no-device exit status.
kv_check_installed_list("staged install test" ${program})
