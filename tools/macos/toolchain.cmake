# Cross-compiles the macOS build on Linux with LLVM's clang and ld64.lld,
# against a macOS SDK arranged as a sysroot by tools/macos_check.sh.
#
#   VESK_MACOS_ARCH     arm64 or x86_64
#   VESK_MACOS_SYSROOT  the sysroot: usr/include (with c++/v1),
#                       System/Library/Frameworks, usr/lib (.tbd stubs)
#   VESK_LLVM_SUFFIX    suffix of the LLVM tools, e.g. -16 (may be empty)
#
# Each is taken from the cache or, failing that, from the environment, so
# that CMake's own compiler checks see the same values.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 23.2)

foreach(var VESK_MACOS_ARCH VESK_MACOS_SYSROOT VESK_LLVM_SUFFIX)
  if(NOT DEFINED ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
endforeach()
if(NOT VESK_MACOS_ARCH MATCHES "^(arm64|x86_64)$")
  message(FATAL_ERROR "VESK_MACOS_ARCH must be arm64 or x86_64, not '${VESK_MACOS_ARCH}'")
endif()
if(NOT IS_DIRECTORY "${VESK_MACOS_SYSROOT}/usr/include/c++/v1")
  message(FATAL_ERROR "VESK_MACOS_SYSROOT '${VESK_MACOS_SYSROOT}' has no usr/include/c++/v1")
endif()
set(VESK_MACOS_ARCH "${VESK_MACOS_ARCH}" CACHE STRING "Target architecture")
set(VESK_MACOS_SYSROOT "${VESK_MACOS_SYSROOT}" CACHE PATH "The SDK arranged as a sysroot")
set(VESK_LLVM_SUFFIX "${VESK_LLVM_SUFFIX}" CACHE STRING "Suffix of the LLVM tools")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_MACOS_ARCH VESK_MACOS_SYSROOT VESK_LLVM_SUFFIX)

set(CMAKE_SYSTEM_PROCESSOR ${VESK_MACOS_ARCH})
# The project's deployment target (CMakeLists.txt sets it before project(),
# or MACOSX_DEPLOYMENT_TARGET gives it).
if(NOT DEFINED CMAKE_OSX_DEPLOYMENT_TARGET AND DEFINED ENV{MACOSX_DEPLOYMENT_TARGET})
  set(CMAKE_OSX_DEPLOYMENT_TARGET "$ENV{MACOSX_DEPLOYMENT_TARGET}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CMAKE_OSX_DEPLOYMENT_TARGET)
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET MATCHES "^([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET must be major.minor, not '${CMAKE_OSX_DEPLOYMENT_TARGET}'")
endif()
math(EXPR min_required "${CMAKE_MATCH_1} * 10000 + ${CMAKE_MATCH_2} * 100")
set(triple ${VESK_MACOS_ARCH}-apple-macos${CMAKE_OSX_DEPLOYMENT_TARGET})
# Full paths: with the policies of CMake 3.22 a bare name for the
# Objective-C++ compiler is not looked up on PATH.
find_program(VESK_CLANG clang${VESK_LLVM_SUFFIX} REQUIRED)
find_program(VESK_CLANGXX clang++${VESK_LLVM_SUFFIX} REQUIRED)
set(CMAKE_C_COMPILER ${VESK_CLANG})
set(CMAKE_CXX_COMPILER ${VESK_CLANGXX})
set(CMAKE_OBJCXX_COMPILER ${VESK_CLANGXX})
foreach(lang C CXX OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${triple})
endforeach()
set(CMAKE_AR llvm-ar${VESK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib${VESK_LLVM_SUFFIX} CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool${VESK_LLVM_SUFFIX} CACHE FILEPATH "")

set(CMAKE_OSX_SYSROOT ${VESK_MACOS_SYSROOT})

# Apple's clang predefines this; without it the SDK's availability macros
# read 0 and os/object.h turns the Objective-C dispatch types off.
set(flags "-D__ENVIRONMENT_OS_VERSION_MIN_REQUIRED__=${min_required}")
# The SDK's libc++, never one installed beside the compiler.
set(cxx_flags "-stdlib++-isystem ${VESK_MACOS_SYSROOT}/usr/include/c++/v1")
set(CMAKE_C_FLAGS_INIT "${flags}")
set(CMAKE_CXX_FLAGS_INIT "${flags} ${cxx_flags}")
set(CMAKE_OBJCXX_FLAGS_INIT "${flags} ${cxx_flags}")

find_program(VESK_LD64 ld64.lld${VESK_LLVM_SUFFIX} REQUIRED)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld --ld-path=${VESK_LD64}")
endforeach()

# Nothing here can run on the host: compiler checks build archives.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Libraries and packages come from the sysroot and its Homebrew prefix only,
# never from the host.
if(VESK_MACOS_ARCH STREQUAL arm64)
  set(VESK_HOMEBREW_PREFIX /opt/homebrew)
else()
  set(VESK_HOMEBREW_PREFIX /usr/local)
endif()
list(APPEND CMAKE_PREFIX_PATH ${VESK_HOMEBREW_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} ${VESK_MACOS_SYSROOT}${VESK_HOMEBREW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VESK_MACOS_SYSROOT})
unset(ENV{PKG_CONFIG_PATH})
set(CMAKE_FIND_ROOT_PATH ${VESK_MACOS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
