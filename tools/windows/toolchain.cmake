# Cross-compiles the Windows build (x86-64) on Linux with Debian's MinGW-w64
# (the POSIX-threads flavour, for std::thread), linked statically so that
# vesk-detect.exe is one self-contained file.
#
#   VESK_WINDOWS_PREFIX  where tools/windows/deps.sh put utf8proc, GoogleTest
#                        and nlohmann/json for this target (optional)
#
# Taken from the cache or, failing that, from the environment, so that
# CMake's own compiler checks see the same value.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)

if(NOT DEFINED VESK_WINDOWS_PREFIX AND DEFINED ENV{VESK_WINDOWS_PREFIX})
  set(VESK_WINDOWS_PREFIX "$ENV{VESK_WINDOWS_PREFIX}")
endif()
set(VESK_WINDOWS_PREFIX "${VESK_WINDOWS_PREFIX}" CACHE PATH "The MinGW-w64 libraries' prefix")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_WINDOWS_PREFIX)

find_program(CMAKE_C_COMPILER ${triple}-gcc-posix ${triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${triple}-g++-posix ${triple}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER ${triple}-windres windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${VESK_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target's libraries only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${VESK_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# One file: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
