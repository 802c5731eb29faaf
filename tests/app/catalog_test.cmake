# Fails when a text of the sources has no English translation in po/en.po,
# or po/en.po keeps one for a text the sources no longer have: the template
# is made afresh from the sources (scripts/update-catalog) and compared with
# the catalog in both directions. msgfmt --check (the build's) checks the
# placeholders of every translation against its original.
#
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<dir> -P catalog_test.cmake
file(MAKE_DIRECTORY ${WORK_DIR})
set(pot ${WORK_DIR}/kvr7-update.pot)
execute_process(COMMAND ${SOURCE_DIR}/scripts/update-catalog ${pot}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scripts/update-catalog failed:\n${errors}")
endif()
# Every text of the sources translated (neither missing, empty nor fuzzy).
execute_process(COMMAND msgcmp ${SOURCE_DIR}/po/en.po ${pot}
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "po/en.po lacks translations (run scripts/update-catalog and "
                      "translate the new texts):\n${errors}")
endif()
# No translation of a text the sources no longer have.
execute_process(COMMAND msgcmp --use-untranslated ${pot} ${SOURCE_DIR}/po/en.po
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "po/en.po has texts the sources no longer have (run "
                      "scripts/update-catalog):\n${errors}")
endif()
execute_process(COMMAND msgattrib --only-obsolete ${SOURCE_DIR}/po/en.po
  OUTPUT_VARIABLE obsolete)
if(NOT obsolete STREQUAL "")
  message(FATAL_ERROR "po/en.po keeps obsolete entries:\n${obsolete}")
endif()
execute_process(COMMAND msgfmt --check --check-accelerators=& -o /dev/null ${SOURCE_DIR}/po/en.po
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msgfmt --check refuses po/en.po:\n${errors}")
endif()
