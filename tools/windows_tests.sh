#!/usr/bin/env bash
# The Windows helper, cross-built with MinGW-w64 and tested under Wine:
#   - the unit tests' .exe;
#   - --golden against tests/golden/windows.txt, --self-test, --version and
#     the usage, byte for byte; the .exe's version resource (python3-pefile);
#   - the detector as a child process (tools/windows/detector_check.py):
#     hello, polls, Wine's missing session enumerator reported once, the
#     windows of every kind that our window maker shows on an Xvfb screen,
#     our call recorder's cases (run; Wine's helper cannot see them), end of
#     input, host gone.
# Wine runs in a temporary prefix beside a private PulseAudio and Xvfb;
# all three are stopped at the end.
#
#   tools/windows_tests.sh [BUILD_DIR]     (default: build-windows)
#
# Exits non-zero when anything fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=${1:-build-windows}
jobs=${VESK_JOBS:-$(nproc 2>/dev/null || echo 2)}
export PATH="$PATH:/usr/lib/wine"  # wine64 and wineserver on Debian

failed=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

echo "-- building with MinGW-w64"
prefix=$(VESK_JOBS=$jobs bash tools/windows/deps.sh "$build/deps" | tail -n 1)
cmake -S . -B "$build/win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/toolchain.cmake" \
  -DVESK_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON \
  -DVESK_TESTS=ON >/dev/null
cmake --build "$build/win" -j "$jobs" --target vesk-detect vesk_tests vesk_window_maker \
  vesk_call_recorder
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

echo "-- unit tests under Wine"
rc=0
wine64 "$build/win/vesk_tests.exe" --gtest_brief=1 >"$tmp/unit.log" 2>&1 || rc=$?
tr -d '\r' <"$tmp/unit.log" | grep -v -E '^(ALSA lib|[0-9a-f]{4}:(fixme|err|warn):)' | tail -n 40
if [ $rc -eq 0 ] && grep -q '^\[  PASSED  \]' "$tmp/unit.log"; then pass "unit tests"
else fail "unit tests (status $rc)"; fi

echo "-- fixed outputs"
run_exe() {  # stdout file, stderr file, args...
  local o=$1 e=$2; shift 2
  local rc=0
  wine64 "$exe" "$@" >"$o" 2>"$tmp/stderr.raw" || rc=$?
  # Wine's own start-up chatter on standard error is not the helper's.
  grep -v -E '^(ALSA lib|[0-9a-f]{4}:(fixme|err|warn):)' "$tmp/stderr.raw" >"$e" || true
  return $rc
}
rc=0; run_exe "$tmp/golden" /dev/null --golden || rc=$?
if [ $rc -eq 0 ] && cmp -s "$tmp/golden" tests/golden/windows.txt; then pass "--golden"
else fail "--golden (status $rc) differs from tests/golden/windows.txt"; fi
# The other flavours' golden lines, but for the platform's name.
if cmp -s <(sed 's/"helper":"windows"/"helper":"linux"/' tests/golden/windows.txt) tests/golden/linux.txt
then pass "golden lines as on Linux but for the name"; else fail "golden lines differ from Linux's"; fi
rc=0; run_exe "$tmp/out" "$tmp/err" --self-test || rc=$?
if [ $rc -eq 0 ] && [ ! -s "$tmp/out" ] &&
  printf 'vesk-detect self-test: %s checks passed\n' "$(grep -o '[0-9]* checks' "$tmp/err" | cut -d' ' -f1)" |
  cmp -s - "$tmp/err"; then
  pass "--self-test: $(cat "$tmp/err")"
else fail "--self-test (status $rc): $(cat "$tmp/err")"; fi
if [ -x build/vesk-detect ]; then
  if build/vesk-detect --self-test 2>&1 | cmp -s - "$tmp/err"; then pass "--self-test as on Linux"
  else fail "--self-test differs from the Linux build's"; fi
fi
rc=0; run_exe "$tmp/out" "$tmp/err" --version || rc=$?
if [ $rc -eq 0 ] && printf '1.0.0\n' | cmp -s - "$tmp/out" && [ ! -s "$tmp/err" ]; then pass "--version"
else fail "--version (status $rc): $(od -c "$tmp/out" | head -n 2)"; fi
rc=0; run_exe "$tmp/out" "$tmp/err" --bogus || rc=$?
if [ $rc -eq 2 ] && [ ! -s "$tmp/out" ] &&
  printf 'usage: vesk-detect [--self-test | --golden | --version]\n' | cmp -s - "$tmp/err"; then
  pass "usage"
else fail "usage (status $rc): $(od -c "$tmp/err" | head -n 3)"; fi

# The file properties Windows shows, from the version resource.
# Debian's python3-pefile is for Debian's python.
if version=$(/usr/bin/python3 tools/windows/version_resource.py "$exe") &&
  [ "$version" = "1.0.0.0 1.0.0 1.0.0 vesk-detect.exe" ]; then
  pass "version resource: $version"
else fail "version resource: ${version:-none}"; fi

echo "-- the detector as a child process"
if VESK_EXPECT_SESSION_ERROR=1 python3 tools/windows/detector_check.py wine64 "$exe" \
  "$build/win/vesk_window_maker.exe" "$build/win/vesk_call_recorder.exe" "$tmp"; then
  pass "detector checks"
else
  fail "detector checks"
fi

# Without an audio server Wine lists no capture endpoint, as a Windows runner
# without an audio device: the recorder says so and the helper, with nothing
# to list, says nothing about sessions.
echo "-- no capture endpoint"
no_audio() {  # stdout file, exe, args...
  local o=$1; shift
  PULSE_SERVER=unix:/nonexistent wine64 "$@" >"$o" 2>/dev/null
}
rc=0; no_audio "$tmp/out" "$build/win/vesk_call_recorder.exe" started </dev/null || rc=$?
if [ $rc -eq 0 ] && tr -d '\r' <"$tmp/out" | grep -qx 'no-endpoint none-active'; then
  pass "call recorder without an endpoint: $(cat "$tmp/out")"
else fail "call recorder without an endpoint (status $rc): $(cat "$tmp/out")"; fi
rc=0; printf '{"type":"poll"}\n' | no_audio "$tmp/out" "$exe" || rc=$?
if [ $rc -eq 0 ] && [ "$(grep -c '"type":"snapshot","mic":\[\]' "$tmp/out")" -ge 1 ] &&
  ! grep -q '"type":"error"' "$tmp/out"; then
  pass "helper without an endpoint: an empty mic, no error line"
else fail "helper without an endpoint (status $rc): $(cat "$tmp/out")"; fi

if [ $failed -eq 0 ]; then echo "windows tests: all passed"; else echo "windows tests: $failed failed"; fi
[ $failed -eq 0 ]
