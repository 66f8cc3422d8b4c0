#!/usr/bin/env bash
# Developer entry points. Each step installs what is missing first.
#   tools/dev.sh run     build, then run the helper (detector mode)
#   tools/dev.sh test    build, then every test: plain, ASan+UBSan, TSan,
#                        valgrind, the fuzz corpora replayed, and KWin 6 in a
#                        Debian 13 root (tools/kwin_tests.sh; made when missing)
#   tools/dev.sh bench [IDLE_SECONDS]   build the benchmarks and run them
#   tools/dev.sh windows                cross-build the Windows helper and test it
#                        under Wine (also part of `test`)
#   tools/dev.sh macos [ARCH...]        cross-build the macOS helper and tests
#                        (Debian; VESK_MACOS_SDK names the SDK: see README)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

# What the helper needs to build.
debian_packages=(cmake ninja-build g++ pkg-config libutf8proc-dev nlohmann-json3-dev
  libpulse-dev libxcb1-dev libxcb-res0-dev libxcb-randr0-dev libxcb-xinerama0-dev libwayland-dev
  libdbus-1-dev)
# What the tests and benchmarks add: the test libraries, the tools, the
# servers and clients that the tests start private instances of, and the
# package checks (lintian, man).
debian_test_packages=(clang libgtest-dev libgmock-dev libbenchmark-dev unicode-data valgrind
  pulseaudio pulseaudio-utils xvfb xterm x11-apps xdotool openbox
  pipewire-pulse wireplumber pipewire-bin dbus-daemon kwin-wayland debootstrap
  wayland-protocols sway weston xwayland x11-xserver-utils bubblewrap
  dpkg-dev lintian man-db g++-mingw-w64-x86-64-posix wine wine64 googletest python3)
brew_packages=(cmake ninja pkg-config utf8proc nlohmann-json googletest google-benchmark)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

setup() {  # extra Debian packages...
  if [ "$(uname)" = Darwin ]; then
    local missing=()
    for p in "${brew_packages[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] || brew install "${missing[@]}"
    return
  fi
  local missing=()
  for p in "${debian_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# Every setting that matters is passed each time: a build directory keeps
# what an earlier command configured in it (`run` builds without the tests).
configure_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

summary_passed=0
summary_failed=0
failed_sections=()
# The bookkeeping of `test`: a section's passed and failed counts, and, when
# its status is not 0, its label on the closing line and a non-zero exit.
# tools/check_dev_sections.sh checks it, a section of each kind failing.
record_section() {  # label, status, passed, failed
  summary_passed=$((summary_passed + $3))
  summary_failed=$((summary_failed + $4))
  [ "$2" -eq 0 ] || failed_sections+=("$1")
}
# A section that is one command (or shell function), counted as one test.
run_section() {  # label, command...
  local label=$1 rc=0; shift
  echo "== $label"
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then record_section "$label" 0 1 0; else record_section "$label" "$rc" 0 1; fi
}
# A ctest section. It fails when ctest fails, when it finds no test, when its
# summary line is missing, or when a process outlives the run: ctest runs
# under the build's subreaper (vesk_test_reaper), which names and kills any
# process left behind (each test runs under one too, which names the test).
run_ctest() {  # label, dir, extra ctest args...
  local label=$1 dir=$2; shift 2
  echo "== $label"
  local log="$dir/ctest.log" rc=0 reaper=()
  [ ! -x "$dir/vesk_test_reaper" ] || reaper=("$dir/vesk_test_reaper")
  # With pipefail the pipeline's status is ctest's, not tee's.
  ${reaper[@]+"${reaper[@]}"} ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    -j "$jobs" "$@" 2>&1 | tee "$log" || rc=$?
  local line total failed
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    total=1 failed=1  # the section itself counts as one failure
    [ "$rc" -ne 0 ] || rc=1
  else
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    # ctest can fail with every test passed (a test that could not start, or
    # a process left behind).
    [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  fi
  record_section "$label" "$rc" $((total - failed)) "$failed"
}

# The helper's modes under valgrind memcheck; fails on any error or leak.
valgrind_checks() {
  local vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
    --show-possibly-lost=no)
  local status=0
  "${vg[@]}" ./build/vesk-detect --golden >/dev/null || status=1
  "${vg[@]}" ./build/vesk-detect --self-test 2>/dev/null || status=1
  "${vg[@]}" ./build/vesk-detect </dev/null >/dev/null || status=1
  if [ $status = 0 ]; then echo "valgrind: clean"; else echo "valgrind: errors"; fi
  return $status
}

cmd=${1:-run}
case "$cmd" in
  run)
    setup
    configure_build build -DVESK_TESTS=OFF -DVESK_SANITIZE=
    exec ./build/vesk-detect
    ;;
  test)
    setup "${debian_test_packages[@]}"
    configure_build build -DVESK_TESTS=ON -DVESK_SANITIZE=
    run_ctest "tests" build
    configure_build build-asan -DVESK_TESTS=ON -DVESK_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      run_ctest "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan
    if [ "$(uname)" != Darwin ]; then
      configure_build build-tsan -DVESK_TESTS=ON -DVESK_SANITIZE=thread
      TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tools/tsan.supp" run_ctest "concurrency tests under ThreadSanitizer" \
        build-tsan -L concurrency
      run_section "valgrind memcheck" valgrind_checks
      if [ -d fuzz ]; then
        CC=clang CXX=clang++ configure_build build-fuzz -DVESK_FUZZ=ON -DVESK_TESTS=OFF
        run_ctest "fuzz corpora replayed" build-fuzz
      fi
      run_section "host tests" bash tools/host_tests.sh build
      run_section "KWin 6 (Debian 13 root)" bash tools/kwin_tests.sh build
      run_section "Windows build under Wine" bash tools/windows_tests.sh build-windows
    fi
    echo "all: $summary_passed passed, $summary_failed failed"
    if [ ${#failed_sections[@]} -gt 0 ]; then
      printf -v list '%s; ' "${failed_sections[@]}"
      echo "failed section: ${list%; }"
      exit 1
    fi
    ;;
  bench)
    setup "${debian_test_packages[@]}"
    configure_build build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF
    for b in build-bench/*_bench; do "$b"; done
    bash bench/detector_bench.sh build-bench/vesk-detect "${2:-60}"
    [ "$(uname)" = Darwin ] || bash bench/linux_snapshot_bench.sh build-bench/vesk-detect
    [ "$(uname)" = Darwin ] || bash bench/wayland_snapshot_bench.sh build-bench/vesk-detect
    # The soak is long; run it by hand: bench/soak.sh SECONDS build-bench/vesk-detect
    ;;
  windows)
    setup g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest python3 python3-pefile \
      xvfb pulseaudio
    exec bash tools/windows_tests.sh "${2:-build-windows}"
    ;;
  macos)
    setup clang-16 lld-16 llvm-16 libgtest-dev libgmock-dev
    exec bash tools/macos_check.sh "${@:2}"
    ;;
  *)
    echo "usage: tools/dev.sh run|test|bench|windows|macos" >&2
    exit 2
    ;;
esac
