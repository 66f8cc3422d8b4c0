# Cross-compiles the Linux build for arm64 (aarch64) on an x86-64 Debian with
# its cross toolchain (crossbuild-essential-arm64) and the arm64 development
# packages installed beside the host's (dpkg --add-architecture arm64).
#
# Programs built here run under qemu-user: CMake's test discovery and CTest
# start them through CMAKE_CROSSCOMPILING_EMULATOR. They load the arm64
# libraries from the multiarch folders (/lib/ld-linux-aarch64.so.1 and
# /usr/lib/aarch64-linux-gnu, from the arm64 packages), not from the cross
# toolchain's root: with `-L /usr/aarch64-linux-gnu` the program would pair
# that root's loader with the arm64 libc6 the development packages bring, and
# a program so started hangs at its first thread.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triple aarch64-linux-gnu)

find_program(CMAKE_C_COMPILER ${triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${triple}-g++ REQUIRED)
find_program(VESK_QEMU qemu-aarch64 qemu-aarch64-static)
if(VESK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU})
endif()

# Headers and libraries of the target only; programs (wayland-scanner,
# pkg-config) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config answers from the arm64 packages' .pc files (and the
# architecture-independent ones), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${triple}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
