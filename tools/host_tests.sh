#!/usr/bin/env bash
# The host's side, against the helper that the project built:
#   - the Node client: its development packages (npm ci), its build (tsc),
#     the schema tests and the client tests (node --test);
#   - the Debian package: built with CPack, checked by lintian (no error and
#     no warning), unpacked into a temporary root, its helper run (--version,
#     --self-test), its manual page shown by man without a warning;
#   - the npm package: packed with the helper in its prebuilt folder, the
#     helper run from an unpacked copy, and a throwaway program that installs
#     the tarball and prints a live snapshot.
# Installs Node.js, npm, lintian and man from Debian when they are missing.
# Exits non-zero at the first failure.
#   tools/host_tests.sh [BUILD_DIR]   (default: build; the helper is
#   $VESK_DETECT_BINARY, else BUILD_DIR/vesk-detect)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$root/${1:-build}" && pwd)
binary=$(realpath "${VESK_DETECT_BINARY:-$build/vesk-detect}")
client=$root/clients/node
export VESK_DETECT_BINARY=$binary

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
step() { echo "== host: $*"; }

missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ "$(uname)" != Darwin ]; then
  command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
  command -v lintian >/dev/null || missing+=(lintian)
  command -v man >/dev/null || missing+=(man-db)
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(uname)" = Darwin ]; then echo "host tests need: ${missing[*]}" >&2; exit 1; fi
  echo "installing: ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
node -e 'if (+process.versions.node.split(".")[0] < 18) { console.error("Node.js 18 or later is needed"); process.exit(1) }'
[ -x "$binary" ] || { echo "no helper at $binary: build it first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-host-XXXXXX")
trap 'rm -rf "$work"' EXIT

step "client build"
cd "$client"
npm ci --no-audit --no-fund --loglevel=error
npm run --silent build

step "schema and client tests"
node --test test/*.test.mjs

if [ "$(uname)" != Darwin ]; then
  step "Debian package"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >/dev/null
  deb=$(ls "$work"/deb/vesk-detect_*.deb)
  dpkg-deb --info "$deb" | sed -n 's/^ Depends:/depends:/p'
  dpkg -x "$deb" "$work/debroot"
  test "$("$work/debroot/usr/bin/vesk-detect" --version)" = 1.0.0
  "$work/debroot/usr/bin/vesk-detect" --self-test
  for f in protocol.md LICENSE THIRD_PARTY_NOTICES copyright changelog.gz; do
    test -s "$work/debroot/usr/share/doc/vesk-detect/$f"
  done
  test -s "$work/debroot/usr/share/vesk-detect/schema/snapshot.schema.json"
  # Debian's own checks: no error and no warning (informational tags, which
  # lintian does not show by default, may stay).
  rc=0
  tags=$(lintian --fail-on error,warning "$deb" 2>&1) || rc=$?
  grep -v '^running with root privileges' <<<"$tags" || true
  [ "$rc" -eq 0 ] || { echo "lintian: errors or warnings on the .deb (above)" >&2; exit 1; }
  # The manual page, as written and as installed, formats without a warning
  # (a page man cannot find counts as one).
  man_check() { LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 "$@" 2>&1 >/dev/null; }
  warnings=$(man_check -l "$root/docs/vesk-detect.1")
  warnings+=$(man_check -M "$work/debroot/usr/share/man" 1 vesk-detect)
  [ -z "$warnings" ] || { echo "man warns about vesk-detect(1):"; echo "$warnings"; exit 1; } >&2
  page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -M "$work/debroot/usr/share/man" 1 vesk-detect)
  grep -q '^EXIT STATUS' <<<"$page" || { echo "man does not show the installed vesk-detect(1)" >&2; exit 1; }
fi

step "npm package"
target=$(node -p 'process.platform + "-" + process.arch')
node scripts/prebuilt.mjs "$binary"
npm pack --silent --pack-destination "$work" >/dev/null
tarball=$(ls "$work"/vesk-detect-*.tgz)
tar -tzf "$tarball" >"$work/contents"
grep -qx "package/prebuilt/$target/vesk-detect" "$work/contents" ||
  { echo "the tarball has no package/prebuilt/$target/vesk-detect" >&2; exit 1; }
mkdir "$work/unpacked"
tar -xzf "$tarball" -C "$work/unpacked"
test "$("$work/unpacked/package/prebuilt/$target/vesk-detect" --version)" = 1.0.0

# A program of its own that installs the tarball and uses it, helper
# included, once through import and once through require.
mkdir "$work/app"
cd "$work/app"
echo '{"name":"throwaway","version":"0.0.0","private":true}' >package.json
npm install --no-audit --no-fund --loglevel=error "$tarball"
cat >live.mjs <<'EOF'
import { VeskDetect, callUnderWay } from "vesk-detect";
const helper = new VeskDetect();
helper.on("error", (e) => console.log(`error line: ${e.code} ${e.message}`));
const hello = await helper.start();
const snapshot = await helper.poll();
console.log(JSON.stringify(hello));
console.log(JSON.stringify(snapshot));
console.log(`call under way: ${callUnderWay(snapshot)}`);
const exit = await helper.close();
if (exit.code !== 0 || hello.type !== "hello" || snapshot.type !== "snapshot") process.exit(1);
EOF
cat >live.cjs <<'EOF'
const { VeskDetect } = require("vesk-detect");
const helper = new VeskDetect();
helper.poll().then(async (snapshot) => {
  console.log(JSON.stringify(snapshot));
  process.exitCode = (await helper.close()).code === 0 ? 0 : 1;
});
helper.start();
EOF
# The packaged helper, not the build's: no binary named anywhere.
env -u VESK_DETECT_BINARY node live.mjs
env -u VESK_DETECT_BINARY node live.cjs
env -u VESK_DETECT_BINARY node node_modules/vesk-detect/examples/watch.mjs --once
echo "host tests: passed"
