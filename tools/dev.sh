#!/usr/bin/env bash
# Developer entry points. Each installs what it needs first (tools/packages.sh).
#   tools/dev.sh run     build the helper (in build-run/) and run it (detector mode)
#   tools/dev.sh test    build, then every test: plain, ASan+UBSan, TSan,
#                        valgrind, the fuzz corpora replayed, a packager's
#                        build with Make, the host's side (Node client, Debian
#                        and npm packages), the Windows build under Wine, the
#                        arm64 build under qemu-user, every Windows source
#                        compiled for ARM64, the workflows linted, one
#                        version in every file, the check that the
#                        tests' programs come from packages that
#                        tools/packages.sh names, and the check of this
#                        script's own bookkeeping
#   tools/dev.sh bench [IDLE_SECONDS]   build the benchmarks and run them
#   tools/dev.sh windows                cross-build the Windows helper and test it
#                        under Wine (also part of `test`)
#   tools/dev.sh macos [ARCH...]        cross-build the macOS helper and tests
#                        (Debian; VESK_MACOS_SDK names the SDK: see README)
#
# `test` reports each section as tools/lib/report.sh does and ends with one
# line, "all: P passed, F failed, S skipped", then each skip with its reason
# and the failed sections; it exits non-zero when any section fails. A test
# that skips must say why it cannot apply on this system; a skip without a
# reason fails, and a missing tool fails the test that needs it
# (VESK_REQUIRE_TOOLS).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. tools/packages.sh
. tools/lib/build.sh
. tools/lib/report.sh

# A ctest section: the tree built with the given settings, then its tests,
# each under the build's subreaper (vesk_test_reaper), which also wraps the
# whole run and fails it when a process outlives it.
ctest_section() {  # label, dir, cmake settings..., --, ctest args...
  local label=$1 dir=$2 settings=() rc=0 reaper=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  echo "== $label"
  if ! configure_build "$dir" ${settings[@]+"${settings[@]}"}; then
    report_counts "$label" 1 0 1
    return
  fi
  rm -f "$dir/junit.xml"
  [ ! -x "$dir/vesk_test_reaper" ] || reaper=("$dir/vesk_test_reaper")
  ${reaper[@]+"${reaper[@]}"} ctest --test-dir "$dir" --output-on-failure --no-tests=error \
    --output-junit junit.xml -j "$jobs" "$@" || rc=$?
  report_tests "$label" "$rc" junit "$dir/junit.xml"
}

# The helper's modes under valgrind memcheck; fails on any error or leak.
valgrind_checks() {
  local vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite
    --show-possibly-lost=no)
  local status=0
  "${vg[@]}" ./build/vesk-detect --golden >/dev/null || status=1
  "${vg[@]}" ./build/vesk-detect --self-test 2>/dev/null || status=1
  "${vg[@]}" ./build/vesk-detect </dev/null >/dev/null || status=1
  return $status
}

cmd=${1:-run}
case "$cmd" in
  run)
    install_packages build
    # A tree of its own: build/ stays the tests' tree, whatever ran last.
    configure_build build-run -DVESK_TESTS=OFF -DVESK_SANITIZE=
    exec ./build-run/vesk-detect
    ;;
  test)
    parts=(build tests)
    [ "$(uname)" = Darwin ] || read -r -a parts <<<"$debian_test_parts"
    install_packages "${parts[@]}"
    export VESK_REQUIRE_TOOLS=1
    ctest_section "tests" build -DVESK_TESTS=ON -DVESK_SANITIZE=
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest_section "tests under AddressSanitizer and UndefinedBehaviorSanitizer" build-asan \
      -DVESK_TESTS=ON -DVESK_SANITIZE=address,undefined
    if [ "$(uname)" != Darwin ]; then
      # Only what the concurrency tests run (the program, the helper, the
      # test client and the reaper it depends on).
      TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tools/tsan.supp" \
        VESK_BUILD_TARGETS="vesk_concurrency_tests vesk-detect" \
        ctest_section "concurrency tests under ThreadSanitizer" build-tsan \
        -DVESK_TESTS=ON -DVESK_SANITIZE=thread -- -L concurrency
      report_step "valgrind memcheck" valgrind_checks
      CC=clang CXX=clang++ ctest_section "fuzz corpora replayed" build-fuzz -DVESK_FUZZ=ON -DVESK_TESTS=OFF
      report_step "packager's build with Make" packager_build
      report_script "Node client" bash tools/node_tests.sh build
      report_script "Debian package" bash tools/deb_tests.sh build
      report_script "npm packages" bash tools/npm_tests.sh build
      report_script "Windows build under Wine" bash tools/windows_tests.sh build-windows build/vesk-detect
      report_script "Linux arm64 build under qemu-user" bash tools/arm64_tests.sh build-arm64 build
      report_script "Windows ARM64 compile check" bash tools/windows_arm64_check.sh build-windows-arm64
      report_script "workflows actionlint-clean" bash tools/check_workflows.sh build
      report_script "one version everywhere" bash tools/check_version.sh
      report_step "KWin 6 (Debian 13 root)" bash tools/kwin_tests.sh build
      report_step "every program the tests require, from a named package" bash tools/check_test_tools.sh
      report_step "the bookkeeping of this script" bash tools/check_dev_sections.sh build/vesk_test_reaper
    fi
    report_end all
    ;;
  bench)
    install_packages build tests bench
    configure_build build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF
    for b in build-bench/*_bench; do "$b"; done
    bash bench/detector_bench.sh build-bench/vesk-detect "${2:-60}"
    [ "$(uname)" = Darwin ] || bash bench/linux_snapshot_bench.sh build-bench/vesk-detect
    [ "$(uname)" = Darwin ] || bash bench/pipewire_idle_bench.sh build-bench/vesk-detect
    [ "$(uname)" = Darwin ] || bash bench/wayland_snapshot_bench.sh build-bench/vesk-detect
    # The soak is long; run it by hand: bench/soak.sh SECONDS build-bench/vesk-detect
    ;;
  windows)
    exec bash tools/windows_tests.sh "${2:-build-windows}" ${3:+"$3"}
    ;;
  macos)
    install_packages build macos
    exec bash tools/macos_check.sh "${@:2}"
    ;;
  *)
    echo "usage: tools/dev.sh run|test|bench|windows|macos" >&2
    exit 2
    ;;
esac
