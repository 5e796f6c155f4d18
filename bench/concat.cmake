# Writes the PEM files FIRST and SECOND one after the other into OUTPUT.
cmake_minimum_required(VERSION 3.25)
file(WRITE "${OUTPUT}.tmp" "")
foreach(input IN ITEMS "${FIRST}" "${SECOND}")
  file(READ "${input}" text)
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")  # a PEM block must start on a line of its own
  endif()
  file(APPEND "${OUTPUT}.tmp" "${text}")
endforeach()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
