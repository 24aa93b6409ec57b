cmake_minimum_required(VERSION 3.25)
# Fails when a header under SOURCE_DIR outside core/ declares a process-wide mutable atomic (an
# `inline`, `extern` or `static` std::atomic, or an array of them, at namespace scope); state has one
# owner, which keeps it in its .cpp behind its own functions or in an object it owns (a function
# returning a mutable reference to an atomic counts as a declaration).
#   cmake -DSOURCE_DIR=<src> -P check_header_globals.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is required")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE headers RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h")
set(offences "")
foreach(header IN LISTS headers)
  if(header MATCHES "^core/")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${header}" lines REGEX "^(inline |extern |static )*(const )?std::(atomic<|array<std::atomic<)")
  foreach(line IN LISTS lines)
    list(APPEND offences "${header}: ${line}")
  endforeach()
endforeach()
if(offences)
  list(REMOVE_DUPLICATES offences)
  string(REPLACE ";" "\n  " text "${offences}")
  message(FATAL_ERROR "process-wide mutable atomics declared in headers outside core/:\n  ${text}")
endif()
message(STATUS "no process-wide mutable atomic in a header outside core/")
