# Makes (or checks) one shared precompiled header, or the object holding its
# generated code; see SharedPch.cmake.
# -DWHAT=header|object, -DCOMPILER, -DFLAGS, -DPCH_FLAGS and -DHEADERS (each
# separated by "|"), -DDIR, -DSTAMP.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" flags "${FLAGS}")
string(REPLACE "|" ";" pch_flags "${PCH_FLAGS}")
string(REPLACE "|" ";" headers "${HEADERS}")
set(header "${DIR}/pch.hxx")
set(pch "${DIR}/pch.hxx.pch")
set(object "${DIR}/pch.o")
file(MAKE_DIRECTORY "${DIR}")
# Another build may make the same bytes meanwhile: each writes files of its
# own and renames them into place.
string(RANDOM LENGTH 12 tag)

if(WHAT STREQUAL "object")
  # Made again whenever the header was (an object older than its header is
  # another header's).
  if(NOT EXISTS "${object}" OR "${pch}" IS_NEWER_THAN "${object}")
    set(tmp "${object}.${tag}")
    # Each function in a section of its own: the object holds every inline
    # function of the headers, some calling what no library here exports
    # (GoogleTest's char8_t printers, libstdc++'s own internals), and a
    # program keeps only those it calls (see SharedPch.cmake). The flags
    # that only name include folders have nothing to do here.
    execute_process(COMMAND ${COMPILER} ${flags} -ffunction-sections -fdata-sections -Wno-unused-command-line-argument
                            -c "${pch}" -o "${tmp}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(REMOVE "${tmp}")
      message(FATAL_ERROR "cannot make the precompiled header's object ${object}")
    endif()
    file(RENAME "${tmp}" "${object}")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

set(text "")
foreach(h ${headers})
  string(APPEND text "#include <${h}>\n")
endforeach()
file(WRITE "${DIR}/pch.hxx.new.${tag}" "${text}")
file(COPY_FILE "${DIR}/pch.hxx.new.${tag}" "${header}" ONLY_IF_DIFFERENT)
file(REMOVE "${DIR}/pch.hxx.new.${tag}")

# A header kept from an earlier build is used when it still loads (a library
# upgrade makes it stale: clang then refuses it, and it is made again).
set(ok FALSE)
if(EXISTS "${pch}")
  file(WRITE "${DIR}/check.${tag}.cpp" "int zelto_pch_check;\n")
  execute_process(COMMAND ${COMPILER} ${flags} -fsyntax-only -Xclang -include-pch -Xclang ${pch} "${DIR}/check.${tag}.cpp"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  file(REMOVE "${DIR}/check.${tag}.cpp")
  if(rc EQUAL 0)
    set(ok TRUE)
  endif()
endif()
if(NOT ok)
  # (the name ends in .pch: clang tells a file's kind by it)
  set(tmp "${DIR}/pch.${tag}.pch")
  execute_process(COMMAND ${COMPILER} ${flags} ${pch_flags} -x c++-header "${header}" -o "${tmp}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${tmp}")
    message(FATAL_ERROR "cannot make the precompiled header ${pch}")
  endif()
  file(RENAME "${tmp}" "${pch}")
endif()
file(TOUCH "${STAMP}")
