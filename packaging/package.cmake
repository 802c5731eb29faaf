# The Debian package of kvr7-update, made by cpack from the build it runs in
# (`cpack` in the build directory, or the target `package`): what
# cmake --install puts under the prefix, placed under /usr (the generator's
# default prefix). Included by the top-level CMakeLists.txt after every
# install rule.
#
# The package's dependencies are worked out from its binaries by
# dpkg-shlibdeps (Debian package dpkg-dev). Its postinst and postrm come from
# packaging/debian/.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(KVR7_PACKAGE_MAINTAINER "KVR7 updater maintainers <kvr7-update@localhost>"
    CACHE STRING "Maintainer field of the Debian package: name <e-mail>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvr7-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KVR7_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Kalvoro R7/R7M devices")
set(CPACK_PACKAGE_DESCRIPTION
  "Brings the firmware of a Kalvoro R7 or R7M device connected by USB up to the\n"
  "release the updater carries, with a window that checks the device and\n"
  "reports every step. Includes the udev rules that give the user at the seat\n"
  "access to the devices of the family.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# The package's programs carry no debug information; a developer's
# cmake --install keeps it.
set(CPACK_STRIP_FILES ON)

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
set(CPACK_SOURCE_IGNORE_FILES "/\\.git$" "/\\.git/" "/build[^/]*/" "/\\.cache/")

include(CPack)
