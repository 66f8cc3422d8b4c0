# Cross-compiles the Windows build for ARM64 (aarch64-w64-mingw32) with clang.
#
# With llvm-mingw (its bin/ on PATH, or VESK_LLVM_MINGW naming its folder) the
# build is whole: llvm-mingw carries the ARM64 C runtime, libc++ and the
# Windows import libraries, and the helper is linked statically, one file as
# the x86-64 build is. The Windows workflow builds the ARM64 .exe this way.
#
# Without it (VESK_WINDOWS_ARM64_HEADERS, set by tools/windows_arm64_check.sh)
# the sources are compiled for ARM64 by the system's clang against Debian's
# MinGW-w64 headers and the x86-64 MinGW libstdc++ headers, which are written
# for every architecture MinGW-w64 supports. Debian has no ARM64 C runtime or
# import libraries, so nothing can be linked: CMake's checks build static
# libraries instead of programs, and a program's link step only marks it made
# (compile-only.cmake).
#
#   VESK_WINDOWS_PREFIX  where tools/windows/deps.sh put utf8proc, GoogleTest
#                        and nlohmann/json for this target (optional)
#
# Taken from the cache or, failing that, from the environment, so that
# CMake's own compiler checks see the same values.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(triple aarch64-w64-mingw32)

foreach(var VESK_WINDOWS_PREFIX VESK_LLVM_MINGW VESK_WINDOWS_ARM64_HEADERS VESK_LLVM_SUFFIX)
  if(NOT DEFINED ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
set(VESK_WINDOWS_PREFIX "${VESK_WINDOWS_PREFIX}" CACHE PATH "The ARM64 libraries' prefix")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WINDOWS_PREFIX VESK_LLVM_MINGW
  VESK_WINDOWS_ARM64_HEADERS VESK_LLVM_SUFFIX)

if(NOT VESK_WINDOWS_ARM64_HEADERS)
  set(hints)
  if(VESK_LLVM_MINGW)
    set(hints HINTS ${VESK_LLVM_MINGW}/bin NO_DEFAULT_PATH)
  endif()
  find_program(CMAKE_C_COMPILER ${triple}-clang ${hints} REQUIRED)
  find_program(CMAKE_CXX_COMPILER ${triple}-clang++ ${hints} REQUIRED)
  find_program(CMAKE_RC_COMPILER ${triple}-windres ${hints} REQUIRED)
  get_filename_component(llvm_mingw_bin ${CMAKE_CXX_COMPILER} DIRECTORY)
  set(CMAKE_FIND_ROOT_PATH ${llvm_mingw_bin}/../${triple} ${VESK_WINDOWS_PREFIX})
  # One file: the C and C++ runtimes and winpthreads linked in.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
else()
  # Debian: compile only (see above).
  set(suffix "${VESK_LLVM_SUFFIX}")
  find_program(CMAKE_C_COMPILER clang${suffix} REQUIRED)
  find_program(CMAKE_CXX_COMPILER clang++${suffix} REQUIRED)
  find_program(CMAKE_RC_COMPILER llvm-windres${suffix} REQUIRED)
  find_program(CMAKE_AR llvm-ar${suffix} REQUIRED)
  find_program(CMAKE_RANLIB llvm-ranlib${suffix} REQUIRED)
  set(CMAKE_C_COMPILER_TARGET ${triple})
  set(CMAKE_CXX_COMPILER_TARGET ${triple})
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/compile-only.cmake)
  set(mingw /usr/x86_64-w64-mingw32)
  file(GLOB libstdcxx LIST_DIRECTORIES true /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++)
  if(NOT libstdcxx)
    message(FATAL_ERROR "no MinGW-w64 libstdc++ headers (g++-mingw-w64-x86-64-posix)")
  endif()
  list(GET libstdcxx 0 libstdcxx)
  # The system's headers only: none of the host's /usr/include.
  set(flags "-nostdinc++ -isystem ${libstdcxx} -isystem ${libstdcxx}/x86_64-w64-mingw32")
  set(flags "${flags} --sysroot=${mingw} -isystem ${mingw}/include")
  set(CMAKE_C_FLAGS_INIT "--sysroot=${mingw} -isystem ${mingw}/include")
  set(CMAKE_CXX_FLAGS_INIT "${flags}")
  set(CMAKE_RC_FLAGS_INIT "--target=${triple} -I${mingw}/include")
  set(CMAKE_FIND_ROOT_PATH ${VESK_WINDOWS_PREFIX})
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target's libraries only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${VESK_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
