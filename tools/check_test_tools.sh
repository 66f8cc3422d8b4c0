#!/usr/bin/env bash
# Every program a test requires comes from a package that tools/packages.sh
# names, so that `tools/dev.sh test` installs it on a fresh system. The
# programs are those the tests declare: VESK_REQUIRE_TOOLS(...) and
# missingTool({...}) in the C++ tests and their fixtures, requireTools(t,
# ...) in the Node client's tests. Each must be on PATH (the packages are
# installed first), and the Debian package that owns it (dpkg -S) must be
# named by a part that `tools/dev.sh test` installs; a program that came in
# only as some other package's dependency, or that happens to be installed
# on this machine, is not enough. Prints one line per program; exits 1 when
# any fails.
#   tools/check_test_tools.sh
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/packages.sh"

command -v dpkg >/dev/null || { echo "check_test_tools: no dpkg: a Debian system's check"; exit 1; }

# The programs, one a line, from the tests' own declarations.
declared() {
  python3 - "$root" <<'PY'
import pathlib, re, sys
root = pathlib.Path(sys.argv[1])
calls = [
    (root / "src", ("*.cc", "*.h"), re.compile(r"\b(?:VESK_REQUIRE_TOOLS\s*\(|missingTool\s*\(\s*\{)([^;]*?)\)")),
    (root / "clients/node/test", ("*.mjs", "*.js"), re.compile(r"\brequireTools\s*\(\s*\w+\s*,([^)]*)\)")),
]
names = set()
for folder, patterns, call in calls:
    for pattern in patterns:
        for path in folder.rglob(pattern):
            if "node_modules" in path.parts:
                continue
            for args in call.findall(path.read_text(errors="replace")):
                names.update(re.findall(r'"([^"\s]+)"', args))
print("\n".join(sorted(names)))
PY
}

# The Debian packages that own a file, from dpkg's database; a merged /usr
# lists a file under one of /bin and /usr/bin only.
owners() {  # path
  local p candidates=("$1" "$(readlink -f "$1")") out
  for p in "${candidates[@]}"; do
    case $p in /usr/bin/* | /usr/sbin/*) candidates+=("${p#/usr}") ;; /bin/* | /sbin/*) candidates+=("/usr$p") ;; esac
  done
  for p in "${candidates[@]}"; do
    out=$(dpkg -S "$p" 2>/dev/null | grep -v '^diversion by' | sed 's/: .*//; s/, /\n/g; s/:[a-z0-9]*$//') || continue
    [ -z "$out" ] || { sed 's/:[a-z0-9]*$//' <<<"$out"; return 0; }
  done
  return 1
}

named=" "
for part in $debian_test_parts; do named+="$(debian_packages "$part") "; done

tools=$(declared) || { echo "check_test_tools: could not read the tests"; exit 1; }
[ -n "$tools" ] || { echo "check_test_tools: found no program the tests require"; exit 1; }
status=0
while IFS= read -r tool; do
  path=$(command -v "$tool") || {
    echo "FAIL: $tool: a test requires it and it is not installed (name its package in tools/packages.sh)"
    status=1
    continue
  }
  packages=$(owners "$path") || { echo "FAIL: $tool: no Debian package owns $path"; status=1; continue; }
  found=
  for p in $packages; do [[ $named == *" $p "* ]] && found=$p; done
  if [ -n "$found" ]; then
    echo "ok: $tool from $found"
  else
    echo "FAIL: $tool comes from $(tr '\n' ' ' <<<"$packages")which tools/packages.sh does not name"
    status=1
  fi
done <<<"$tools"
exit $status
