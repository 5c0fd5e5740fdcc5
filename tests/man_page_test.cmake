# The man page renders without a single groff warning.
# cmake -DMAN_PAGE= -P man_page_test.cmake

find_program(GROFF groff)
if(NOT GROFF)
  message("skipped: groff is not installed")
  return()
endif()
execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${MAN_PAGE}"
                ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff on ${MAN_PAGE}: status ${status}\n${warnings}")
endif()
