#!/usr/bin/env bash
# The host's side, against the helper that the project built:
#   - the Node client: its development packages (npm ci), its build (tsc),
#     the schema tests and the client tests (node --test), on this Node and
#     on Node 18, the oldest the client supports (from the npm registry's
#     node-<platform>-<arch> package, kept in BUILD_DIR/node18);
#   - the Debian package: built with CPack, checked by lintian (no error and
#     no warning), unpacked into a temporary root, its helper run (--version,
#     --self-test), its manual page shown by man without a warning;
#   - the npm packages: the main one, and this platform's package with the
#     helper in it, packed; the helper run from an unpacked copy, and a
#     throwaway program that installs both tarballs and prints a live snapshot;
#     its main file bundled with esbuild as the client's README says (the
#     client kept external, or bundled into CommonJS) finds and starts the
#     helper, and moved out of reach of the package fails with ERR_BINARY_MISSING.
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

# Node 18 from the npm registry, once per build directory.
node18=$build/node18/node_modules/.bin/node
if [ ! -x "$node18" ]; then
  step "Node 18 (npm registry)"
  mkdir -p "$build/node18"
  npm install --prefix "$build/node18" --no-save --no-audit --no-fund --loglevel=error \
    "node-$(node -p 'process.platform + "-" + process.arch')@18"
fi
test "$("$node18" -p 'process.versions.node.split(".")[0]')" = 18

step "schema and client tests, Node $(node --version)"
node --test test/*.test.mjs
step "schema and client tests, Node $("$node18" --version)"
"$node18" --test test/*.test.mjs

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

step "npm packages"
# The main package and this platform's package, which carries the helper.
target=$(node -p 'process.platform + "-" + process.arch')
[ -f "npm/$target/package.json" ] || { echo "no platform package for $target" >&2; exit 1; }
node scripts/prebuilt.mjs "$binary"
mkdir "$work/main" "$work/platform"
node scripts/stage.mjs "$work/staged" >/dev/null
npm pack --silent --pack-destination "$work/main" "$work/staged" >/dev/null
(cd "npm/$target" && npm pack --silent --pack-destination "$work/platform" >/dev/null)
tarball=$(ls "$work"/main/*.tgz)
platform_tarball=$(ls "$work"/platform/*.tgz)
tar -tzf "$tarball" >"$work/contents"
tar -tzf "$platform_tarball" >"$work/platform-contents"
for f in package/dist/cjs/index.js package/dist/esm/index.mjs package/docs/protocol.md \
  package/schema/snapshot.schema.json package/README.md; do
  grep -qx "$f" "$work/contents" || { echo "the main tarball has no $f" >&2; exit 1; }
done
if grep -q '^package/bin/' "$work/contents"; then echo "the main tarball carries a binary" >&2; exit 1; fi
grep -qx "package/bin/vesk-detect" "$work/platform-contents" ||
  { echo "the $target tarball has no package/bin/vesk-detect" >&2; exit 1; }
grep -qx "package/THIRD_PARTY_NOTICES" "$work/platform-contents" ||
  { echo "the $target tarball has no THIRD_PARTY_NOTICES" >&2; exit 1; }
if [ -f "$root/LICENSE" ]; then
  grep -qx package/LICENSE "$work/contents" || { echo "the main tarball has no LICENSE" >&2; exit 1; }
  grep -qx package/LICENSE "$work/platform-contents" || { echo "the $target tarball has no LICENSE" >&2; exit 1; }
fi
mkdir "$work/unpacked"
tar -xzf "$platform_tarball" -C "$work/unpacked"
test "$("$work/unpacked/package/bin/vesk-detect" --version)" = 1.0.0

# A program of its own that installs both tarballs and uses them, helper
# included, once through import and once through require.
mkdir "$work/app"
cd "$work/app"
echo '{"name":"throwaway","version":"0.0.0","private":true}' >package.json
npm install --no-audit --no-fund --loglevel=error "$tarball" "$platform_tarball"
cat >live.mjs <<'JS'
import { VeskDetect, callUnderWay, packagedBinary } from "vesk-detect";
const helper = new VeskDetect();
helper.on("helperError", (e) => console.log(`error line: ${e.code} ${e.message}`));
const hello = await helper.start();
const snapshot = await helper.poll();
console.log(`helper: ${packagedBinary()}`);
console.log(JSON.stringify(hello));
console.log(JSON.stringify(snapshot));
console.log(`call under way: ${callUnderWay(snapshot)}`);
const exit = await helper.close();
if (exit.code !== 0 || hello.type !== "hello" || snapshot.type !== "snapshot") process.exit(1);
if (!packagedBinary().includes("/node_modules/@vesk/detect-")) process.exit(1);
JS
cat >live.cjs <<'JS'
const { VeskDetect } = require("vesk-detect");
const fs = require("node:fs");
for (const file of ["vesk-detect/schema/snapshot.schema.json", "vesk-detect/docs/protocol.md"])
  if (!fs.existsSync(require.resolve(file))) process.exit(1);
const helper = new VeskDetect();
helper.poll().then(async (snapshot) => {
  console.log(JSON.stringify(snapshot));
  process.exitCode = (await helper.close()).code === 0 ? 0 : 1;
});
helper.start();
JS
# The packaged helper, not the build's: no binary named anywhere.
env -u VESK_DETECT_BINARY node live.mjs
env -u VESK_DETECT_BINARY node live.cjs
env -u VESK_DETECT_BINARY node node_modules/vesk-detect/examples/watch.mjs --once

# An Electron-like main file, bundled as the README's "In an Electron app"
# says: the client kept external, or bundled
# into CommonJS output. Each finds the helper in the platform package.
cat >main.js <<'JS'
const { VeskDetect, packagedBinary } = require("vesk-detect");
const helper = new VeskDetect();
helper.start().then(async (hello) => {
  const snapshot = await helper.poll();
  const exit = await helper.close();
  console.log(JSON.stringify({ binary: packagedBinary(), hello: hello.type, snapshot: snapshot.type, code: exit.code }));
}, (e) => console.log(JSON.stringify({ failed: e.code })));
JS
esbuild=$client/node_modules/.bin/esbuild
"$esbuild" main.js --bundle --platform=node --format=cjs --external:vesk-detect --outfile=.webpack/main/index.js --log-level=warning
"$esbuild" main.js --bundle --platform=node --format=cjs --outfile=dist/main.js --log-level=warning
helper_path=$work/app/node_modules/@vesk/detect-$target/bin/vesk-detect
expected="{\"binary\":\"$helper_path\",\"hello\":\"hello\",\"snapshot\":\"snapshot\",\"code\":0}"
for bundle in .webpack/main/index.js dist/main.js; do
  got=$(env -u VESK_DETECT_BINARY node "$bundle")
  [ "$got" = "$expected" ] || { echo "the bundle $bundle gave: $got" >&2; exit 1; }
done
grep -q "a VeskDetect runs once" dist/main.js || { echo "dist/main.js does not hold the client" >&2; exit 1; }
# Out of reach of node_modules: refused at once, with its code.
mkdir "$work/elsewhere"
cp dist/main.js "$work/elsewhere/main.js"
got=$(cd "$work/elsewhere" && env -u VESK_DETECT_BINARY node main.js)
[ "$got" = '{"failed":"ERR_BINARY_MISSING"}' ] || { echo "a bundle without the platform package gave: $got" >&2; exit 1; }
echo "host tests: passed"
