# The README's Quick start on a machine without GoogleTest: the project
# configures and builds with the compiler and CMake alone, the program runs,
# the configuration says once that the tests are left out and how to get
# them, and the test run fails with the name of the package to install.
# GoogleTest is hidden from CMake rather than removed.
# cmake -DSOURCE_DIR= -DOUT_DIR= -DGENERATOR= -DCXX= -P no_gtest_test.cmake

file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${OUT_DIR}" -G "${GENERATOR}"
                        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "configuring without GoogleTest failed: status ${status}\n${out}${err}")
endif()
string(REGEX MATCHALL "libgtest-dev" mentions "${out}${err}")
list(LENGTH mentions mentions)
if(NOT mentions EQUAL 1 OR NOT err MATCHES "GoogleTest is not installed")
  message(FATAL_ERROR "configuring without GoogleTest should say once that its tests are left out "
                      "and name libgtest-dev:\n${out}${err}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" --build "${OUT_DIR}" --parallel 4
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status)
  message(FATAL_ERROR "building without GoogleTest failed: status ${status}\n${out}${err}")
endif()
set(example "${SOURCE_DIR}/examples/server.conf.in")
execute_process(COMMAND "${OUT_DIR}/defsub" "${example}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ "${example}.out" expected)
if(NOT status EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL expected)
  message(FATAL_ERROR "defsub built without GoogleTest on ${example}: status ${status}\n${err}\n${out}")
endif()

# The one test that stands for the missing ones (running them all here would
# build and test the package again).
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${OUT_DIR}" --output-on-failure -R "^GoogleTest\\."
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT out MATCHES "sudo apt-get install libgtest-dev")
  message(FATAL_ERROR "the test run without GoogleTest should fail and name libgtest-dev: status ${status}\n"
                      "${out}${err}")
endif()
