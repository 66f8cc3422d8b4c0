# For tools/windows_arm64_check.sh (through tools/windows/toolchain-arm64.cmake):
# there is nothing to link ARM64 programs with on Debian, so a program's
# link step only marks it made (an empty file), and the objects of the
# programs that wait for another program (the tests wait for the helper)
# still compile.
set(CMAKE_C_LINK_EXECUTABLE "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
set(CMAKE_CXX_LINK_EXECUTABLE "\"${CMAKE_COMMAND}\" -E touch <TARGET>")
