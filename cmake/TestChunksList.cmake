# Run by CTest (see TestChunks.cmake): turns a program's --gtest_list_tests
# output into CTest entries of up to <chunk> tests each, each with
# <per_test_timeout> seconds for every test it runs: a suite's tests in
# entries of their own, or, for suites smaller than that, several suites
# in one entry.
# Disabled tests are left out, as GoogleTest itself leaves them out.

function(zelto_write_chunks output target exe dir chunk per_test_timeout list_file)
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(text "")
  set(names "")
  set(count 0)
  # One entry: the tests gathered so far, by their full names.
  macro(flush)
    if(count GREATER 0)
      list(GET names 0 first)
      list(JOIN names ":" filter)
      # Labelled with the program and every suite it runs: `ctest -L Suite`
      # finds a small suite that shares an entry named after another's test.
      set(labels "${target}")
      foreach(name IN LISTS names)
        string(FIND "${name}" "." dot)
        string(SUBSTRING "${name}" 0 ${dot} suite_of)
        list(APPEND labels "${suite_of}")
      endforeach()
      list(REMOVE_DUPLICATES labels)
      list(JOIN labels ";" label_text)
      # Each test keeps the time a test of its own had (the Makefile's
      # --timeout).
      math(EXPR limit "${count} * ${per_test_timeout}")
      string(APPEND text "add_test([==[${first}+${count}]==] [==[${exe}]==] [==[--gtest_filter=${filter}]==])\n"
                         "set_tests_properties([==[${first}+${count}]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==] "
                         "LABELS [==[${label_text}]==] TIMEOUT ${limit})\n")
    endif()
    set(names "")
    set(count 0)
  endmacro()
  # The suites first, each with its tests, in the program's order.
  set(suites 0)
  foreach(line IN LISTS lines)
    # A value or type parameter's note follows the name after "  # ".
    string(REGEX REPLACE "  +#.*$" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      math(EXPR suites "${suites} + 1")
      set(tests_${suites} "")
    elseif(line MATCHES "^  +([^ ]+)$")
      set(test "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
        continue()
      endif()
      list(APPEND tests_${suites} "${suite}.${test}")
    endif()
  endforeach()
  # A suite's tests go together, <chunk> at a time; a suite that would not
  # fit beside the tests gathered so far starts an entry of its own, so
  # that small suites share one process and a large one is cut as before.
  if(suites GREATER 0)
    foreach(k RANGE 1 ${suites})
      list(LENGTH tests_${k} size)
      math(EXPR together "${count} + ${size}")
      if(together GREATER chunk)
        flush()
      endif()
      foreach(test IN LISTS tests_${k})
        list(APPEND names "${test}")
        math(EXPR count "${count} + 1")
        if(count EQUAL chunk)
          flush()
        endif()
      endforeach()
    endforeach()
  endif()
  flush()
  file(WRITE "${list_file}" "${text}")
endfunction()
