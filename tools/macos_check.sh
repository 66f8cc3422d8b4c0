#!/usr/bin/env bash
# Cross-builds the macOS helper on Linux and fails on any compile error,
# unresolved symbol, or anything that would keep the helper from starting on
# the oldest macOS it is built for (each architecture a step, reported as
# tools/lib/report.sh does; a missing prerequisite stops it at once):
#   VESK_MACOS_SDK=/path/to/sdk tools/macos_check.sh [arm64|x86_64]...
#
# For each architecture (both by default) CMake is configured for Darwin with
# tools/macos/toolchain.cmake, so the sources are exactly those the
# project's CMakeLists.txt gives the macOS build, compiled with its warning
# flags and -Werror: every object of every target (the core, the macOS layer,
# main.cc and the tests; the tests are compiled, not linked). Then the helper
# is linked with ld64.lld: frameworks and libobjc against the SDK's own .tbd
# files; libSystem, libc++ and Homebrew's utf8proc, which the SDK does not
# carry, against stubs listing exactly the symbols of theirs that the helper
# references (see tools/macos/stubs.sh). Then the minimum macOS of every
# archive member and of the helper is checked against the deployment target,
# and no symbol the helper binds strongly may be newer than it (see
# tools/macos/availability.sh).
#
# VESK_MACOS_SDK is a macOS SDK as laid out by hexops/xcode-frameworks
# (Frameworks/, include/ with c++/v1, lib/). Build trees go to
# VESK_MACOS_BUILD (default: build-macos in the checkout). Needs clang,
# lld and llvm (VESK_LLVM_SUFFIX, default -16: Debian's clang-16, lld-16,
# llvm-16), cmake, ninja, and the utf8proc, nlohmann/json and GoogleTest
# headers (Debian: libutf8proc-dev nlohmann-json3-dev libgtest-dev
# libgmock-dev).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
here=$root/tools/macos

die() { echo "macos_check: $*" >&2; exit 1; }

sdk=${VESK_MACOS_SDK:-}
[ -n "$sdk" ] || die "set VESK_MACOS_SDK to a macOS SDK (Frameworks/, include/, lib/)"
for d in Frameworks include/c++/v1 lib; do
  [ -d "$sdk/$d" ] || die "VESK_MACOS_SDK=$sdk has no $d/"
done
sdk=$(cd "$sdk" && pwd)
export VESK_LLVM_SUFFIX=${VESK_LLVM_SUFFIX--16}
for tool in clang clang++ ld64.lld llvm-nm llvm-ar llvm-ranlib llvm-otool llvm-lipo llvm-cxxfilt; do
  command -v "$tool$VESK_LLVM_SUFFIX" >/dev/null || die "$tool$VESK_LLVM_SUFFIX not found"
done
for tool in cmake ninja pkg-config; do command -v $tool >/dev/null || die "$tool not found"; done
headers=${VESK_DEPS_INCLUDE:-/usr/include}
for h in utf8proc.h nlohmann/json.hpp gtest/gtest.h gmock/gmock.h; do
  [ -f "$headers/$h" ] || die "$headers/$h not found (VESK_DEPS_INCLUDE names their folder)"
done

out=${VESK_MACOS_BUILD:-$root/build-macos}
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 x86_64)
jobs=${VESK_JOBS:-$(nproc 2>/dev/null || echo 2)}

# shellcheck source=macos/sysroot.sh
. "$here/sysroot.sh"
# shellcheck source=macos/stubs.sh
. "$here/stubs.sh"
# shellcheck source=macos/availability.sh
. "$here/availability.sh"
# shellcheck source=lib/report.sh
. "$root/tools/lib/report.sh"

check_arch() {  # arch
  local arch=$1 work=$out/$1
  local sysroot=$work/sysroot build=$work/build
  echo "== $arch: sysroot"
  make_sysroot "$sdk" "$sysroot" "$arch" "$headers" || return 1

  echo "== $arch: configure for Darwin"
  # The toolchain's flags are read at the first configure only.
  [ ! "$here/toolchain.cmake" -nt "$build/CMakeCache.txt" ] || rm -rf "$build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" \
    -DVESK_WERROR=ON -DVESK_TESTS=ON -DVESK_MACOS_ARCH="$arch" -DVESK_MACOS_SYSROOT="$sysroot" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; echo "macos_check: $arch: configure failed" >&2; return 1; }
  grep -q 'CMAKE_SYSTEM_NAME "Darwin"' "$build/CMakeFiles/"*/CMakeSystem.cmake ||
    { echo "macos_check: $arch: not configured for Darwin" >&2; return 1; }

  # Every object of every target, as CMake lists them. The helper's own go
  # first and the helper is linked, since the tests' objects wait for it.
  local objects helper
  mapfile -t objects < <(ninja -C "$build" -t targets all | sed -n 's/^\(.*\.o\): [A-Z]*_COMPILER__.*/\1/p')
  [ ${#objects[@]} -gt 0 ] || { echo "macos_check: $arch: CMake listed no object to compile" >&2; return 1; }
  mapfile -t helper < <(link_inputs "$build" vesk-detect) || return 1
  echo "== $arch: compile the helper's sources (${#objects[@]} sources in all)"
  ninja -C "$build" -j "$jobs" -k 0 "${helper[@]}" || { echo "macos_check: $arch: compile failed" >&2; return 1; }
  echo "== $arch: link the helper"
  link_with_stubs "$build" "$sysroot" "$arch" vesk-detect || { echo "macos_check: $arch: link failed" >&2; return 1; }
  local minos archives
  minos=$(sed -n 's/^CMAKE_OSX_DEPLOYMENT_TARGET:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ -n "$minos" ] || { echo "macos_check: $arch: no CMAKE_OSX_DEPLOYMENT_TARGET in the cache" >&2; return 1; }
  echo "== $arch: the helper starts on macOS $minos"
  mapfile -t archives < <(printf '%s\n' "${helper[@]}" | grep -E '\.(a|o)$')
  minimum_os "$build" vesk-detect "$minos" "${archives[@]}" || { echo "macos_check: $arch: minimum macOS" >&2; return 1; }
  strong_imports_available "$build" "$sysroot" "$arch" vesk-detect "$minos" ||
    { echo "macos_check: $arch: symbols newer than macOS $minos" >&2; return 1; }
  echo "== $arch: compile the rest (the tests)"
  ninja -C "$build" -j "$jobs" -k 0 "${objects[@]}" || { echo "macos_check: $arch: compile failed" >&2; return 1; }
  echo "== $arch: ok (${#objects[@]} sources compiled, helper linked, nothing unresolved)"
}

# One architecture, in a process of its own so that any failing command
# ends it (a step's command runs where the shell's -e does not hold).
if [ "${archs[0]}" = --one ]; then
  check_arch "${archs[1]}"
  exit
fi
for arch in "${archs[@]}"; do
  case $arch in arm64|x86_64) ;; *) die "unknown architecture $arch" ;; esac
done
for arch in "${archs[@]}"; do report_step "$arch" bash "$0" --one "$arch"; done
report_end macos_check
