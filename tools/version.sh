#!/usr/bin/env bash
# The helper's version has one source, project() in CMakeLists.txt. The build
# hands it on (the --version line and the hello line, the Windows version
# resource, the .deb); the files below write it too and must agree with it.
#
#   tools/version.sh             prints the version
#   tools/version.sh check       every file that writes the version agrees with
#                                CMakeLists.txt; names each one that does not
#   tools/version.sh files       the files that write it, one a line
#   tools/version.sh set X.Y.Z   writes X.Y.Z into CMakeLists.txt and every such
#                                file (a new changelog entry on top), then checks
#   tools/version.sh artifacts FILE...
#                                each built artifact carries the version: a
#                                helper (its --version, run through
#                                $VESK_RUNNER when set), a .deb (its Version
#                                field), an npm tarball (its package.json), a
#                                Windows .exe (its version resource)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

project_version() {
  sed -n 's/^project(vesk-detect VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt
}

# The files that write the version, each with the version it writes.
written() {
  local f
  for f in clients/node/package.json clients/node/npm/*/package.json; do
    printf '%s\t%s\n' "$f" "$(node -p "require('./$f').version" 2>/dev/null ||
      sed -n 's/^  "version": "\(.*\)",$/\1/p' "$f")"
  done
  printf '%s\t%s\n' cmake/debian/changelog "$(sed -n '1s/^vesk-detect (\([^)]*\)).*/\1/p' cmake/debian/changelog)"
  printf '%s\t%s\n' docs/vesk-detect.1 "$(sed -n 's/^\.TH .* "vesk-detect \([^"]*\)".*/\1/p' docs/vesk-detect.1)"
  for f in tests/golden/*.txt; do
    printf '%s\t%s\n' "$f" "$(sed -n '1s/.*"helperVersion":"\([^"]*\)".*/\1/p' "$f")"
  done
}

check() {
  local want status=0 file got
  want=$(project_version)
  [ -n "$want" ] || { echo "CMakeLists.txt: no project(vesk-detect VERSION ...)"; return 1; }
  while IFS=$'\t' read -r file got; do
    [ "$got" = "$want" ] || { echo "$file: version \"$got\", CMakeLists.txt: $want"; status=1; }
  done < <(written)
  [ $status -ne 0 ] || echo "version $want everywhere"
  return $status
}

set_version() {  # version
  local new=$1 old f
  [[ $new =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "not a version X.Y.Z: $new"; return 2; }
  old=$(project_version)
  sed -i "s/^project(vesk-detect VERSION $old /project(vesk-detect VERSION $new /" CMakeLists.txt
  for f in clients/node/package.json clients/node/npm/*/package.json; do
    sed -i "0,/^  \"version\": \".*\",$/s//  \"version\": \"$new\",/" "$f"
  done
  sed -i "s/\"vesk-detect $old\"/\"vesk-detect $new\"/; s/^\.BR $old \.$/.BR $new ./; s/\"helperVersion\":\"$old\"/\"helperVersion\":\"$new\"/" \
    docs/vesk-detect.1
  sed -i "1s/\"helperVersion\":\"$old\"/\"helperVersion\":\"$new\"/" tests/golden/*.txt
  if [ "$(sed -n '1s/^vesk-detect (\([^)]*\)).*/\1/p' cmake/debian/changelog)" != "$new" ]; then
    local who
    who=$(sed -n 's/^ -- \(.*>\)  .*/\1/p' cmake/debian/changelog | head -n 1)
    { printf 'vesk-detect (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n\n' \
        "$new" "$new" "$who" "$(LC_ALL=C date -R)"; cat cmake/debian/changelog; } >cmake/debian/changelog.new &&
      mv cmake/debian/changelog.new cmake/debian/changelog
  fi
  check
}

artifacts() {  # file...
  local want status=0 f got
  want=$(project_version)
  for f in "$@"; do
    case $f in
      *.deb) got=$(dpkg-deb -f "$f" Version) ;;
      *.tgz) got=$(tar -xzOf "$f" package/package.json | node -p 'JSON.parse(require("fs").readFileSync(0)).version') ;;
      *.exe) got=$(python3 "$root/tools/windows/version_resource.py" "$f" | cut -d' ' -f2) ;;
      *) got=$(${VESK_RUNNER:-} "$f" --version) ;;
    esac
    if [ "$got" = "$want" ]; then echo "ok: $f: $got"; else echo "$f: version \"$got\", CMakeLists.txt: $want"; status=1; fi
  done
  return $status
}

case ${1:-} in
  "") project_version ;;
  check) check ;;
  files) written | cut -f1 ;;
  set) [ $# -eq 2 ] || { echo "usage: tools/version.sh set X.Y.Z" >&2; exit 2; }; set_version "$2" ;;
  artifacts) shift; artifacts "$@" ;;
  *) echo "usage: tools/version.sh [check | files | set X.Y.Z | artifacts FILE...]" >&2; exit 2 ;;
esac
