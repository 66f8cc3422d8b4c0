#!/usr/bin/env bash
# The Node client against the helper the project built: its development
# packages (npm ci), its build (tsc), and the schema and client tests
# (node --test), on this Node and on Node 18, the oldest the client supports
# (from the npm registry's node-<platform>-<arch> package, kept in
# BUILD_DIR/node18), whose skips are counted apart, each with its reason; a
# skip that gives none fails.
#   tools/node_tests.sh [BUILD_DIR]   (default: build; the helper is
#   $VESK_DETECT_BINARY, else BUILD_DIR/vesk-detect)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/lib/report.sh"
. "$root/tools/packages.sh"
build=$(cd "$root/${1:-build}" && pwd) || exit 1
VESK_DETECT_BINARY=$(realpath "${VESK_DETECT_BINARY:-$build/vesk-detect}") || exit 1
export VESK_DETECT_BINARY

install_packages node || exit 1
# Where tools are required, the client tests' missing tool is a failure too
# (their support code reads CI).
[ -z "${VESK_REQUIRE_TOOLS:-}" ] || export CI=1
node -e 'if (+process.versions.node.split(".")[0] < 18) { console.error("Node.js 18 or later is needed"); process.exit(1) }' ||
  exit 1
[ -x "$VESK_DETECT_BINARY" ] || { echo "no helper at $VESK_DETECT_BINARY: build it first" >&2; exit 1; }
cd "$root/clients/node" || exit 1

report_step "client build" sh -c 'npm ci --no-audit --no-fund --loglevel=error && npm run --silent build'
# Node 18 from the npm registry, once per build directory.
node18=$build/node18/node_modules/.bin/node
node18() {
  [ -x "$node18" ] || npm install --prefix "$build/node18" --no-save --no-audit --no-fund \
    --loglevel=error "node-$(node -p 'process.platform + "-" + process.arch')@18" || return 1
  test "$("$node18" -p 'process.versions.node.split(".")[0]')" = 18
}
report_step "Node 18 (npm registry)" node18
log=$(mktemp "${TMPDIR:-/tmp}/vesk-node-XXXXXX")
for n in node "$node18"; do
  [ -x "$(command -v "$n")" ] || continue
  label="schema and client tests, Node $("$n" --version)"
  echo "== $label"
  rc=0
  # Bounded: a test file whose process cannot end (a helper it left running)
  # fails the run instead of holding it.
  timeout -k 10 900 "$n" --test test/*.test.mjs 2>&1 | tee "$log" || rc=$?
  report_tests "$label" "$rc" tap "$log"
done
rm -f "$log"
report_end "node tests"
