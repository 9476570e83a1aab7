# Unity builds: a target's sources compiled a few files at a time, each batch
# as one translation unit, so that the headers and templates they share are
# parsed and instantiated once per batch instead of once per file (measured:
# two and a half to three times less compile time for the core and the tests).
#
# The batch files lie in the build folder and include the sources by paths
# relative to themselves: a fresh clone elsewhere (as CI makes) writes the same
# bytes, so its compiles still hit what the developer's builds left in ccache.
#
# Files with compile definitions of their own and generated files are compiled
# alone. A batch holds files of one folder only, so every file must keep its
# file-local names (anonymous namespaces, statics) distinct from those of the
# other files in its folder: within a batch they share one namespace.
#
# zelto_unity(<target> [BATCH <files per batch>])
option(ZELTO_UNITY "Compile each target's sources in batches (unity build)" ON)

function(zelto_unity target)
  if(NOT ZELTO_UNITY)
    return()
  endif()
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 8)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(alone "")
  set(grouped "")
  foreach(source ${sources})
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    get_source_file_property(defs "${source}" COMPILE_DEFINITIONS)
    get_source_file_property(generated "${source}" GENERATED)
    if(source MATCHES "\\.cpp$" AND NOT defs AND NOT generated)
      list(APPEND grouped "${source}")
    else()
      list(APPEND alone "${source}")
    endif()
  endforeach()
  list(LENGTH grouped count)
  if(count LESS 2)
    return()
  endif()
  list(SORT grouped)
  # Batches never mix folders: a module's files share a batch with each other
  # only, so file-local names need to differ within a module folder alone.
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}")
  set(batches "")
  set(text "")
  set(in_batch 0)
  set(index 0)
  set(folder "")
  foreach(source ${grouped})
    get_filename_component(source_folder "${source}" DIRECTORY)
    if(in_batch GREATER 0 AND (in_batch EQUAL ARG_BATCH OR NOT source_folder STREQUAL folder))
      file(CONFIGURE OUTPUT "${dir}/batch_${index}.cpp" CONTENT "${text}")
      list(APPEND batches "${dir}/batch_${index}.cpp")
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
    set(folder "${source_folder}")
    file(RELATIVE_PATH relative "${dir}" "${source}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
  endforeach()
  if(in_batch GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/batch_${index}.cpp" CONTENT "${text}")
    list(APPEND batches "${dir}/batch_${index}.cpp")
  endif()
  set_target_properties(${target} PROPERTIES SOURCES "${alone};${batches}")
endfunction()
