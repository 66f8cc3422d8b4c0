#!/usr/bin/env bash
# The helper cross-built for Linux on arm64 with Debian's cross toolchain and
# arm64 development packages (tools/arm64/toolchain.cmake), run on this
# x86-64 machine under qemu-user: the unit tests, --golden byte for byte
# against tests/golden/linux.txt, --self-test (its report the same as the
# x86-64 helper's when HOST_BUILD_DIR holds one), --version, and one case
# against real servers: the arm64 helper under qemu against a private
# PulseAudio and Xvfb, a real recorder and a meeting app's window listed
# (tools/arm64/servers_check.py); the npm package linux-arm64 with this
# helper, packed and checked; and the arm64 .deb, checked as the x86-64 one
# is (tools/deb_tests.sh: lintian, its contents, its helper under qemu).
# Reported as tools/lib/report.sh does.
#   tools/arm64_tests.sh [ARM64_BUILD_DIR] [HOST_BUILD_DIR]
#                        (default: build-arm64, and build)
#
# The unit tests that start processes of the build (the helper, the test
# client, the subreaper) or private servers are left out of the qemu run:
# without binfmt_misc (a container has none) qemu-user cannot start another
# arm64 program, and the real-server suites run natively on an arm64 runner
# (the Linux workflow's arm64 job). The real-server case stands for them here.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
. tools/lib/report.sh
. tools/packages.sh
arm=$root/${1:-build-arm64}
host=$root/${2:-build}
jobs=${VESK_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The arm64 libraries from the multiarch folders (tools/arm64/toolchain.cmake
# says why not from the cross toolchain's root).
qemu=(qemu-aarch64)
# The arm64 libraries come from dpkg's arm64 architecture.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" = 0 ]; then dpkg --add-architecture arm64; else sudo dpkg --add-architecture arm64; fi || exit 1
fi
install_packages build tests node arm64 || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-arm64-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Suites that start programs of the build or private servers (see above).
spawning=(Program Load ChildProcessGroups TestReaper HelperSession LinuxHelper LinuxKWinHelper
  LinuxWaylandHelper LinuxAudio LinuxAudioNoServer LinuxPipeWireAudio LinuxAudioProcesses
  LinuxWindowSource LinuxWindows LinuxWindowsServer LinuxAppWindows LinuxXAuthority
  LinuxWaylandCompositor LinuxWaylandSocket LinuxWaylandToplevels LinuxSessionWindows
  LinuxToplevelAttribution LinuxProcessTable LinuxProcReal LinuxFlatpakInfo LinuxDeadlineWorkers
  LinuxSmallThread RememberedFrames RememberedScreens RememberedMicPipeWire RememberedPicture)
# Each plain, and as a parameterized suite's instances (PREFIX/Suite).
filter=-
for s in "${spawning[@]}"; do filter+="$s.*:*/$s.*:"; done
filter=${filter%:}

cross_build() {
  cmake -S . -B "$arm" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/arm64/toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON -DVESK_TESTS=ON -DVESK_SANITIZE= >/dev/null &&
    cmake --build "$arm" -j "$jobs" --target vesk-detect vesk_tests vesk_concurrency_tests \
      vesk_gzipped_docs || return 1
  local p
  for p in vesk-detect vesk_tests vesk_concurrency_tests; do
    file -b "$arm/$p" | grep -q 'ARM aarch64' || { echo "$p is not an arm64 program: $(file -b "$arm/$p")"; return 1; }
  done
}

unit_tests() {  # label, program
  local rc=0
  echo "== $1"
  rm -f "$work/$2.xml"
  "${qemu[@]}" "$arm/$2" --gtest_brief=1 --gtest_filter="$filter" --gtest_output="xml:$work/$2.xml" || rc=$?
  report_tests "$1" "$rc" gtest "$work/$2.xml"
}

golden() {
  "${qemu[@]}" "$arm/vesk-detect" --golden >"$work/golden.out" &&
    cmp "$work/golden.out" tests/golden/linux.txt
}

# The report on standard error: the same checks passed as on x86-64.
self_test() {
  "${qemu[@]}" "$arm/vesk-detect" --self-test 2>"$work/self-test.err" || { cat "$work/self-test.err"; return 1; }
  cat "$work/self-test.err"
  grep -qE '^vesk-detect self-test: [0-9]+ checks passed$' "$work/self-test.err" || return 1
  if [ -x "$host/vesk-detect" ]; then
    "$host/vesk-detect" --self-test 2>"$work/self-test-host.err" && cmp "$work/self-test.err" "$work/self-test-host.err"
  fi
}

version() { VESK_RUNNER="${qemu[*]}" bash tools/version.sh artifacts "$arm/vesk-detect"; }

real_servers() {
  mkdir -p "$work/servers" && python3 tools/arm64/servers_check.py "$work/servers" "${qemu[@]}" "$arm/vesk-detect"
}

# The npm package @vesk/detect-linux-arm64 with this helper (stripped by the
# cross toolchain's strip), packed as tools/npm_tests.sh packs the x86-64 one:
# its files, and the helper from an unpacked copy under qemu.
npm_package() {
  local pkg=clients/node/npm/linux-arm64 helper=$work/vesk-detect f
  aarch64-linux-gnu-strip --strip-debug -o "$helper" "$arm/vesk-detect" &&
    node clients/node/scripts/prebuilt.mjs "$helper" --target linux-arm64 &&
    mkdir "$work/npm" && (cd "$pkg" && npm pack --silent --pack-destination "$work/npm" >/dev/null) || return 1
  tar -tzf "$work"/npm/vesk-detect-linux-arm64-*.tgz >"$work/npm/contents" || return 1
  for f in package/package.json package/bin/vesk-detect package/README.md package/THIRD_PARTY_NOTICES \
    package/LICENSE; do
    grep -qx "$f" "$work/npm/contents" || { echo "the linux-arm64 tarball has no $f"; return 1; }
  done
  tar -xzf "$work"/npm/vesk-detect-linux-arm64-*.tgz -C "$work/npm" &&
    file -b "$work/npm/package/bin/vesk-detect" | grep -q 'ARM aarch64' &&
    node -e 'const p = require(process.argv[1]); if (p.os[0] !== "linux" || p.cpu[0] !== "arm64") process.exit(1)' \
      "$work/npm/package/package.json" &&
    VESK_RUNNER="${qemu[*]}" bash tools/version.sh artifacts "$work/npm/package/bin/vesk-detect" \
      "$work"/npm/vesk-detect-linux-arm64-*.tgz &&
    "${qemu[@]}" "$work/npm/package/bin/vesk-detect" --self-test
}

report_step "cross-built for arm64" cross_build
if [ ${#report_failed_steps[@]} -eq 0 ]; then
  unit_tests "unit tests under qemu-user" vesk_tests
  unit_tests "concurrency tests under qemu-user" vesk_concurrency_tests
  report_step "--golden under qemu-user, as tests/golden/linux.txt" golden
  report_step "--self-test under qemu-user, as on x86-64" self_test
  report_step "--version under qemu-user" version
  report_step "the arm64 helper against PulseAudio and Xvfb: a recorder and a window" real_servers
  report_step "the npm package linux-arm64" npm_package
  report_script "the .deb for arm64" \
    env VESK_DEB_ARCH=arm64 VESK_RUNNER="${qemu[*]}" bash tools/deb_tests.sh "${1:-build-arm64}"
fi
report_end "arm64"
