# Each man page renders without a single groff warning, and mandoc's lint
# (which also knows the conventions of man pages, such as the order of the
# sections) finds nothing in it. Each tool is used where it is installed.
# cmake -DMAN_PAGES= -P man_page_test.cmake

find_program(GROFF groff)
find_program(MANDOC mandoc)
if(NOT GROFF AND NOT MANDOC)
  message("skipped: neither groff nor mandoc is installed")
  return()
endif()
foreach(page IN LISTS MAN_PAGES)
  if(GROFF)
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${page}" ERROR_VARIABLE warnings RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "groff on ${page}: status ${status}\n${warnings}")
    endif()
  endif()
  if(MANDOC)
    execute_process(COMMAND "${MANDOC}" -T lint -W all "${page}" OUTPUT_VARIABLE messages ERROR_VARIABLE messages
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT messages STREQUAL "")
      message(FATAL_ERROR "mandoc -T lint on ${page}: status ${status}\n${messages}")
    endif()
  endif()
endforeach()
if(NOT GROFF)
  message("skipped: groff is not installed (mandoc's lint passed)")
elseif(NOT MANDOC)
  message("skipped: mandoc is not installed (groff passed)")
endif()
