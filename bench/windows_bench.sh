#!/bin/sh
# The Windows helper under Wine next to the Linux build, two figures each:
#   spawn to exit   start with input already at its end, until the process
#                   has ended (hello, first snapshot, exit path)
#   round trip      one poll written, its snapshot read (median of 50)
# Wine's own cost is shown by the same spawn of a trivial Windows program
# (the helper's --version).
#
# usage: bench/windows_bench.sh [WINDOWS_EXE] [LINUX_BINARY]
#   (defaults: build-windows/win/vesk-detect.exe, build/vesk-detect)
# Needs wine64 and a running wineserver's prefix in WINEPREFIX (made here in
# a temporary folder when unset, and stopped at the end). A script, not a
# test: its figures depend on the machine and are never asserted.
set -eu
exe=${1:-build-windows/win/vesk-detect.exe}
linux=${2:-build/vesk-detect}
PATH="$PATH:/usr/lib/wine"
own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/vesk-wine-bench.XXXXXX)
  own_prefix=$WINEPREFIX
  export WINEPREFIX
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64 wineboot -i >/dev/null 2>&1 || true

python3 - "$exe" "$linux" <<'PY'
import os, statistics, subprocess, sys, time

exe, linux = sys.argv[1], sys.argv[2]
POLL = b'{"type":"poll"}\n'

def spawn_to_exit(cmd, runs=10):
    samples = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1000

def round_trip(cmd, runs=50):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
    def snapshot():
        while True:
            line = p.stdout.readline()
            if not line or line.startswith(b'{"type":"snapshot"'):
                return line
    snapshot()
    time.sleep(0.2)
    samples = []
    for _ in range(runs):
        t = time.perf_counter()
        p.stdin.write(POLL)
        snapshot()
        samples.append(time.perf_counter() - t)
        time.sleep(0.06)  # past the coalescing of announcements
    p.stdin.close()
    p.wait()
    return statistics.median(samples) * 1000

rows = []
if os.access(linux, os.X_OK):
    rows.append(("linux", spawn_to_exit([linux]), spawn_to_exit([linux, "--version"]),
                 round_trip([linux])))
rows.append(("windows under wine", spawn_to_exit(["wine64", exe]),
             spawn_to_exit(["wine64", exe, "--version"]), round_trip(["wine64", exe])))
print("%-20s %16s %20s %16s" % ("build", "spawn to exit ms", "--version spawn ms", "round trip ms"))
for name, s, v, r in rows:
    print("%-20s %16.1f %20.1f %16.2f" % (name, s, v, r))
PY
wineserver -k 2>/dev/null || true
[ -z "$own_prefix" ] || rm -rf "$own_prefix"
