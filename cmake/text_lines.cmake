# vesk_text_lines(<input> <output.cc> <name>): writes a C++ source defining
# `extern const char* const <name>[]`, the lines of a text file as string
# literals (null-terminated array), one literal per line so that none is
# longer than a compiler must accept. Made at configure time; an edit of the
# input configures again. The input holds no quote or backslash.
function(vesk_text_lines input output name)
  file(STRINGS ${input} lines ENCODING UTF-8)
  set(code "// Made by CMake from ${input}.\nextern const char* const ${name}[];\nconst char* const ${name}[] = {\n")
  foreach(line IN LISTS lines)
    string(APPEND code "    \"${line}\",\n")
  endforeach()
  string(APPEND code "    nullptr};\n")
  # Written where it changed only, so that nothing is built again for nothing.
  file(WRITE ${output}.new "${code}")
  configure_file(${output}.new ${output} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
endfunction()
