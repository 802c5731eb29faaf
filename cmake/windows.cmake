# The Windows build (cross-built with MinGW-w64, see mingw-w64-x86_64.cmake).
#
# Qt, libusb and libudev do not exist for it: no Qt program, no Linux backend
# and no benchmark (Google Benchmark is not packaged for MinGW). The Windows
# backend is platform/win. Header-only and source-only dependencies come from
# the host's Debian packages: nlohmann-json's and CLI11's headers, GoogleTest's sources
# (package googletest), built here with the same compiler.
#
# Programs of the build run under Wine (wine64): the firmware image generator
# during the build, the tests under CTest.

foreach(_kv_option KV_BUILD_APP KV_BUILD_LINUX_BACKEND KV_BUILD_BENCH)
  if(${_kv_option})
    message(STATUS "Windows build: ${_kv_option} is switched off")
    set(${_kv_option} OFF CACHE BOOL "" FORCE)
  endif()
endforeach()

add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                        _WIN32_WINNT=0x0601)

# nlohmann-json: only its own folder is put on the include path; the host's
# /usr/include as a whole would shadow the MinGW C library's headers.
find_path(KV_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KV_NLOHMANN_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
set(_kv_json_dir ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_kv_json_dir})
file(CREATE_LINK ${KV_NLOHMANN_JSON_INCLUDE}/nlohmann ${_kv_json_dir}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_kv_json_dir})

# CLI11 (header-only, the command line of kvr7-update.exe) the same way:
# its folder of the host's Debian package (libcli11-dev), linked beside
# nlohmann's.
find_path(KV_CLI11_INCLUDE CLI/CLI.hpp
  PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KV_CLI11_INCLUDE)
  message(FATAL_ERROR "CLI/CLI.hpp not found: install libcli11-dev")
endif()
file(CREATE_LINK ${KV_CLI11_INCLUDE}/CLI ${_kv_json_dir}/CLI SYMBOLIC)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_kv_json_dir})

# Wine runs what the build makes: the CROSSCOMPILING_EMULATOR of every
# executable target, used by custom commands and by add_test.
find_program(KV_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(KV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH
    "The Wine prefix the build's programs run in")
if(KV_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_SOURCE_DIR}/cmake/wine-run ${KV_WINE64} ${KV_WINE_PREFIX})
else()
  message(FATAL_ERROR "wine64 not found (install wine64): the build runs its "
                      "firmware image generator under Wine")
endif()
