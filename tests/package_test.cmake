# Builds the Debian package with cpack, as the README tells, and checks its
# control fields, its files, and that the packaged program runs.
# cmake -DCPACK= -DBUILD_DIR= -DOUT_DIR= -DSOURCE_DIR= -P package_test.cmake

find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message("skipped: dpkg-deb is not installed")
  return()
endif()

file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${OUT_DIR}" --config "${BUILD_DIR}/CPackConfig.cmake"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB deb "${OUT_DIR}/defsub_*.deb")
list(LENGTH deb debs)
if(NOT debs EQUAL 1)
  message(FATAL_ERROR "cpack made ${debs} packages named defsub_*.deb: ${deb}")
endif()

# Each field with a pattern its value must match.
set(wanted_Package "^defsub$")
set(wanted_Section "^utils$")
set(wanted_Depends "(^|, )libc6( |,|$)")
foreach(field IN ITEMS Package Section Depends)
  execute_process(COMMAND "${DPKG_DEB}" --field "${deb}" ${field} OUTPUT_VARIABLE got
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT got MATCHES "${wanted_${field}}")
    message(FATAL_ERROR "${field} is \"${got}\", which does not match ${wanted_${field}}")
  endif()
endforeach()
execute_process(COMMAND "${DPKG_DEB}" --field "${deb}" Description Maintainer OUTPUT_VARIABLE got)
if(NOT got MATCHES "Description: [^\n]+\n [^\n]+" OR NOT got MATCHES "Maintainer: [^\n]+<[^\n]+@")
  message(FATAL_ERROR "no long description or no maintainer address:\n${got}")
endif()

set(root "${OUT_DIR}/root")
execute_process(COMMAND "${DPKG_DEB}" -x "${deb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS "${root}/usr/share/man/man1/defsub.1.gz")
  message(FATAL_ERROR "the package has no /usr/share/man/man1/defsub.1.gz")
endif()
set(example "${SOURCE_DIR}/examples/listener.c.in")
execute_process(COMMAND "${root}/usr/bin/defsub" "${example}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ "${example}.out" expected)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "packaged defsub on ${example}: status ${status}\n${err}\n${out}")
endif()
