#!/usr/bin/env bash
# The Node client against the helper the project built: its development
# packages (npm ci), its build (tsc), and the schema and client tests
# (node --test), whose skips are counted apart, each with its reason; a skip
# that gives none fails.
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
log=$(mktemp "${TMPDIR:-/tmp}/vesk-node-XXXXXX")
echo "== schema and client tests"
rc=0
node --test test/*.test.mjs 2>&1 | tee "$log" || rc=$?
report_tests "schema and client tests" "$rc" tap "$log"
rm -f "$log"
report_end "node tests"
