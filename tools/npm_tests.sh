#!/usr/bin/env bash
# The npm packages with the helper the project built: the main one, and this
# platform's package with the helper in it, packed; the helper run from an
# unpacked copy, and a throwaway program that installs both tarballs and
# prints a live snapshot, once through import and once through require, and
# bundles it with esbuild as an Electron app's main file; and, with npm 10 and
# npm 11 from the registry, an app that installs the client and every
# platform package the README's way, `npm ci` on its lock, and the installs
# for another platform.
#   tools/npm_tests.sh [BUILD_DIR]   (default: build; the helper is
#   $VESK_DETECT_BINARY, else BUILD_DIR/vesk-detect; the client must be built,
#   tools/node_tests.sh)
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/tools/lib/report.sh"
. "$root/tools/packages.sh"
build=$(cd "$root/${1:-build}" && pwd) || exit 1
binary=$(realpath "${VESK_DETECT_BINARY:-$build/vesk-detect}")
export VESK_DETECT_BINARY=$binary
install_packages node || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-npm-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The main package and this platform's package, which carries the helper.
packed() {
  cd "$root/clients/node"
  target=$(node -p 'process.platform + "-" + process.arch')
  [ -f "npm/$target/package.json" ] || { echo "no platform package for $target" >&2; return 1; }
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
    grep -qx "$f" "$work/contents" || { echo "the main tarball has no $f" >&2; return 1; }
  done
  if grep -q '^package/bin/' "$work/contents"; then echo "the main tarball carries a binary" >&2; exit 1; fi
  grep -qx "package/bin/vesk-detect" "$work/platform-contents" ||
    { echo "the $target tarball has no package/bin/vesk-detect" >&2; return 1; }
  grep -qx "package/THIRD_PARTY_NOTICES" "$work/platform-contents" ||
    { echo "the $target tarball has no THIRD_PARTY_NOTICES" >&2; return 1; }
  if [ -f "$root/LICENSE" ]; then
    grep -qx package/LICENSE "$work/contents" || { echo "the main tarball has no LICENSE" >&2; return 1; }
    grep -qx package/LICENSE "$work/platform-contents" || { echo "the $target tarball has no LICENSE" >&2; return 1; }
  fi
  mkdir "$work/unpacked"
  tar -xzf "$platform_tarball" -C "$work/unpacked"
  test "$("$work/unpacked/package/bin/vesk-detect" --version)" = "$(bash "$root/tools/version.sh")"
}

