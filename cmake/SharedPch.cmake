# Precompiled headers that every clone of the repository shares.
#
# A precompiled header records the absolute paths it was made from, so one
# made inside a clone never matches another clone's, and with it every
# compile that uses it would miss the compiler cache. These headers hold
# system and library headers only, and are made at a fixed place outside the
# clone (keyed by compiler and flags): their bytes are the same for every
# clone, and so are the cache keys of the compiles that use them.
#
# The header's templates are instantiated while it is made, and the code of
# its inline functions is generated once, into an object of its own (pch.o)
# that every program using the header links: each compile then skips that
# code instead of generating it again (about a fifth of a test file's time).
#
# zelto_shared_pch(<name> OPTIONS <flag>... HEADERS <header>...) declares one;
# zelto_use_pch(<target> <name>) makes a target's compiles use it and links
# its object, keeping only the functions called.
# OPTIONS are the flags the targets add to the configuration's own (they must
# agree with the targets' compiles: optimisation, sanitizers, definitions the
# headers look at). Only clang is served; other compilers go without.

if(DEFINED ENV{ZELTO_PCH_DIR})
  set(ZELTO_PCH_DIR "$ENV{ZELTO_PCH_DIR}" CACHE PATH "Where shared precompiled headers are kept")
else()
  set(ZELTO_PCH_DIR "$ENV{HOME}/.cache/zelto-pch" CACHE PATH "Where shared precompiled headers are kept")
endif()

function(zelto_shared_pch name)
  cmake_parse_arguments(ARG "" "" "OPTIONS;HEADERS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR ZELTO_PCH_DIR STREQUAL "/.cache/zelto-pch")
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" cfg)
  separate_arguments(base UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${cfg}}")
  get_directory_property(dir_options COMPILE_OPTIONS)
  set(flags ${base} ${dir_options} -std=c++${CMAKE_CXX_STANDARD} ${ARG_OPTIONS})
  set(pch_flags -fpch-instantiate-templates -fpch-codegen)
  set(text "")
  foreach(h ${ARG_HEADERS})
    string(APPEND text "#include <${h}>\n")
  endforeach()
  string(SHA256 key "${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${flags}|${pch_flags}|${text}")
  string(SUBSTRING "${key}" 0 20 key)
  set(dir "${ZELTO_PCH_DIR}/${name}-${key}")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.pch.stamp")
  string(REPLACE ";" "|" flag_text "${flags}")
  string(REPLACE ";" "|" pch_flag_text "${pch_flags}")
  string(REPLACE ";" "|" header_text "${ARG_HEADERS}")
  set(script "-DCOMPILER=${CMAKE_CXX_COMPILER}" "-DFLAGS=${flag_text}" "-DPCH_FLAGS=${pch_flag_text}" "-DDIR=${dir}"
             "-DHEADERS=${header_text}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DWHAT=header ${script} "-DSTAMP=${stamp}" -P ${PROJECT_SOURCE_DIR}/cmake/build_pch.cmake
    COMMENT "Precompiled header ${name}"
    VERBATIM)
  add_custom_target(${name}-pch DEPENDS ${stamp})
  # The object only the links wait for: it is made beside the first compiles.
  set(object_stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.pch-object.stamp")
  add_custom_command(OUTPUT ${object_stamp}
    BYPRODUCTS ${dir}/pch.o
    COMMAND ${CMAKE_COMMAND} -DWHAT=object ${script} "-DSTAMP=${object_stamp}" -P ${PROJECT_SOURCE_DIR}/cmake/build_pch.cmake
    DEPENDS ${stamp}
    COMMENT "Precompiled header ${name}: its object"
    VERBATIM)
  add_custom_target(${name}-pch-object ALL DEPENDS ${object_stamp})
  set_property(TARGET ${name}-pch PROPERTY ZELTO_PCH_FILE "${dir}/pch.hxx.pch")
  set_property(TARGET ${name}-pch PROPERTY ZELTO_PCH_OBJECT "${dir}/pch.o")
endfunction()

function(zelto_use_pch target name)
  if(NOT TARGET ${name}-pch)
    return()
  endif()
  get_property(file TARGET ${name}-pch PROPERTY ZELTO_PCH_FILE)
  get_property(object TARGET ${name}-pch PROPERTY ZELTO_PCH_OBJECT)
  add_dependencies(${target} ${name}-pch)
  target_compile_options(${target} PRIVATE "SHELL:-Xclang -include-pch -Xclang ${file}")
  # The header's generated code; a library passes it on to what links it.
  # The programs drop the object's functions they never call, and with them
  # those functions' calls into what no library here defines.
  target_link_libraries(${target} PRIVATE ${object})
  target_link_options(${target} PUBLIC "LINKER:--gc-sections")
endfunction()
