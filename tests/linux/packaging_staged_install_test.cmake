# Installs the whole build with cmake --install into a staging prefix, as a
# developer installs it, then moves the prefix elsewhere and runs the
# installed kvr7-update from there: it must find its library relative to
# itself (never in the build tree) and start without a display.
#
# Arguments:
#   -DBUILD_DIR=<the build>  -DWORK_DIR=<scratch dir>  -DVERSION=<project version>
#   -DBINDIR= -DLIBDIR= -DMANDIR= -DDATADIR= -DRULES_DIR=  install directories,
#       relative to the prefix (LIBDIR is libkvusb's own directory)
#   -DVENDOR_ID=<KVR7_USB_VENDOR_ID of the build, may be empty>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/packaging_program_checks.cmake)

function(fail message)
  message(FATAL_ERROR "staged install test: ${message}")
endfunction()

set(staged ${WORK_DIR}/staged)
set(moved ${WORK_DIR}/moved)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged}
  RESULT_VARIABLE installed OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT installed EQUAL 0)
  fail("cmake --install failed:\n${output}")
endif()

# A prefix that is not where it was installed: only a run path relative to
# the program still finds the library.
file(RENAME ${staged} ${moved})

set(program ${moved}/${BINDIR}/kvr7-update)
set(wanted
  ${BINDIR}/kvr7-update
  ${LIBDIR}/libkvusb.so
  ${DATADIR}/applications/kvr7-update.desktop
  ${MANDIR}/man1/kvr7-update.1.gz)
if(VENDOR_ID)
  list(APPEND wanted ${RULES_DIR}/70-kvr7.rules)
elseif(EXISTS ${moved}/${RULES_DIR}/70-kvr7.rules)
  fail("udev rules were installed by a build without a vendor ID")
endif()
foreach(path ${wanted})
  if(NOT EXISTS ${moved}/${path})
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

# When kvr7-update has its `list` command: run `list` here with no device
# attached (no udev devices of the family in the test environment) and check
# its output and its no-device exit status.
