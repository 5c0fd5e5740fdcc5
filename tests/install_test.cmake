# Installs the build into an empty prefix, as cmake --install does for users,
# and runs the installed program on an example.
# cmake -DBUILD_DIR= -DPREFIX= -DBINDIR= -DMANDIR= -DSOURCE_DIR= -DPROGRAMS= -DMAN_PAGES= -P install_test.cmake

file(REMOVE_RECURSE "${PREFIX}")
set(ENV{DESTDIR} "")  # a DESTDIR from outside would send the files elsewhere
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

set(wanted "")
foreach(program IN LISTS PROGRAMS)
  list(APPEND wanted "${BINDIR}/${program}")
endforeach()
foreach(page IN LISTS MAN_PAGES)
  get_filename_component(name "${page}" NAME)
  list(APPEND wanted "${MANDIR}/man1/${name}")
endforeach()
foreach(installed IN LISTS wanted)
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "cmake --install did not install ${installed}")
  endif()
endforeach()

set(example "${SOURCE_DIR}/examples/server.conf.in")
execute_process(COMMAND "${PREFIX}/${BINDIR}/defsub" "${example}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ "${example}.out" expected)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "installed defsub on ${example}: status ${status}\n${err}\n${out}")
endif()
