#!/usr/bin/env bash
# The Plasma window tests against KWin 6: the LinuxKWinHelper tests of the
# Linux build, with KWin (Debian 13's) started inside the root that
# tools/kwin_root.sh makes, once per machine (built here when missing; it
# takes minutes and needs root). The helper under test is the build's own
# binary, run here on KWin's bus and Wayland socket. The same tests run
# against this system's KWin (Debian 12: 5.27) in the ordinary test run.
#   tools/kwin_tests.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
bash "$root/tools/kwin_root.sh" build
reaper=()
[ ! -x "$build/vesk_test_reaper" ] || reaper=("$build/vesk_test_reaper")
log=$(mktemp "${TMPDIR:-/tmp}/vesk-kwin-XXXXXX")
trap 'rm -f "$log"' EXIT
# With CI set, a test that cannot run fails instead of skipping. The tests
# are in the concurrency program (their file is listed after CONCURRENCY); a
# filter that matches none would pass without testing anything, so a run
# that passed no test fails.
CI=1 VESK_REQUIRE_TOOLS=1 bash "$root/tools/kwin_root.sh" with ${reaper[@]+"${reaper[@]}"} \
  "$build/vesk_concurrency_tests" --gtest_filter='LinuxKWinHelper.*' --gtest_brief=1 | tee "$log"
grep -qE '\[  PASSED  \] [1-9][0-9]* tests?' "$log" || { echo "no KWin test ran" >&2; exit 1; }
