# shellcheck shell=bash
# Configuring and building trees (sourced, bash), for tools/dev.sh.
jobs=${VESK_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)}

# Every setting that matters is passed each time: a build directory keeps
# what an earlier command configured in it. Ninja unless the settings name
# a generator (-G ...). VESK_BUILD_TARGETS, when set, names the only targets
# built (and what they depend on).
configure_build() {  # dir, cmake settings...
  local dir=$1 generator=(-G Ninja) targets=()
  shift
  case " $* " in *" -G "*) generator=() ;; esac
  [ -z "${VESK_BUILD_TARGETS:-}" ] || read -r -a targets <<<"--target $VESK_BUILD_TARGETS"
  cmake -S . -B "$dir" ${generator[@]+"${generator[@]}"} -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVESK_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs" ${targets[@]+"${targets[@]}"}
}

# A packager's build: a fresh tree, CMake's default generator where Make is
# (Unix Makefiles), Release, no warnings as errors, the helper and what it
# installs; installed into a temporary root, where it runs. The configure is
# the plain one, with GoogleTest out of CMake's sight: it must build the
# helper, and no test, on a machine set up for `tools/dev.sh run` alone.
packager_build() {
  local dir=build-make dest status=0
  rm -rf "$dir"
  cmake -S . -B "$dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null &&
    cmake --build "$dir" -j "$jobs" || return 1
  if [ -e "$dir/vesk_tests" ]; then echo "a plain configure built the tests"; return 1; fi
  dest=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install-XXXXXX")
  DESTDIR=$dest cmake --install "$dir" --prefix /usr >/dev/null || status=1
  for f in bin/vesk-detect share/man/man1/vesk-detect.1.gz share/doc/vesk-detect/THIRD_PARTY_NOTICES; do
    [ -s "$dest/usr/$f" ] || { echo "not installed: /usr/$f"; status=1; }
  done
  [ $status -ne 0 ] || [ "$("$dest/usr/bin/vesk-detect" --version)" = "$(bash tools/version.sh)" ] || status=1
  # What the loader must find before the helper runs is what the README
  # lists: the C library and libwayland-client (the rest is linked in, or
  # opened at first use).
  local needed
  needed=$(LC_ALL=C readelf -d "$dest/usr/bin/vesk-detect" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
    grep -vxE 'libc\.so\.6|libwayland-client\.so\.0|ld-linux[-a-z0-9_.]*\.so\.[0-9]+') &&
    { echo "the helper needs more to start than the README says:" $needed; status=1; }
  rm -rf "$dest"
  return $status
}
