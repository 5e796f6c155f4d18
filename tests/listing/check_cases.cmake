# The test file check (cmake/check_listed_tests.cmake) on a small tree of its
# own in WORK: it names an unlisted test file and a listed one that is gone,
# and looks into no build tree.
cmake_minimum_required(VERSION 3.25)

set(tree ${WORK}/tree)
file(REMOVE_RECURSE ${WORK})
foreach(file install/tests/listed_test.cpp install/tests/unlisted_test.cpp tests/e2e/test_road.py
        tests/deps/fetch_test.sh build/asan/tests/copied_test.cpp install/tests/support/helper.hpp)
  file(WRITE ${tree}/${file} "")
endforeach()
file(WRITE ${tree}/build/asan/CMakeCache.txt "")

function(check listed expect_result)
  list(JOIN listed "\n" text)
  file(WRITE ${WORK}/listed.txt "${text}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${tree} -DLISTED=${WORK}/listed.txt -P ${CHECK}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(expect_result STREQUAL "passes" AND NOT result EQUAL 0)
    message(FATAL_ERROR "the check failed for a tree whose test files are all listed:\n${output}")
  elseif(expect_result STREQUAL "fails" AND result EQUAL 0)
    message(FATAL_ERROR "the check passed with ${listed}:\n${output}")
  endif()
  foreach(part ${ARGN})
    string(FIND "${output}" "${part}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the check's output lacks \"${part}\":\n${output}")
    endif()
  endforeach()
  foreach(part copied_test.cpp helper.hpp)
    string(FIND "${output}" "${part}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "the check names ${part}, which is no test file of the tree:\n${output}")
    endif()
  endforeach()
endfunction()

set(all ${tree}/install/tests/listed_test.cpp ${tree}/install/tests/unlisted_test.cpp
  ${tree}/tests/e2e/test_road.py ${tree}/tests/deps/fetch_test.sh)
check("${all}" passes "all 4 test files are listed")
list(REMOVE_ITEM all ${tree}/install/tests/unlisted_test.cpp)
check("${all}" fails
  "install/tests/unlisted_test.cpp is a test file that no CMakeLists.txt lists")
check("${all};${tree}/install/tests/renamed_test.cpp" fails
  "install/tests/unlisted_test.cpp is a test file that no CMakeLists.txt lists"
  "install/tests/renamed_test.cpp is listed as a test file but does not exist")
file(REMOVE_RECURSE ${WORK})
