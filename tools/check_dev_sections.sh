#!/usr/bin/env bash
# Checks the bookkeeping of `tools/dev.sh test`: the script itself, with its
# report library, runs in a scratch tree where the package set-up and the
# builds are stand-ins (tools/packages.sh, tools/lib/build.sh), and so are
# valgrind and the scripts it runs as sections; each kind of section is made
# to fail in turn (a build, a ctest section of each tree, a skip without a
# reason, valgrind, the packager's build, each script (the KWin 6 tests, the
# arm64 build, the Windows ARM64 compile check, the workflow lint, the
# version check and the check of the tests' programs among them), a script
# that ends before its closing line, and a test that leaves a process behind).
# Each such run must exit non-zero and name that section on its closing lines;
# a run where nothing fails, or where tests skip with their
# reasons, must exit 0 and count the skips apart. `tools/dev.sh test` runs it.
#   tools/check_dev_sections.sh [REAPER]   (REAPER: a built vesk_test_reaper,
#                                           default build/vesk_test_reaper)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reaper=${1:-$root/build/vesk_test_reaper}

# A test that skips, as GoogleTest reports one; CTest calls it skipped.
skip_test() {  # name, reason
  printf 'add_test(%s sh -c "echo x_test.cc:1: Skipped; echo '"'%s'"'; echo '"'[  SKIPPED ] %s'"'")\n' \
    "$1" "$2" "$1"
  printf 'set_tests_properties(%s PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")\n' "$1"
}

# One run with `fail` failing; prints the run's closing lines, returns its status.
run() {  # fail
  local fail=$1 t rc d s
  t=$(mktemp -d "${TMPDIR:-/tmp}/vesk-dev-sections-XXXXXX")
  mkdir -p "$t/tools/lib"
  cp "$root/tools/dev.sh" "$t/tools/"
  cp "$root/tools/lib/report.sh" "$root/tools/lib/test_counts.py" "$t/tools/lib/"
  printf '%s\n' 'debian_test_parts="build tests"' 'install_packages() { :; }' >"$t/tools/packages.sh"
  cat >"$t/tools/lib/build.sh" <<EOF
jobs=2
configure_build() { [ "$fail:\$1" != build:build ]; }
packager_build() { [ "$fail" != make ]; }
EOF
  for s in node deb npm windows; do
    {
      echo ". \"\$(dirname \"\$0\")/lib/report.sh\""
      echo "report_step one $([ "$fail" = "$s" ] && echo false || echo true)"
      [ "$fail:$s" != script-skip:node ] || echo 'report_skipped two "needs what this system lacks"'
      # A script that ends before its closing line: dying, or quietly.
      [ "$fail" != "dies:$s" ] || echo 'echo "no helper at build/vesk-detect: build it first" >&2; exit 3'
      [ "$fail" != "quiet:$s" ] || echo 'exit 0'
      echo "report_end $s"
    } >"$t/tools/${s}_tests.sh"
  done
  for s in arm64_tests windows_arm64_check check_workflows check_version; do
    {
      echo ". \"\$(dirname \"\$0\")/lib/report.sh\""
      echo "report_step one $([ "$fail" = "$s" ] && echo false || echo true)"
      echo "report_end $s"
    } >"$t/tools/$s.sh"
  done
  echo 'exit 0' >"$t/tools/check_dev_sections.sh"
  echo "exit $([ "$fail" = kwin ] && echo 1 || echo 0)" >"$t/tools/kwin_tests.sh"
  echo "exit $([ "$fail" = tools ] && echo 1 || echo 0)" >"$t/tools/check_test_tools.sh"
  # valgrind as a stand-in that only runs the program: its status is the
  # program's.
  mkdir "$t/bin"
  printf '#!/bin/sh\nwhile [ "${1#-}" != "$1" ]; do shift; done\nexec "$@"\n' >"$t/bin/valgrind"
  chmod +x "$t/bin/valgrind"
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
        skip:build) skip_test quiet "" ;;
        skip-with-reason:build) skip_test told "no such device here" ;;
      esac
    } >"$t/$d/CTestTestfile.cmake"
  done
  [ ! -x "$reaper" ] || cp "$reaper" "$t/build/"
  if [ "$fail" = valgrind ]; then cp /bin/false "$t/build/vesk-detect"; else cp /bin/true "$t/build/vesk-detect"; fi
  PATH="$t/bin:$PATH" bash "$t/tools/dev.sh" test >"$t/log" 2>&1
  rc=$?
  grep -E '^(all:|skipped:|failed:|left behind)' "$t/log"
  rm -rf "$t"
  return $rc
}

status=0
check() {  # fail, expected section ("" when none), expected closing line (optional)
  local out rc=0
  out=$(run "$1") || rc=$?
  if [ -n "${3:-}" ] && ! grep -qxF "$3" <<<"$out"; then
    echo "WRONG: $1 (exit $rc), no line \"$3\":"; echo "$out"; status=1
  elif [ -z "$2" ] && [ $rc -eq 0 ] && ! grep -q '^failed:' <<<"$out"; then
    echo "ok: $1, exit 0"
  elif [ -n "$2" ] && [ $rc -ne 0 ] && grep -qx "failed: $2" <<<"$out"; then
    echo "ok: $1 failed, exit $rc, named"
  else
    echo "WRONG: $1 (exit $rc):"; echo "$out"; status=1
  fi
}
check none "" "all: 17 passed, 0 failed, 0 skipped"
check build "tests"
check tests "tests"
check skip "tests"
check skip-with-reason "" "skipped: told: no such device here"
check script-skip "" "skipped: Node client: two: needs what this system lacks"
check asan "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
check tsan "concurrency tests under ThreadSanitizer"
check valgrind "valgrind memcheck"
check fuzz "fuzz corpora replayed"
check make "packager's build with Make"
check node "Node client"
check deb "Debian package"
check npm "npm packages"
check windows "Windows build under Wine"
check arm64_tests "Linux arm64 build under qemu-user"
check windows_arm64_check "Windows ARM64 compile check"
check check_workflows "workflows actionlint-clean"
check check_version "one version everywhere"
# The sections after one that ends early still run, and the closing line
# counts it as failed.
check dies:node "Node client" "all: 16 passed, 1 failed, 0 skipped"
check quiet:deb "Debian package" "all: 16 passed, 1 failed, 0 skipped"
check kwin "KWin 6 (Debian 13 root)"
check tools "every program the tests require, from a named package"
if [ -x "$reaper" ]; then check leak "tests"; else echo "FAIL: no $reaper for the case of a process left behind"; status=1; fi
exit $status
