# Run by cpack after the staging install, before the package is made
# (CPACK_PRE_BUILD_SCRIPTS): the ELF files lose the .comment and .note
# sections, which carry nothing a user needs (the build ID is in
# .note.gnu.build-id, which stays).
file(GLOB_RECURSE _kv_files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_kv_file IN LISTS _kv_files)
  if(IS_SYMLINK "${_kv_file}")
    continue()
  endif()
  file(READ "${_kv_file}" _kv_magic LIMIT 4 HEX)
  if(_kv_magic STREQUAL "7f454c46")
    execute_process(
      COMMAND "${CPACK_KVR7_STRIP}" --remove-section=.comment --remove-section=.note
              "${_kv_file}"
      RESULT_VARIABLE _kv_status ERROR_VARIABLE _kv_errors)
    if(NOT _kv_status EQUAL 0)
      message(FATAL_ERROR "stripping ${_kv_file} failed: ${_kv_errors}")
    endif()
  endif()
endforeach()
