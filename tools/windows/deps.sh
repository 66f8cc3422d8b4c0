#!/usr/bin/env bash
# Builds the Windows helper's libraries with MinGW-w64 into a prefix:
# utf8proc from Debian's source package, GoogleTest from Debian's googletest
# sources (/usr/src/googletest), and nlohmann/json's headers and CMake files
# copied as they are. Each is built once; a finished prefix is kept.
#
#   tools/windows/deps.sh PREFIX
#   (VESK_WINDOWS_TOOLCHAIN names another toolchain file, e.g.
#   tools/windows/toolchain-arm64.cmake with llvm-mingw)
#
# Needs: g++-mingw-w64-x86-64-posix, cmake, dpkg-dev (apt-get source),
# googletest, nlohmann-json3-dev, and a deb-src entry for the release (added
# here when apt knows no source for utf8proc).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
prefix=$(mkdir -p "$1" && cd "$1" && pwd)
work="$prefix/src"
toolchain=${VESK_WINDOWS_TOOLCHAIN:-$root/tools/windows/toolchain.cmake}
mkdir -p "$work"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
locked_apt() { if command -v flock >/dev/null; then as_root flock /tmp/apt.lock "$@"; else as_root "$@"; fi; }

cmake_install() {  # source dir, build dir, cmake args...
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DVESK_WINDOWS_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$build" -j "${VESK_JOBS:-2}" >/dev/null
  cmake --install "$build" >/dev/null
}

if [ ! -f "$prefix/lib/libutf8proc.a" ]; then
  if ! apt-get source --print-uris utf8proc >/dev/null 2>&1; then
    # Debian's own source archive for this release, beside the binary one.
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    # Signed by the key the binary entries name (apt refuses two for one archive).
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main" |
      as_root tee /etc/apt/sources.list.d/vesk-deb-src.list >/dev/null
    locked_apt apt-get update -q >/dev/null
  fi
  rm -rf "$work/utf8proc" && mkdir -p "$work/utf8proc"
  (cd "$work/utf8proc" && apt-get source -q utf8proc >/dev/null 2>&1)
  src=$(find "$work/utf8proc" -mindepth 1 -maxdepth 1 -type d -name 'utf8proc-*' | head -n 1)
  [ -n "$src" ] || { echo "deps.sh: apt-get source utf8proc gave no source tree" >&2; exit 1; }
  cmake_install "$src" "$work/utf8proc-build" -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_INSTALL=ON
  # A pkg-config file for the helper's build, whatever the version installs.
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/libutf8proc.pc" <<PC
prefix=$prefix
Name: libutf8proc
Description: UTF-8 processing library (static, MinGW-w64)
Version: $(basename "$src" | sed 's/^utf8proc-//')
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
Libs: -L\${prefix}/lib -lutf8proc
PC
fi

if [ ! -f "$prefix/lib/libgtest.a" ]; then
  cmake_install /usr/src/googletest "$work/googletest-build" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF
fi

if [ ! -d "$prefix/include/nlohmann" ]; then
  cp -r /usr/include/nlohmann "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
fi
echo "$prefix"
