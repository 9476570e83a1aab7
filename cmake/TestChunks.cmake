# CTest entries of a GoogleTest program, a few tests each.
#
# A sanitized test program takes about half a second of CPU to start and
# end (the sanitizer runtime, the leak check at exit), so one process per
# test spent more than the tests themselves in many programs. Up to
# ZELTO_TEST_CHUNK tests now share a process: those of one suite, or of
# several small suites listed one after another (nearly half the suites hold
# one or two tests); a suite is cut only where it holds more than that. An
# entry stays short enough for CTest to spread the entries over the cores,
# has the time limit its tests had each (ZELTO_TEST_SECONDS apiece), its
# name (the first test it runs) and its labels (the program and every suite
# it runs) say where to look, and a failure names the test inside it.
#
# zelto_test_chunks(<target> [FILTER <GoogleTest filter>]) registers them
# when CTest starts (as gtest_discover_tests' PRE_TEST does): the program
# lists its tests (those the filter passes), and the list is made again only
# when the program, the list's maker or this registration is newer.

set(ZELTO_TEST_CHUNK 6 CACHE STRING "Tests of one suite run in one CTest entry")
set(ZELTO_TEST_SECONDS 900 CACHE STRING "Time limit of one test inside a CTest entry (the Makefile's --timeout)")

function(zelto_test_chunks target)
  cmake_parse_arguments(ARG "" "FILTER" "" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(filter_arg "")
  if(ARG_FILTER)
    set(filter_arg "\"--gtest_filter=${ARG_FILTER}\"")
  endif()
  file(GENERATE OUTPUT "${base}_chunks_include.cmake" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
set(list \"${base}_chunks.cmake\")
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS \"\${list}\" OR \"\${exe}\" IS_NEWER_THAN \"\${list}\"
   OR \"${PROJECT_SOURCE_DIR}/cmake/TestChunksList.cmake\" IS_NEWER_THAN \"\${list}\"
   OR \"${base}_chunks_include.cmake\" IS_NEWER_THAN \"\${list}\")
  execute_process(COMMAND \"\${exe}\" --gtest_list_tests ${filter_arg} WORKING_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\"
    TIMEOUT 60 OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR \"${target} --gtest_list_tests failed: \${rc}\")
  endif()
  include(\"${PROJECT_SOURCE_DIR}/cmake/TestChunksList.cmake\")
  zelto_write_chunks(\"\${out}\" \"${target}\" \"\${exe}\" \"${CMAKE_CURRENT_BINARY_DIR}\" ${ZELTO_TEST_CHUNK} ${ZELTO_TEST_SECONDS} \"\${list}\")
endif()
include(\"\${list}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_chunks_include.cmake")
endfunction()
