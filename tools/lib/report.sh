# shellcheck shell=bash
# One way for every script in tools/ to run its steps and report them
# (sourced, bash). Each step prints "== <label>" before it and, after it,
# "ok: <label>" or "FAIL: <label> (status N)"; a script ends with
# report_end, whose closing line counts what passed, failed and was skipped,
# names the failed steps, and whose status is 1 when any step failed.
#
#   report_step LABEL COMMAND...     runs COMMAND as one step, counted as one test
#   report_counts LABEL STATUS PASSED FAILED SKIPPED
#                                    records a step that counted its own tests
#   report_tests LABEL STATUS KIND FILE
#                                    records a run of tests from its results
#                                    (KIND junit: CTest's JUnit file; tap:
#                                    node --test's output): a skip that gives
#                                    no reason counts as a failure
#   report_script LABEL COMMAND...   runs a script that reports this way, as
#                                    one step that takes over its counts
#   report_skipped LABEL WHY         a test or step that cannot apply here, and why
#   report_end NAME                  "NAME: P passed, F failed, S skipped", the
#                                    skips with their reasons, the failed steps
report_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
report_passed=0
report_failed=0
report_skips=()
report_failed_steps=()

report_counts() {  # label, status, passed, failed, skipped
  report_passed=$((report_passed + $3))
  report_failed=$((report_failed + $4))
  if [ "$2" -eq 0 ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1 (status $2)"
    report_failed_steps+=("$1")
  fi
}

report_step() {  # label, command...
  local label=$1 rc=0
  shift
  echo "== $label"
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then report_counts "$label" 0 1 0; else report_counts "$label" "$rc" 0 1; fi
}

report_tests() {  # label, status, kind, file
  local label=$1 rc=$2 counts passed=0 failed=0 skipped name reason
  if [ -s "$4" ] && counts=$(python3 "$report_lib/test_counts.py" "$3" "$4"); then
    read -r passed failed skipped <<<"${counts%%$'\n'*}"
    while IFS=$'\t' read -r name reason; do
      if [ -n "$reason" ]; then
        report_skipped "$name" "$reason"
      else
        echo "FAIL: $name was skipped without a reason"
        failed=$((failed + 1))
      fi
    done < <(tail -n +2 <<<"$counts")
  else
    failed=1  # no results: the step counts as one failure
  fi
  # A run can fail with every test passed (a test that could not start, a
  # process left behind), and a skip without a reason fails it.
  [ "$rc" -ne 0 ] || [ "$failed" -eq 0 ] || rc=1
  [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  report_counts "$label" "$rc" "$passed" "$failed"
}

report_script() {  # label, command...
  local label=$1 rc=0 log line passed failed
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/vesk-report-XXXXXX")
  echo "== $label"
  "$@" 2>&1 | tee "$log" || rc=$?
  # A script that died before its closing line has none: grep finds
  # nothing, which must not end the caller (set -e, pipefail).
  line=$(grep -E '^[^:]+: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$log" | tail -n 1) || line=
  if [ -n "$line" ]; then
    read -r passed failed <<<"$(sed -E 's/.*: ([0-9]+) passed, ([0-9]+) failed.*/\1 \2/' <<<"$line")"
    while IFS= read -r line; do report_skips+=("$label: ${line#skipped: }"); done \
      < <(grep '^skipped: ' "$log")
  else
    passed=0 failed=1  # ended before its closing line
  fi
  [ "$rc" -ne 0 ] || [ "$failed" -eq 0 ] || rc=1
  [ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  rm -f "$log"
  report_counts "$label" "$rc" "$passed" "$failed"
}

report_skipped() {  # label, why
  report_skips+=("$1: $2")
}

report_end() {  # name
  echo "$1: $report_passed passed, $report_failed failed, ${#report_skips[@]} skipped"
  local s
  for s in ${report_skips[@]+"${report_skips[@]}"}; do echo "skipped: $s"; done
  if [ ${#report_failed_steps[@]} -gt 0 ]; then
    local list
    printf -v list '%s; ' "${report_failed_steps[@]}"
    echo "failed: ${list%; }"
    return 1
  fi
}
