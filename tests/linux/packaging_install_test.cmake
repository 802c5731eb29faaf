# Configures and installs packaging/ on its own, as cmake --install does for
# the whole project, and checks what lands where:
#   - with a vendor ID (any accepted spelling) the rules are generated with it
#     in sysfs's spelling, bind the class, grant seat access by uaccess and
#     change no mode, owner or group;
#   - without one no rules file exists, the desktop entry is still installed;
#   - a malformed vendor ID stops the configuration;
#   - the Debian package's postinst and postrm have udev reload the rules and
#     re-apply them to the family's devices, and succeed where udev is not
#     running or udevadm does not exist (udevadm is a stub here).
# Arguments: -DPACKAGING_DIR=<source packaging/> -DWORK_DIR=<scratch dir>
cmake_minimum_required(VERSION 3.25)

function(fail message)
  message(FATAL_ERROR "packaging install test: ${message}")
endfunction()

function(configure_and_install name vendor_id result_var)
  set(src ${WORK_DIR}/${name}/src)
  set(bin ${WORK_DIR}/${name}/build)
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  file(MAKE_DIRECTORY ${src})
  file(WRITE ${src}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(packaging_check LANGUAGES NONE)\n"
    "set(CMAKE_INSTALL_LIBDIR lib)\n"
    "add_subdirectory(\"${PACKAGING_DIR}\" packaging)\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -Wno-dev -S ${src} -B ${bin}
            -DKVR7_USB_VENDOR_ID=${vendor_id} -DCMAKE_INSTALL_PREFIX=/usr
    RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT configured EQUAL 0)
    set(${result_var} "configure failed: ${errors}" PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/${name}/root
            ${CMAKE_COMMAND} --install ${bin}
    RESULT_VARIABLE installed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT installed EQUAL 0)
    fail("install failed: ${errors}")
  endif()
  set(${result_var} "ok" PARENT_SCOPE)
endfunction()

set(rules_path usr/lib/udev/rules.d/70-kvr7.rules)
set(desktop_path usr/share/applications/kvr7-update.desktop)

# 1. With a vendor ID in another spelling than sysfs's.
configure_and_install(with_vendor 0x1A2B outcome)
if(NOT outcome STREQUAL "ok")
  fail("${outcome}")
endif()
set(root ${WORK_DIR}/with_vendor/root)
foreach(path ${rules_path} ${desktop_path})
  if(NOT EXISTS ${root}/${path})
    fail("${path} was not installed")
  endif()
endforeach()
file(READ ${root}/${rules_path} rules)
foreach(wanted
    [[ATTR{idVendor}!="1a2b"]]
    [[ENV{KVR7_INTERFACE_CLASS}="{3F005F44-59A9-4B94-B02C-D4CD4C3884CD}"]]
    [[TAG+="uaccess"]])
  string(FIND "${rules}" "${wanted}" at)
  if(at EQUAL -1)
    fail("the rules lack ${wanted}")
  endif()
endforeach()
if(rules MATCHES "(MODE|OWNER|GROUP)[:+]?=")
  fail("the rules change a node's mode, owner or group")
endif()
file(READ ${root}/${desktop_path} desktop)
if(NOT desktop MATCHES "\nExec=kvr7-update\n")
  fail("the desktop entry does not start kvr7-update")
endif()

# 2. Without a vendor ID.
configure_and_install(without_vendor "" outcome)
if(NOT outcome STREQUAL "ok")
  fail("${outcome}")
endif()
if(EXISTS ${WORK_DIR}/without_vendor/root/${rules_path}
   OR EXISTS ${WORK_DIR}/without_vendor/build/packaging/70-kvr7.rules)
  fail("rules were generated without a vendor ID")
endif()
if(NOT EXISTS ${WORK_DIR}/without_vendor/root/${desktop_path})
  fail("the desktop entry was not installed without a vendor ID")
endif()

# 3. A malformed vendor ID.
configure_and_install(malformed 12345 outcome)
if(outcome STREQUAL "ok" OR NOT outcome MATCHES "four hex")
  fail("a malformed vendor ID was accepted: ${outcome}")
endif()

# 4. The maintainer scripts, with a stub udevadm that records its arguments.
# Columns: configuration, script and its argument, udevadm's behaviour (none:
# not installed; down: udev not running, so `control` fails; trigger-fails:
# sysfs refuses the trigger; up), the calls expected ("&" between calls).
set(trigger "trigger --action=change --subsystem-match=usb --attr-match=idVendor=1a2b")
set(script_cases
  "with_vendor|postinst|configure|up|control --reload&${trigger}"
  "with_vendor|postinst|configure|down|control --reload"
  "with_vendor|postinst|configure|trigger-fails|control --reload&${trigger}"
  "with_vendor|postinst|configure|none|"
  "with_vendor|postinst|abort-upgrade|up|"
  "with_vendor|postrm|remove|up|control --reload&${trigger}"
  "with_vendor|postrm|purge|up|"
  "without_vendor|postinst|configure|up|"
  "without_vendor|postrm|remove|up|")
set(stub_dir ${WORK_DIR}/udevadm_stub)
set(calls_file ${WORK_DIR}/udevadm_calls)
foreach(case ${script_cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 configuration)
  list(GET fields 1 script)
  list(GET fields 2 argument)
  list(GET fields 3 udev)
  list(GET fields 4 expected)
  string(REPLACE "&" "\n" expected "${expected}")
  if(NOT expected STREQUAL "")
    string(APPEND expected "\n")
  endif()

  file(REMOVE_RECURSE ${stub_dir} ${calls_file})
  file(MAKE_DIRECTORY ${stub_dir})
  if(NOT udev STREQUAL "none")
    set(control_status 0)
    set(trigger_status 0)
    if(udev STREQUAL "down")
      set(control_status 1)
    elseif(udev STREQUAL "trigger-fails")
      set(trigger_status 1)
    endif()
    file(WRITE ${stub_dir}/udevadm
      "#!/bin/sh\n"
      "echo \"$*\" >> '${calls_file}'\n"
      "case \"$1\" in\n"
      "  control) exit ${control_status} ;;\n"
      "  trigger) exit ${trigger_status} ;;\n"
      "esac\n")
    file(CHMOD ${stub_dir}/udevadm PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()

  set(script_path ${WORK_DIR}/${configuration}/build/packaging/debian/${script})
  if(NOT EXISTS ${script_path})
    fail("${script} was not generated (${configuration})")
  endif()
  execute_process(
    COMMAND env -i PATH=${stub_dir} /bin/sh ${script_path} ${argument}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(calls "")
  if(EXISTS ${calls_file})
    file(READ ${calls_file} calls)
  endif()
  if(NOT status EQUAL 0 OR NOT calls STREQUAL expected)
    fail("${script} ${argument} (${configuration}, udev ${udev}) ended with ${status} "
         "and called udevadm with:\n${calls}\nexpected:\n${expected}${output}")
  endif()
endforeach()
