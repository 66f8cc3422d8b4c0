#!/usr/bin/env bash
# One version everywhere: every file that writes the helper's version agrees
# with CMakeLists.txt (tools/version.sh check), and the check is shown to
# catch a disagreement: in a scratch copy of those files, each one in turn
# gets another version, and the check must fail and name it; a changed
# CMakeLists.txt must fail it too. Reported as tools/lib/report.sh does.
#   tools/check_version.sh
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/lib/report.sh"
cd "$root" || exit 1

# Each writer, changed alone in a copy, fails the check by name.
each_disagreement_named() {
  local t files f v out status=0
  v=$(bash tools/version.sh) && mapfile -t files < <(bash tools/version.sh files) || return 1
  [ ${#files[@]} -gt 0 ] || { echo "no file writes the version"; return 1; }
  for f in CMakeLists.txt "${files[@]}"; do
    t=$(mktemp -d "${TMPDIR:-/tmp}/vesk-version-XXXXXX")
    for c in tools/version.sh CMakeLists.txt "${files[@]}"; do
      mkdir -p "$t/$(dirname "$c")" && cp "$c" "$t/$c"
    done
    # The version as each file writes it, made one that nothing else has.
    sed -i "s/\\b$(sed 's/\./\\./g' <<<"$v")\\b/$v.99/g" "$t/$f"
    cmp -s "$f" "$t/$f" && { echo "$f: no version to change"; status=1; }
    if out=$(bash "$t/tools/version.sh" check 2>&1); then
      echo "$f changed alone, and the check passed"; status=1
    elif [ "$f" != CMakeLists.txt ] && ! grep -q "^$f: " <<<"$out"; then
      echo "$f changed alone; the check failed without naming it:"; echo "$out"; status=1
    fi
    rm -rf "$t"
  done
  [ $status -ne 0 ] || echo "${#files[@]} files and CMakeLists.txt: each disagreement caught"
  return $status
}

report_step "one version everywhere" bash tools/version.sh check
report_step "a file with another version is named" each_disagreement_named
report_end "version check"
