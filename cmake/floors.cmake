# The floors of src/, kept by the build. Our includes name a folder
# ("model/records.h", "linux/audio/pulse_audio.h"), and no target sees src/ as
# a whole: each folder has an include root of its own in the build tree
# (floors/<folder, with _ for />/, holding one link, <folder> ->
# src/<folder>), and a library sees only its own root and
# the roots of the libraries it uses. An include of a folder that the library
# does not use, such as one that runs up a floor, is not found and stops the
# compile.

# vesk_floor_root(<folder> <variable>): sets <variable> to the include root
# of src/<folder> (a path under src/, such as linux/audio), making it on
# first use.
function(vesk_floor_root folder variable)
  string(REPLACE "/" "_" name ${folder})
  set(root ${CMAKE_BINARY_DIR}/floors/${name})
  if(NOT IS_SYMLINK ${root}/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} RESULT failed SYMBOLIC)
    if(failed)
      message(FATAL_ERROR "cannot link ${root}/${folder} to src/${folder}: ${failed}")
    endif()
  endif()
  set(${variable} ${root} PARENT_SCOPE)
endfunction()

# vesk_library(<name> SOURCES <file>... [USES <library>...] [LINKS <library>...]):
# a static library of the current folder's sources, held to our warnings.
# USES names the libraries of the floors below whose headers it includes
# (public: what uses this library may include theirs too); LINKS names
# outside libraries it needs only privately.
function(vesk_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES;LINKS")
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  vesk_floor_root(${folder} root)
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${root})
  target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${name} PUBLIC ${arg_USES} PRIVATE ${arg_LINKS})
endfunction()

# vesk_program(<name> <source>... USES <library>...): a program held to our
# warnings that sees only the libraries it uses (and its own folder).
function(vesk_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES")
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  vesk_floor_root(${folder} root)
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${root})
  target_compile_options(${name} PRIVATE ${VESK_WARNINGS})
  target_link_libraries(${name} PRIVATE ${arg_USES})
endfunction()

# vesk_tests(<file>... [CONCURRENCY <file>...]): the current folder's test
# files (or generated ones, by full path), for the test programs that tests/CMakeLists.txt builds. The files
# after CONCURRENCY test where threads meet: their tests carry the label
# "concurrency", which tools/dev.sh also runs under ThreadSanitizer. Nothing
# without VESK_TESTS.
function(vesk_tests)
  if(NOT VESK_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "CONCURRENCY")
  foreach(kind PLAIN CONCURRENCY)
    if(kind STREQUAL PLAIN)
      set(files ${arg_UNPARSED_ARGUMENTS})
    else()
      set(files ${arg_CONCURRENCY})
    endif()
    foreach(file ${files})
      get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(GLOBAL APPEND PROPERTY VESK_${kind}_TEST_FILES ${file})
    endforeach()
  endforeach()
endfunction()
