#!/usr/bin/env bash
# The Windows helper, cross-built with MinGW-w64 and tested under Wine:
#   - the unit tests' .exe;
#   - --golden against tests/golden/windows.txt, --self-test, --version and
#     the usage, byte for byte; the .exe's version resource (python3-pefile);
#   - the detector as a child process (tools/windows/detector_check.py):
#     hello, polls, Wine's missing session enumerator reported once, the
#     windows of every kind that our window maker shows on an Xvfb screen,
#     our call recorder's cases (run; Wine's helper cannot see them), end of
#     input, host gone; without an audio server, the recorder and the helper
#     as on a machine with no capture endpoint.
#   - with LINUX_HELPER named, --self-test's report as that helper's.
# Wine runs in a temporary prefix beside a private PulseAudio and Xvfb;
# all three are stopped at the end. Reports as tools/lib/report.sh does.
#
#   tools/windows_tests.sh [BUILD_DIR [LINUX_HELPER]]   (default: build-windows)
#
# Exits non-zero when anything fails.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
. tools/lib/report.sh
. tools/packages.sh
build=${1:-build-windows}
linux_helper=${2:-}
jobs=${VESK_JOBS:-$(nproc 2>/dev/null || echo 2)}
export PATH="$PATH:/usr/lib/wine"  # wine64 and wineserver on Debian
install_packages windows || exit 1

build_exe() {
  local prefix
  prefix=$(VESK_JOBS=$jobs bash tools/windows/deps.sh "$build/deps" | tail -n 1) &&
    cmake -S . -B "$build/win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/toolchain.cmake" \
      -DVESK_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON \
      -DVESK_TESTS=ON >/dev/null &&
    cmake --build "$build/win" -j "$jobs" --target vesk-detect vesk_tests vesk_window_maker \
      vesk_call_recorder
}
report_step "build with MinGW-w64" build_exe || true
[ ${#report_failed_steps[@]} -eq 0 ] || { report_end "windows tests"; exit 1; }
exe="$build/win/vesk-detect.exe"

tmp=$(mktemp -d /tmp/vesk-windows.XXXXXX)
pids=()
cleanup() {
  WINEPREFIX="$tmp/prefix" wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A private X screen and audio server, and a fresh Wine prefix.
display=:$((70 + RANDOM % 200))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
mkdir -p "$tmp/pulse"
XDG_RUNTIME_DIR="$tmp/pulse" PULSE_RUNTIME_PATH="$tmp/pulse" HOME="$tmp" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  -L module-null-sink -L module-null-source \
  -L "module-native-protocol-unix socket=$tmp/pulse/native auth-anonymous=1" >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=$display WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PULSE_SERVER="unix:$tmp/pulse/native" XDG_RUNTIME_DIR="$tmp/pulse"
for _ in $(seq 50); do [ -S "$tmp/pulse/native" ] && break; sleep 0.1; done
echo "-- preparing a Wine prefix"
wine64 wineboot -i >/dev/null 2>&1 || true

# The unit tests' program once, its results in GoogleTest's XML: a skip
# without a reason fails it.
echo "== unit tests under Wine"
rc=0
# Wine reads a path without a drive letter against the current directory's
# drive; Z: is the Unix root.
wine64 "$build/win/vesk_tests.exe" --gtest_brief=1 --gtest_output="xml:Z:$tmp/unit.xml" >"$tmp/unit.log" 2>&1 ||
  rc=$?
tr -d '\r' <"$tmp/unit.log" | grep -v -E '^(ALSA lib|[0-9a-f]{4}:(fixme|err|warn):)' | tail -n 40
report_tests "unit tests under Wine" "$rc" gtest "$tmp/unit.xml"

run_exe() {  # stdout file, stderr file, args...
  local o=$1 e=$2; shift 2
  local rc=0
  wine64 "$exe" "$@" >"$o" 2>"$tmp/stderr.raw" || rc=$?
  # Wine's own start-up chatter on standard error is not the helper's.
  grep -v -E '^(ALSA lib|[0-9a-f]{4}:(fixme|err|warn):)' "$tmp/stderr.raw" >"$e" || true
  return $rc
}
golden() {
  run_exe "$tmp/golden" /dev/null --golden && cmp "$tmp/golden" tests/golden/windows.txt
}
# The other flavours' golden lines, but for the platform's name.
golden_as_linux() {
  cmp <(sed 's/"helper":"windows"/"helper":"linux"/' tests/golden/windows.txt) tests/golden/linux.txt
}
self_test() {
  run_exe "$tmp/out" "$tmp/selftest" --self-test || return 1
  cat "$tmp/selftest"
  [ ! -s "$tmp/out" ] &&
    printf 'vesk-detect self-test: %s checks passed\n' "$(grep -o '[0-9]* checks' "$tmp/selftest" | cut -d' ' -f1)" |
    cmp -s - "$tmp/selftest"
}
self_test_as_linux() {
  "$linux_helper" --self-test 2>&1 | cmp - "$tmp/selftest"
}
version() {
  run_exe "$tmp/out" "$tmp/err" --version || return 1
  printf '%s\n' "$(bash tools/version.sh)" | cmp - "$tmp/out" && [ ! -s "$tmp/err" ]
}
usage() {
  local rc=0
  run_exe "$tmp/out" "$tmp/err" --bogus || rc=$?
  [ $rc -eq 2 ] && [ ! -s "$tmp/out" ] &&
    printf 'usage: vesk-detect [--self-test | --golden | --version]\n' | cmp - "$tmp/err"
}
report_step "--golden as tests/golden/windows.txt" golden
report_step "golden lines as on Linux but for the name" golden_as_linux
report_step "--self-test" self_test
if [ -n "$linux_helper" ]; then
  report_step "--self-test as $linux_helper" self_test_as_linux
else
  echo "(no Linux helper named: --self-test not compared with one)"
fi

# The file properties Windows shows, from the version resource. Debian's
# python3-pefile is for Debian's python.
version_resource() {
  local version v
  version=$(/usr/bin/python3 tools/windows/version_resource.py "$exe") || return 1
  echo "$version"
  v=$(bash tools/version.sh)
  [ "$version" = "$v.0 $v $v vesk-detect.exe" ]
}
# Without an audio server Wine lists no capture endpoint, as a Windows runner
# without an audio device: the recorder says so and the helper, with nothing
# to list, says nothing about sessions.
no_audio() {  # stdout file, exe, args...
  local o=$1; shift
  PULSE_SERVER=unix:/nonexistent wine64 "$@" >"$o" 2>/dev/null
}
recorder_without_endpoint() {
  no_audio "$tmp/out" "$build/win/vesk_call_recorder.exe" started </dev/null || return 1
  cat "$tmp/out"
  tr -d '\r' <"$tmp/out" | grep -qx 'no-endpoint none-active'
}
helper_without_endpoint() {
  printf '{"type":"poll"}\n' | no_audio "$tmp/out" "$exe" || return 1
  [ "$(grep -c '"type":"snapshot","mic":\[\]' "$tmp/out")" -ge 1 ] &&
    ! grep -q '"type":"error"' "$tmp/out"
}
report_step "--version" version
report_step "usage" usage
report_step "version resource" version_resource
report_step "the detector as a child process" env VESK_EXPECT_SESSION_ERROR=1 \
  python3 tools/windows/detector_check.py wine64 "$exe" "$build/win/vesk_window_maker.exe" \
  "$build/win/vesk_call_recorder.exe" "$tmp"
report_step "call recorder without a capture endpoint" recorder_without_endpoint
report_step "helper without a capture endpoint: an empty mic, no error line" helper_without_endpoint
report_end "windows tests"
