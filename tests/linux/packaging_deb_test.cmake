# Builds the Debian package of the build with cpack and checks it as dpkg
# sees it: its fields (name, version, the dependencies dpkg-shlibdeps found,
# none on its own library), its files and their modes, its maintainer
# scripts; then extracts it and runs the extracted kvr7-update.
#
# Arguments:
#   -DBUILD_DIR=<the build, with CPackConfig.cmake>  -DCPACK=<cpack>
#   -DWORK_DIR=<scratch dir>  -DVERSION=<project version>
#   -DLIBDIR=<libkvusb's directory under /usr>
#   -DRULES_DIR=<the rules' directory, under /usr unless absolute>
#   -DVENDOR_ID=<KVR7_USB_VENDOR_ID of the build, may be empty>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/packaging_program_checks.cmake)

function(fail message)
  message(FATAL_ERROR "Debian package test: ${message}")
endfunction()

function(expect_match text regex what)
  if(NOT text MATCHES "${regex}")
    fail("${what}:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# 0. Without the vendor ID cpack refuses, and says where the ID comes from;
# asked for a package without rules it makes one that says so.
set(without_rules "")
if(NOT VENDOR_ID)
  execute_process(
    COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/refused
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(GLOB_RECURSE refused_packages ${WORK_DIR}/refused/*.deb)
  if(status EQUAL 0 OR refused_packages)
    fail("cpack made a package without the udev rules:\n${output}")
  endif()
  expect_match("${output}" "KVR7_USB_VENDOR_ID=<four hex digits>" "the refusal names no option")
  expect_match("${output}" "lsusb" "the refusal says not where the ID comes from")
  set(without_rules -D CPACK_KVR7_WITHOUT_RULES=ON)
endif()

execute_process(
  COMMAND ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
          ${without_rules}
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB packages ${WORK_DIR}/*.deb)
list(LENGTH packages count)
if(NOT status EQUAL 0 OR NOT count EQUAL 1)
  fail("cpack did not make one package:\n${output}")
endif()
if(output MATCHES "Invalid escape sequence|CMake Warning")
  fail("cpack warns:\n${output}")
endif()
set(package ${packages})
get_filename_component(package_name ${package} NAME)
if(NOT package_name MATCHES "^kvr7-update_${VERSION}_[a-z0-9]+\\.deb$")
  fail("the package is named ${package_name}")
endif()

# 1. Fields and maintainer scripts.
execute_process(COMMAND dpkg-deb -I ${package}
  RESULT_VARIABLE status OUTPUT_VARIABLE info ERROR_VARIABLE info)
if(NOT status EQUAL 0)
  fail("dpkg-deb -I failed:\n${info}")
endif()
expect_match("${info}" "\n Package: kvr7-update\n" "not the package kvr7-update")
expect_match("${info}" "\n Version: ${VERSION}\n" "not version ${VERSION}")
string(REGEX MATCH "\n Depends: [^\n]*" depends "${info}")
foreach(library libc6 libstdc\\+\\+6 libqt6widgets6 libqt6core6 libusb-1\\.0-0 libudev1)
  expect_match("${depends}" "[ ,]${library} \\(>= " "Depends lacks ${library}")
endforeach()
if(depends MATCHES "kvusb")
  fail("the package depends on its own library:${depends}")
endif()
# The description says what the package holds.
if(VENDOR_ID)
  expect_match("${info}" "Includes the udev rules" "the description names no rules")
else()
  expect_match("${info}" "This package has no udev rules" "the description hides the missing rules")
  if(info MATCHES "Includes the udev rules")
    fail("the description promises rules the package lacks:\n${info}")
  endif()
endif()
expect_match("${info}" "\n Maintainer: [^\n<]+ <[^@\n]+@[^.\n]+\\.[^\n]+>\n"
             "no maintainer with a mail address")
if(info MATCHES "@localhost")
  fail("the maintainer's address is local:\n${info}")
endif()
foreach(script postinst postrm)
  # dpkg-deb marks an executable control file with '*'.
  expect_match("${info}" "\\*  ${script} +#!/bin/sh" "${script} missing or not executable")
endforeach()

# 2. Files: the program, its library, the desktop entry, the man page, the
# rules when the build had a vendor ID; nothing else outside /usr.
if(IS_ABSOLUTE "${RULES_DIR}")
  set(rules_path ".${RULES_DIR}/70-kvr7.rules")
else()
  set(rules_path "./usr/${RULES_DIR}/70-kvr7.rules")
endif()
execute_process(COMMAND dpkg-deb -c ${package}
  RESULT_VARIABLE status OUTPUT_VARIABLE contents ERROR_VARIABLE contents)
if(NOT status EQUAL 0)
  fail("dpkg-deb -c failed:\n${contents}")
endif()
set(wanted
  "-rw-r--r-- root/root [^\n]* \\./usr/share/doc/kvr7-update/copyright\n"
  "-rw-r--r-- root/root [^\n]* \\./usr/share/doc/kvr7-update/changelog\\.gz\n"
  "-rwxr-xr-x root/root [^\n]* \\./usr/bin/kvr7-update\n"
  "-rw-r--r-- root/root [^\n]* \\./usr/${LIBDIR}/libkvusb\\.so\n"
  "-rw-r--r-- root/root [^\n]* \\./usr/share/applications/kvr7-update\\.desktop\n"
  "-rw-r--r-- root/root [^\n]* \\./usr/share/icons/hicolor/scalable/apps/kvr7-update\\.svg\n"
  "-rw-r--r-- root/root [^\n]* \\./usr/share/man/man1/kvr7-update\\.1\\.gz\n"
  "-rw-r--r-- root/root [^\n]* \\./usr/share/man/de/man1/kvr7-update\\.1\\.gz\n")
string(REPLACE "." "\\." rules_regex "${rules_path}")
set(rules_line "-rw-r--r-- root/root [^\n]* ${rules_regex}\n")
if(VENDOR_ID)
  list(APPEND wanted "${rules_line}")
elseif(contents MATCHES "70-kvr7\\.rules")
  fail("the package carries udev rules although the build had no vendor ID")
endif()
foreach(line ${wanted})
  expect_match("${contents}" "${line}" "the package lacks ${line}")
endforeach()
string(REGEX MATCHALL "[^\n]* \\./[^\n]*" entries "${contents}")
foreach(entry ${entries})
  string(REGEX REPLACE ".* \\./" "./" path "${entry}")
  # The rules' directory and its parents may lie outside /usr.
  string(FIND "${rules_path}" "${path}" at_rules)
  if(NOT path MATCHES "^\\./(usr/.*)?$" AND NOT at_rules EQUAL 0)
    fail("the package installs outside /usr: ${entry}")
  endif()
endforeach()

# 3. The extracted program starts from the package's own files.
execute_process(COMMAND dpkg-deb -x ${package} ${WORK_DIR}/root
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  fail("dpkg-deb -x failed:\n${errors}")
endif()
kv_check_installed_program("Debian package test" ${WORK_DIR}/root/usr/bin/kvr7-update
                           ${VERSION})
kv_check_installed_list("Debian package test" ${WORK_DIR}/root/usr/bin/kvr7-update)

# 4. The man page: the commands with their options, proper sections, the
# release's date (not the build's).
execute_process(COMMAND gzip -dc ${WORK_DIR}/root/usr/share/man/man1/kvr7-update.1.gz
  RESULT_VARIABLE status OUTPUT_VARIABLE page ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  fail("the man page does not unpack:\n${errors}")
endif()
foreach(section "NAME" "SYNOPSIS" "DESCRIPTION" "OPTIONS" "COMMANDS" "FILES"
                "\"EXIT STATUS\"" "ENVIRONMENT" "EXAMPLES")
  string(REPLACE "\"" "\\\"" section_regex "${section}")
  expect_match("${page}" "\n\\.SH ${section_regex}\n" "the man page has no section ${section}")
endforeach()
if(page MATCHES "\n\\.SS")
  fail("the man page has subsections:\n${page}")
endif()
foreach(command list check update watch history)
  expect_match("${page}" "\n\\\\fB${command}\\\\fR\n" "the man page lacks the command ${command}")
endforeach()
expect_match("${page}" "\\\\-y,\\\\-\\\\-yes" "the man page lacks update's -y/--yes")
expect_match("${page}" "\n\\.TH [^\n]*\"September 2024\"" "the man page is not dated by the release")
