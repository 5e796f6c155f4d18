# Configures the project in a scratch folder with one set of launcher
# settings and checks the outcome. Run by CTest:
#   cmake -DSOURCE=<repo> -DBINARY=<scratch> -DGENERATOR=<gen> -DC=<cc> -DCXX=<c++>
#         -DSETTINGS=<-D...;-D...> -DOUTCOME=fails|warns|passes [-DEXPECT=<text>] -P configure_test.cmake
# EXPECT is looked for in CMake's output with runs of white space made one
# space, as CMake wraps its messages.
cmake_minimum_required(VERSION 3.25)

# One -D argument each: their separators arrive escaped, and an escaped one
# would keep them all in the first setting's value.
string(REPLACE "\\;" ";" settings "${SETTINGS}")
file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
    -DCMAKE_C_COMPILER=${C} -DCMAKE_CXX_COMPILER=${CXX} -DQUENWOLD_BUILD_TESTS=OFF ${settings}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${BINARY}")
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")

string(REGEX MATCHALL "CMake Error" errors "${output}")
string(REGEX MATCHALL "CMake Warning" warnings "${output}")
list(LENGTH errors error_count)
list(LENGTH warnings warning_count)
if(OUTCOME STREQUAL "fails")
  set(want_result FALSE)
  set(want_errors 1)
  set(want_warnings 0)
elseif(OUTCOME STREQUAL "warns")
  set(want_result TRUE)
  set(want_errors 0)
  set(want_warnings 1)
else()
  set(want_result TRUE)
  set(want_errors 0)
  set(want_warnings 0)
endif()

set(problems "")
if(result EQUAL 0)
  set(passed TRUE)
else()
  set(passed FALSE)
endif()
if(NOT passed STREQUAL want_result)
  string(APPEND problems "configure ended with ${result}; ")
endif()
if(NOT error_count EQUAL want_errors OR NOT warning_count EQUAL want_warnings)
  string(APPEND problems "${error_count} errors and ${warning_count} warnings, wanted ${want_errors} and ${want_warnings}; ")
endif()
if(DEFINED EXPECT)
  string(FIND "${flat}" "${EXPECT}" at)
  if(at EQUAL -1)
    string(APPEND problems "no \"${EXPECT}\" in the output; ")
  endif()
endif()
if(problems)
  message(FATAL_ERROR "${problems}the output was:\n${output}")
endif()
