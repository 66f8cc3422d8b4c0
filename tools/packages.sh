# shellcheck shell=bash
# The one place that knows which packages each part of the build and its
# tests needs (sourced, bash): Debian packages, and Homebrew's on macOS.
#
#   install_packages PART...   installs what the parts need and is missing
#
# Parts: build (the helper), tests (the test libraries and the servers and
# clients the tests start private instances of), fuzz, valgrind, node (the
# client), deb (the Debian package's checks), windows (the MinGW-w64 build
# under Wine), macos (the cross-build check), bench, arm64 (the Linux arm64
# cross-build under qemu-user), windows-arm64 (the Windows ARM64 compile check). Every program a test
# runs comes from a package named here, not from another's dependencies or
# what a machine happens to have (tools/check_test_tools.sh checks the ones
# the tests declare).

# The parts that `tools/dev.sh test` installs on Debian at its start (the
# arm64 section installs its own part, once dpkg knows the architecture).
debian_test_parts="build tests fuzz valgrind node deb windows"

debian_packages() {  # part
  case $1 in
    # binutils: readelf, for what the built helper needs to start.
    build) echo cmake ninja-build make g++ binutils pkg-config gzip libutf8proc-dev nlohmann-json3-dev \
      libpulse-dev libxcb1-dev libxcb-res0-dev libxcb-randr0-dev libxcb-xinerama0-dev libwayland-dev \
      libdbus-1-dev ;;
    tests) echo libgtest-dev libgmock-dev unicode-data python3 \
      pulseaudio pulseaudio-utils xvfb xterm x11-apps x11-utils xdotool openbox \
      pipewire-pulse wireplumber pipewire-bin dbus-daemon dbus-bin kwin-wayland debootstrap \
      wayland-protocols sway weston xwayland x11-xserver-utils bubblewrap ;;
    # libFuzzer and the sanitizers' runtimes (libclang_rt.*.a) are only
    # recommended by clang, and recommends are not installed.
    fuzz) echo clang libclang-rt-dev ;;
    valgrind) echo valgrind ;;
    # Node.js may come from elsewhere (NodeSource's nodejs carries npm and
    # conflicts with Debian's npm): only what has no command yet.
    node)
      local node=(python3)
      command -v node >/dev/null || node+=(nodejs)
      command -v npm >/dev/null || node+=(npm)
      echo "${node[@]}" ;;
    deb) echo dpkg-dev lintian man-db ;;
    windows) echo g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest nlohmann-json3-dev \
      python3 python3-pefile xvfb pulseaudio ;;
    macos) echo clang-16 lld-16 llvm-16 libgtest-dev libgmock-dev ;;
    # The arm64 cross-build, its libraries from the arm64 architecture
    # (tools/arm64_tests.sh adds it to dpkg), and qemu-user to run it.
    arm64) echo crossbuild-essential-arm64 qemu-user file libstdc++6:arm64 libutf8proc-dev:arm64 libpulse-dev:arm64 \
      libxcb1-dev:arm64 libxcb-res0-dev:arm64 libxcb-randr0-dev:arm64 libxcb-xinerama0-dev:arm64 \
      libwayland-dev:arm64 libdbus-1-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 ;;
    # The Windows ARM64 compile check (clang against the MinGW-w64 headers).
    windows-arm64) echo clang-16 llvm-16 g++-mingw-w64-x86-64-posix file libutf8proc-dev \
      nlohmann-json3-dev libgtest-dev libgmock-dev ;;
    bench) echo libbenchmark-dev ;;
    *) echo "packages.sh: no part $1" >&2; return 1 ;;
  esac
}

brew_packages() {  # part
  case $1 in
    build) echo cmake ninja pkg-config utf8proc nlohmann-json ;;
    tests) echo googletest ;;
    node) echo node ;;
    bench) echo google-benchmark ;;
    *) ;;
  esac
}

install_packages() {  # part...
  local part list=() missing=() p
  if [ "$(uname)" = Darwin ]; then
    for part in "$@"; do read -r -a list <<<"$(brew_packages "$part")"; missing+=(${list[@]+"${list[@]}"}); done
    local wanted=(${missing[@]+"${missing[@]}"})
    missing=()
    for p in ${wanted[@]+"${wanted[@]}"}; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] || brew install "${missing[@]}"
    return
  fi
  for part in "$@"; do
    read -r -a list <<<"$(debian_packages "$part")" || return 1
    for p in "${list[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  local as_root=()
  [ "$(id -u)" = 0 ] || as_root=(sudo)
  ${as_root[@]+"${as_root[@]}"} apt-get update -q
  ${as_root[@]+"${as_root[@]}"} env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
    install -y -q --no-install-recommends "${missing[@]}"
}
