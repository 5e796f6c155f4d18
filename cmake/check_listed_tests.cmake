# Fails for every test file under SOURCE that is not in LISTED (the files the
# CMakeLists.txt name through quenwold_test_files), and for every listed file
# that is gone. Test files: *_test.cpp, *_test.sh and test_*.py. Build trees
# inside SOURCE (any folder holding a CMakeCache.txt) are not looked into.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${LISTED}" listed)

file(GLOB tops LIST_DIRECTORIES true "${SOURCE}/*")
set(found "")
foreach(top ${tops})
  get_filename_component(name "${top}" NAME)
  if(NOT IS_DIRECTORY "${top}" OR name MATCHES "^\\." OR EXISTS "${top}/CMakeCache.txt")
    continue()
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false
    "${top}/*_test.cpp" "${top}/*_test.sh" "${top}/test_*.py")
  foreach(file ${files})
    # Skip build trees one level further down (build/asan, build/mingw...).
    set(inside_build FALSE)
    get_filename_component(dir "${file}" DIRECTORY)
    while(NOT dir STREQUAL top AND NOT dir STREQUAL "")
      if(EXISTS "${dir}/CMakeCache.txt")
        set(inside_build TRUE)
        break()
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    if(NOT inside_build)
      list(APPEND found "${file}")
    endif()
  endforeach()
endforeach()

set(problems "")
foreach(file ${found})
  if(NOT file IN_LIST listed)
    file(RELATIVE_PATH relative "${SOURCE}" "${file}")
    string(APPEND problems "${relative} is a test file that no CMakeLists.txt lists: "
      "name it in quenwold_test_files() where its tests are built\n")
  endif()
endforeach()
foreach(file ${listed})
  if(NOT EXISTS "${file}")
    file(RELATIVE_PATH relative "${SOURCE}" "${file}")
    string(APPEND problems "${relative} is listed as a test file but does not exist\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
list(LENGTH found count)
message(STATUS "all ${count} test files are listed")
