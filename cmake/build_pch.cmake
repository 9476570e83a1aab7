# Makes (or checks) one shared precompiled header; see SharedPch.cmake.
# -DCOMPILER, -DFLAGS and -DHEADERS (each separated by "|"), -DDIR, -DSTAMP.
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" headers "${HEADERS}")
set(header "${DIR}/pch.hxx")
set(pch "${DIR}/pch.hxx.pch")
file(MAKE_DIRECTORY "${DIR}")
set(text "")
foreach(h ${headers})
  string(APPEND text "#include <${h}>\n")
endforeach()
file(WRITE "${DIR}/pch.hxx.new" "${text}")
file(COPY_FILE "${DIR}/pch.hxx.new" "${header}" ONLY_IF_DIFFERENT)

# A header kept from an earlier build is used when it still loads (a library
# upgrade makes it stale: clang then refuses it, and it is made again).
set(ok FALSE)
if(EXISTS "${pch}")
  file(WRITE "${DIR}/check.cpp" "int zelto_pch_check;\n")
  execute_process(COMMAND ${COMPILER} ${flags} -fsyntax-only -Xclang -include-pch -Xclang ${pch} "${DIR}/check.cpp"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(ok TRUE)
  endif()
endif()
if(NOT ok)
  string(RANDOM LENGTH 12 tag)
  set(tmp "${pch}.${tag}")
  execute_process(COMMAND ${COMPILER} ${flags} -x c++-header "${header}" -o "${tmp}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${tmp}")
    message(FATAL_ERROR "cannot make the precompiled header ${pch}")
  endif()
  # Another build may have made the same bytes meanwhile: a rename either way.
  file(RENAME "${tmp}" "${pch}")
endif()
file(TOUCH "${STAMP}")
