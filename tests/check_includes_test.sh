#!/bin/sh
# The include check against a copy of src/ with one bad include each: every
# one must fail it, and the copy as it is must pass.
#   tests/check_includes_test.sh SOURCE_DIR
set -u
root=$(cd "${1:-.}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-includes-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# One case: file|line to add. The file is made when it does not exist.
cases='src/windows/window_filter.cc|#include <windows.h>
src/rules/app_windows.cc|#include <unistd.h>
src/macos/window_probe.cc|#include <dispatch/dispatch.h>
src/testing/window_maker.cc|#include "linux/x11/x11_windows.h"
src/model/records.cc|#include "platform/status.h"
src/platform/status.h|#include "runtime/detector.h"
src/windows/identity.cc|#include "macos/mac_system.h"
src/runtime/detector.cc|#include "testing/fake_sources.h"
src/protocol/encoding.cc|#include "../runtime/modes.h"
src/windows/native/deep.cc|#include "selfcheck/golden.h"
src/windows/native/deep.cc|#include <unistd.h>'

mkdir "$work/clean"
cp -R "$root/src" "$work/clean/src"
if ! out=$(sh "$root/tools/check_includes.sh" "$work/clean"); then
  echo "FAIL: the tree as it is does not pass:"; echo "$out"; status=1
fi
while IFS='|' read -r file line; do
  rm -rf "$work/case"
  mkdir "$work/case"
  cp -R "$root/src" "$work/case/src"
  mkdir -p "$(dirname "$work/case/$file")"
  echo "$line" >>"$work/case/$file"
  if sh "$root/tools/check_includes.sh" "$work/case" >/dev/null; then
    echo "FAIL: passes with $line in $file"; status=1
  else
    echo "ok: $line in $file fails"
  fi
done <<EOF
$cases
EOF
exit $status
