# The packages of kvr7-update, made by cpack from the build it runs in
# (`cpack` in the build directory, or the target `package`). Included by the
# top-level CMakeLists.txt after every install rule.
#
# Windows (scripts/build-windows --package): a portable ZIP and an NSIS
# installer (Debian package nsis) of the one folder the Windows install
# makes: the programs, the README and the licence.
#
# Linux: the Debian package, what cmake --install puts under the prefix,
# placed under /usr (the generator's default prefix).
#
# The package's dependencies are worked out from its binaries by
# dpkg-shlibdeps (Debian package dpkg-dev). Its postinst and postrm come from
# packaging/debian/.
set(CPACK_PACKAGE_NAME kvr7-update)
set(CPACK_PACKAGE_VENDOR ${KV_COMPANY})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Kalvoro R7/R7M devices")
# The packages' programs carry no debug information; a developer's
# cmake --install keeps it.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  find_program(KV_MAKENSIS makensis)
  if(KV_MAKENSIS)
    list(APPEND CPACK_GENERATOR NSIS)
  else()
    message(STATUS "makensis not found: no Windows installer (Debian package nsis)")
  endif()
  # kvr7-update-<version>-win64.zip and .exe; the ZIP unpacks into a folder
  # of that name.
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "KVR7 Firmware Update")
  set(CPACK_RESOURCE_FILE_LICENSE ${KV_LICENSE_FILE})
  # The installer: per machine, into the 64-bit program folder (it asks for
  # administrator rights), with a Start-menu entry for the window, an
  # uninstaller, and the product's name, version, maker and icon in
  # Apps & features. An earlier installation is uninstalled first.
  set(CPACK_NSIS_PACKAGE_NAME ${KV_PRODUCT})
  set(CPACK_NSIS_DISPLAY_NAME ${KV_PRODUCT})
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "KVR7 Firmware Update")
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
  set(CPACK_PACKAGE_EXECUTABLES kvr7-update "KVR7 Firmware Update")
  set(CPACK_NSIS_INSTALLED_ICON_NAME kvr7-update.exe)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
  if(KV_WINDOWS_ICON)
    set(CPACK_NSIS_MUI_ICON ${KV_WINDOWS_ICON})
    set(CPACK_NSIS_MUI_UNIICON ${KV_WINDOWS_ICON})
  endif()
  include(CPack)
  return()
endif()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(KVR7_PACKAGE_MAINTAINER "KVR7 updater maintainers <kvr7-update@kalvoro.de>"
    CACHE STRING "Maintainer field of the Debian package: name <e-mail>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT ${KVR7_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION
  "Brings the firmware of a Kalvoro R7 or R7M device connected by USB up to the\n"
  "release the updater carries, with a window that checks the device and\n"
  "reports every step. Includes the udev rules that give the user at the seat\n"
  "access to the devices of the family.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# Without the vendor ID there are no rules: cpack refuses (package_check.cmake
# says where the ID comes from), unless asked for a package without them
# (`cpack -D CPACK_KVR7_WITHOUT_RULES=ON`, as the packaging test does), whose
# description then says so.
set(CPACK_KVR7_USB_VENDOR_ID "${KVR7_USB_VENDOR_ID_HEX}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
# The stripped binaries lose the compiler's .comment and .note sections too,
# as Debian's own stripping does.
set(CPACK_KVR7_STRIP "${CMAKE_STRIP}")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_strip.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Devices are listed from udev's database, which only a running udev fills.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KVR7_DEBIAN_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `package_source` packs the source tree without build trees and Git's data.
set(CPACK_SOURCE_GENERATOR TGZ)
# Escaped twice: CPack reads the list back from CPackSourceConfig.cmake.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git$" "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")

include(CPack)
