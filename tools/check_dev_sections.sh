#!/usr/bin/env bash
# Checks the bookkeeping of `tools/dev.sh test`: in a scratch tree where the
# package set-up and the builds do nothing, each kind of section is made to
# fail in turn (a ctest section of each build, valgrind, the fuzz replay, the
# host tests, the Windows build, the KWin 6 tests, and a test that leaves a process behind);
# each run must exit non-zero and name that section on its closing line, and
# a run where nothing fails must exit 0. Takes a few seconds; run it by hand after
# changing dev.sh:
#   tools/check_dev_sections.sh [REAPER]   (REAPER: a built vesk_test_reaper,
#                                           default build/vesk_test_reaper)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reaper=${1:-$root/build/vesk_test_reaper}

# One run with `fail` failing; prints the run's last lines, returns its status.
run() {  # fail
  local fail=$1 t rc d
  t=$(mktemp -d "${TMPDIR:-/tmp}/vesk-dev-sections-XXXXXX")
  mkdir -p "$t/tools" "$t/fuzz"
  awk '/^cmd=\$\{1:-run\}/ { print "setup() { :; }\nconfigure_build() { :; }" } { print }' \
    "$root/tools/dev.sh" >"$t/tools/dev.sh"
  printf '#!/bin/sh\nexit %s\n' "$([ "$fail" = host ] && echo 1 || echo 0)" >"$t/tools/host_tests.sh"
  printf '#!/bin/sh\nexit %s\n' "$([ "$fail" = windows ] && echo 1 || echo 0)" >"$t/tools/windows_tests.sh"
  printf '#!/bin/sh\nexit %s\n' "$([ "$fail" = kwin ] && echo 1 || echo 0)" >"$t/tools/kwin_tests.sh"
  for d in build build-asan build-tsan build-fuzz; do
    mkdir -p "$t/$d"
    {
      echo 'add_test(ok /bin/true)'
      echo 'set_tests_properties(ok PROPERTIES LABELS concurrency)'
      case "$fail:$d" in
        tests:build | asan:build-asan | tsan:build-tsan | fuzz:build-fuzz)
          echo 'add_test(broken /bin/false)'
          echo 'set_tests_properties(broken PROPERTIES LABELS concurrency)' ;;
        leak:build) echo 'add_test(leaks sh -c "setsid sleep 300 </dev/null >/dev/null 2>&1 &")' ;;
      esac
    } >"$t/$d/CTestTestfile.cmake"
  done
  [ ! -x "$reaper" ] || cp "$reaper" "$t/build/"
  if [ "$fail" = valgrind ]; then cp /bin/false "$t/build/vesk-detect"; else cp /bin/true "$t/build/vesk-detect"; fi
  bash "$t/tools/dev.sh" test >"$t/log" 2>&1
  rc=$?
  grep -E '^(all:|failed section:|left behind)' "$t/log"
  rm -rf "$t"
  return $rc
}

status=0
check() {  # fail, expected section ("" when none)
  local out rc=0
  out=$(run "$1") || rc=$?
  if [ -z "$2" ] && [ $rc -eq 0 ] && ! grep -q '^failed section' <<<"$out"; then
    echo "ok: nothing failed, exit 0"
  elif [ -n "$2" ] && [ $rc -ne 0 ] && grep -qx "failed section: $2" <<<"$out"; then
    echo "ok: $1 failed, exit $rc, named"
  else
    echo "WRONG: $1 (exit $rc):"; echo "$out"; status=1
  fi
}
check none ""
check tests "tests"
check asan "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
check tsan "concurrency tests under ThreadSanitizer"
check valgrind "valgrind memcheck"
check fuzz "fuzz corpora replayed"
check host "host tests"
check windows "Windows build under Wine"
check kwin "KWin 6 (Debian 13 root)"
if [ -x "$reaper" ]; then check leak "tests"; else echo "skipped: a process left behind (no $reaper)"; fi
exit $status