# A program of its own that installs both tarballs and uses them, helper
# included, once through import and once through require.
used_by_a_program() {
  tarball=$(ls "$work"/main/*.tgz)
  platform_tarball=$(ls "$work"/platform/*.tgz)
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
}

# An Electron-like main file, bundled as the README's "In an Electron app"
# says: the client kept external, or bundled into CommonJS output. Each finds
# the helper in the platform package; moved out of reach of the package, it
# fails with ERR_BINARY_MISSING.
bundled() {
  cd "$work/app"
  target=$(node -p 'process.platform + "-" + process.arch')
  cat >main.js <<'JS'
const { VeskDetect, packagedBinary } = require("vesk-detect");
const helper = new VeskDetect();
helper.start().then(async (hello) => {
  const snapshot = await helper.poll();
  const exit = await helper.close();
  console.log(JSON.stringify({ binary: packagedBinary(), hello: hello.type, snapshot: snapshot.type, code: exit.code }));
}, (e) => console.log(JSON.stringify({ failed: e.code })));
JS
  esbuild=$root/clients/node/node_modules/.bin/esbuild
  "$esbuild" main.js --bundle --platform=node --format=cjs --external:vesk-detect \
    --outfile=.webpack/main/index.js --log-level=warning
  "$esbuild" main.js --bundle --platform=node --format=cjs --outfile=dist/main.js --log-level=warning
  helper_path=$work/app/node_modules/@vesk/detect-$target/bin/vesk-detect
  expected="{\"binary\":\"$helper_path\",\"hello\":\"hello\",\"snapshot\":\"snapshot\",\"code\":0}"
  for bundle in .webpack/main/index.js dist/main.js; do
    got=$(env -u VESK_DETECT_BINARY node "$bundle")
    [ "$got" = "$expected" ] || { echo "the bundle $bundle gave: $got" >&2; return 1; }
  done
  grep -q "a VeskDetect runs once" dist/main.js || { echo "dist/main.js does not hold the client" >&2; return 1; }
  mkdir "$work/elsewhere"
  cp dist/main.js "$work/elsewhere/main.js"
  got=$(cd "$work/elsewhere" && env -u VESK_DETECT_BINARY node main.js)
  [ "$got" = '{"failed":"ERR_BINARY_MISSING"}' ] || { echo "a bundle without the platform package gave: $got" >&2; return 1; }
}

# Every other platform package that vesk-detect names, packed with a
# stand-in for its helper (what npm installs is checked, not run), beside
# this platform's.
other_platforms() {
  local name folder dir file
  for name in $(node -p 'Object.keys(require(process.argv[1]).optionalDependencies).join(" ")' \
    "$work/staged/package.json"); do
    folder=${name#@vesk/detect-}
    [ ! -e "$work/platform/vesk-detect-$folder-"*.tgz ] || continue
    dir=$work/others/$folder
    mkdir -p "$dir"
    cp -r "$root/clients/node/npm/$folder/." "$dir/"
    for file in $(node -p 'require(process.argv[1]).files.filter((f) => f.startsWith("bin/")).join(" ")' \
      "$dir/package.json"); do
      mkdir -p "$dir/$(dirname "$file")" && echo "stand-in" >"$dir/$file"
    done
    (cd "$dir" && npm pack --silent --ignore-scripts --pack-destination "$work/platform" >/dev/null)
  done
  # One tarball for each name, and this platform's among them.
  [ "$(ls "$work"/platform/*.tgz | wc -l)" -eq "$(node -p \
    'Object.keys(require(process.argv[1]).optionalDependencies).length' "$work/staged/package.json")" ]
}

# The README's way into an app, with npm 10 and npm 11 from the registry:
# the client, then every platform package as an optional dependency of the
# app. Then `npm ci` on the lock that wrote, and the install for another
# platform (--os, --cpu, with and without node_modules in place, and `npm ci`
# so too): each brings the platform's package that it asks for.
app_lock() {
  local v=$1 app=$work/lock-npm$1 here target
  here=$(node -p 'process.platform + "-" + process.arch')
  mkdir "$app"
  cd "$app"
  echo '{"name":"throwaway","version":"0.0.0","private":true}' >package.json
  npmv() { npx -y "npm@$v" --no-audit --no-fund --loglevel=error "$@" >/dev/null; }
  platforms() {  # the platform packages in node_modules, one line
    (ls node_modules/@vesk 2>/dev/null || true) | sed 's/^detect-//' | tr '\n' ' '
  }
  expect() {  # what, wanted platforms
    local got
    got=$(platforms)
    [ "$got" = "$2 " ] || { echo "npm $v, $1: installed [$got], wanted [$2 ]" >&2; return 1; }
  }
  npmv install "$(ls "$work"/main/*.tgz)"
  npmv install --save-optional "$work"/platform/*.tgz
  expect "install" "$here"
  "node_modules/@vesk/detect-$here/bin/vesk-detect" --version >/dev/null
  cp package-lock.json "$work/lock-npm$v.json"
  rm -rf node_modules
  npmv ci
  expect "ci" "$here"
  "node_modules/@vesk/detect-$here/bin/vesk-detect" --version >/dev/null
  for target in darwin-arm64 win32-x64; do
    [ "$target" != "$here" ] || continue
    rm -rf node_modules
    npmv install "--os=${target%-*}" "--cpu=${target#*-}"
    expect "install --os=${target%-*} --cpu=${target#*-}" "$target"
    # With this platform's package in place, npm 10 keeps it beside the new one.
    npmv ci
    npmv install "--os=${target%-*}" "--cpu=${target#*-}"
    [ -d "node_modules/@vesk/detect-$target" ] ||
      { echo "npm $v, install --os=${target%-*} --cpu=${target#*-} over node_modules: no $target" >&2; return 1; }
    npmv ci "--os=${target%-*}" "--cpu=${target#*-}"
    expect "ci --os=${target%-*} --cpu=${target#*-}" "$target"
  done
  # What the installs for other platforms wrote is still a lock for this one.
  rm -rf node_modules
  npmv ci
  expect "ci after the others" "$here"
}

# Each step in a shell of its own, which stops at its first failing command.
export root work binary
strict() { bash -euo pipefail -c "$(declare -f "$1"); $1 ${*:2}"; }
report_step "packed" strict packed
if ls "$work"/platform/*.tgz >/dev/null 2>&1; then
  report_step "used by a program" strict used_by_a_program
  report_step "bundled as an Electron app's main file" strict bundled
  report_step "every platform package packed" strict other_platforms
  for v in 10 11; do report_step "an app's lock file, with npm $v" strict app_lock "$v"; done
fi
report_end "npm packages"
