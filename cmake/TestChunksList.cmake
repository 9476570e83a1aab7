# Run by CTest (see TestChunks.cmake): turns a program's --gtest_list_tests
# output into CTest entries of up to <chunk> tests of one suite each, each
# with <per_test_timeout> seconds for every test it runs.
# Disabled tests are left out, as GoogleTest itself leaves them out.

function(zelto_write_chunks output target exe dir chunk per_test_timeout list_file)
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(text "")
  set(suite "")
  set(names "")
  set(count 0)
  # One entry: the tests gathered so far, by their full names.
  macro(flush)
    if(count GREATER 0)
      list(GET names 0 first)
      list(JOIN names ":" filter)
      # Each test keeps the time a test of its own had (the Makefile's
      # --timeout).
      math(EXPR limit "${count} * ${per_test_timeout}")
      string(APPEND text "add_test([==[${first}+${count}]==] [==[${exe}]==] [==[--gtest_filter=${filter}]==])\n"
                         "set_tests_properties([==[${first}+${count}]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==] "
                         "LABELS [==[${target}]==] TIMEOUT ${limit})\n")
    endif()
    set(names "")
    set(count 0)
  endmacro()
  foreach(line IN LISTS lines)
    # A value or type parameter's note follows the name after "  # ".
    string(REGEX REPLACE "  +#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      flush()
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  +([^ ]+)$")
      set(test "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
        continue()
      endif()
      list(APPEND names "${suite}.${test}")
      math(EXPR count "${count} + 1")
      if(count EQUAL chunk)
        flush()
      endif()
    endif()
  endforeach()
  flush()
  file(WRITE "${list_file}" "${text}")
endfunction()
