#!/usr/bin/env bash
# Compiles every source of the Windows build for ARM64 (aarch64-w64-mingw32)
# on Debian and fails on any compile error, as tools/macos_check.sh does for
# macOS: CMake configured for Windows on ARM64 with
# tools/windows/toolchain-arm64.cmake, so the sources are exactly those the
# project's CMakeLists.txt gives the Windows build, compiled with its warning
# flags and -Werror by the system's clang against Debian's MinGW-w64 headers:
# every object of every target (the core, the Windows layer, main.cc, the
# version resource, the tests and the programs they start).
#
# How far it goes: compiled, not linked. Debian has no MinGW-w64 C runtime,
# C++ library or import libraries for ARM64, so no ARM64 .exe is made here;
# the Windows workflow links and runs it (llvm-mingw, on a windows-11-arm
# runner). Reported as tools/lib/report.sh does.
#   tools/windows_arm64_check.sh [BUILD_DIR]   (default: build-windows-arm64)
#
# Needs clang, lld and llvm (VESK_LLVM_SUFFIX, default -16), the MinGW-w64
# headers and libstdc++ headers (g++-mingw-w64-x86-64-posix), cmake, ninja,
# and the utf8proc, nlohmann/json and GoogleTest headers (Debian:
# libutf8proc-dev nlohmann-json3-dev libgtest-dev libgmock-dev).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/lib/report.sh"
. "$root/tools/packages.sh"
install_packages windows-arm64 || exit 1
out=$(mkdir -p "$root/${1:-build-windows-arm64}" && cd "$root/${1:-build-windows-arm64}" && pwd) || exit 1
export VESK_LLVM_SUFFIX=${VESK_LLVM_SUFFIX--16}
jobs=${VESK_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The libraries' headers, alone in a prefix of their own (the host's
# /usr/include holds glibc's too), with the files CMake looks for: a
# pkg-config file for utf8proc, nlohmann/json's CMake files, and stand-ins
# for GoogleTest's archives, which are never linked here.
prefix() {
  local p=$out/deps h
  rm -rf "$p" && mkdir -p "$p/include" "$p/lib/pkgconfig" "$p/share/cmake"
  for h in utf8proc.h nlohmann gtest gmock; do
    [ -e "/usr/include/$h" ] || { echo "no /usr/include/$h"; return 1; }
    ln -s "/usr/include/$h" "$p/include/$h"
  done
  cp -r /usr/share/cmake/nlohmann_json "$p/share/cmake/"
  printf '%s\n' "prefix=$p" 'Name: libutf8proc' 'Description: utf8proc headers' 'Version: 2' \
    'Cflags: -I${prefix}/include -DUTF8PROC_STATIC' 'Libs: -L${prefix}/lib -lutf8proc' \
    >"$p/lib/pkgconfig/libutf8proc.pc"
  for l in gtest gtest_main gmock gmock_main utf8proc; do : >"$p/lib/lib$l.a"; done
}

configure() {
  local p=$out/deps
  cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/toolchain-arm64.cmake" \
    -DVESK_WINDOWS_ARM64_HEADERS=ON -DVESK_WINDOWS_PREFIX="$p" -DVESK_WERROR=ON -DVESK_TESTS=ON \
    -DGTEST_INCLUDE_DIR="$p/include" -DGTEST_LIBRARY="$p/lib/libgtest.a" \
    -DGTEST_MAIN_LIBRARY="$p/lib/libgtest_main.a" -DGMOCK_INCLUDE_DIR="$p/include" \
    -DGMOCK_LIBRARY="$p/lib/libgmock.a" -DGMOCK_MAIN_LIBRARY="$p/lib/libgmock_main.a" \
    >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; return 1; }
  grep -q 'CMAKE_SYSTEM_NAME "Windows"' "$out/build/CMakeFiles/"*/CMakeSystem.cmake &&
    grep -q 'CMAKE_SYSTEM_PROCESSOR "ARM64"' "$out/build/CMakeFiles/"*/CMakeSystem.cmake ||
    { echo "not configured for Windows on ARM64"; return 1; }
}

# Every object of every target, as CMake lists them; each must be an ARM64
# COFF object.
compiled() {
  local objects o bad=0
  mapfile -t objects < <(ninja -C "$out/build" -t targets all |
    sed -n 's/^\(.*\.\(obj\|res\)\): [A-Z]*_COMPILER__.*/\1/p')
  [ ${#objects[@]} -gt 0 ] || { echo "CMake listed no object to compile"; return 1; }
  echo "${#objects[@]} sources"
  ninja -C "$out/build" -j "$jobs" -k 0 "${objects[@]}" || return 1
  for o in "${objects[@]}"; do
    file -b "$out/build/$o" | grep -q '^Aarch64 COFF' || { echo "not an ARM64 object: $o"; bad=1; }
  done
  grep -q 'vesk-detect.rc.res' <<<"${objects[*]}" || { echo "the version resource was not compiled"; bad=1; }
  return $bad
}

for tool in clang++ llvm-windres llvm-ar; do
  command -v "$tool$VESK_LLVM_SUFFIX" >/dev/null || { echo "windows_arm64_check: $tool$VESK_LLVM_SUFFIX not found" >&2; exit 1; }
done
report_step "headers of the libraries" prefix
report_step "configured for Windows on ARM64" configure
[ ${#report_failed_steps[@]} -gt 0 ] || report_step "every source compiled for aarch64-w64-mingw32" compiled
report_end "Windows ARM64 compile check"
