#!/bin/sh
# Runs the detector with standard input held open for SECONDS and then at its
# end; expects exit status 0 within 20 seconds, a hello line first and at
# least one snapshot line.
#   tools/detector_smoke.sh "COMMAND" SECONDS
set -u
command=$1
seconds=$2
version=$(sed -n 's/^project(vesk-detect VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
out=$(mktemp)
# perl's alarm stands in for timeout(1), which macOS lacks.
rc=0
(sleep "$seconds") | perl -e 'alarm 20; exec @ARGV or die' -- sh -c "exec $command" >"$out" || rc=$?
cat "$out"
if [ "$rc" -ne 0 ]; then echo "detector exited $rc"; exit 1; fi
first=$(head -n 1 "$out")
case "$first" in
  '{"type":"hello","protocol":1,"helper":"mac","helperVersion":"'"$version"'"}') ;;
  *) echo "first line is not the hello line: $first"; exit 1 ;;
esac
if ! grep -q '^{"type":"snapshot"' "$out"; then echo "no snapshot line"; exit 1; fi
echo "detector: ok"
