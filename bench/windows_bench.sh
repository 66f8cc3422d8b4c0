#!/bin/sh
# The Windows helper under Wine next to the Linux build, each figure a ratio
# against a floor measured in the same run:
#   start to hello   from the spawn to the hello line read; floor: the spawn
#                    to exit of the same file doing nothing (`--version`:
#                    the system's cost of starting that program)
#   spawn to exit    input already at its end (hello, first snapshot, exit
#                    path); same floor
#   round trip       one poll written, its snapshot read (median of 50);
#                    floor: the same line ping-pong through `cat`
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

def start_to_hello(cmd, runs=10):
    samples = []
    for _ in range(runs):
        t = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, bufsize=0)
        p.stdout.readline()
        samples.append(time.perf_counter() - t)
        p.stdin.close()
        p.stdout.read()
        p.wait()
    return statistics.median(samples) * 1000

def round_trip(cmd, helper=True, runs=50):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, bufsize=0)
    def answer():
        while True:
            line = p.stdout.readline()
            if not line or not helper or line.startswith(b'{"type":"snapshot"'):
                return line
    if helper:
        answer()
        time.sleep(0.2)
    samples = []
    for _ in range(runs):
        t = time.perf_counter()
        p.stdin.write(POLL)
        answer()
        samples.append(time.perf_counter() - t)
        if helper:
            time.sleep(0.06)  # past the coalescing of announcements
    p.stdin.close()
    p.stdout.read()
    p.wait()
    return statistics.median(samples) * 1000

cat = round_trip(["cat"], helper=False)
rows = []
if os.access(linux, os.X_OK):
    rows.append(("linux", spawn_to_exit([linux, "--version"]), start_to_hello([linux]),
                 spawn_to_exit([linux]), round_trip([linux])))
rows.append(("windows under wine", spawn_to_exit(["wine64", exe, "--version"]),
             start_to_hello(["wine64", exe]), spawn_to_exit(["wine64", exe]),
             round_trip(["wine64", exe])))
print("floor for the round trip: a line through cat, %.3f ms" % cat)
print("%-20s %10s %18s %18s %18s" % ("build", "floor ms", "start to hello", "spawn to exit",
                                     "round trip"))
for name, floor, hello, spawn, trip in rows:
    print("%-20s %10.1f %9.1f ms %5.2fx %9.1f ms %5.2fx %8.2f ms %6.0fx"
          % (name, floor, hello, hello / floor, spawn, spawn / floor, trip, trip / cat))
PY
wineserver -k 2>/dev/null || true
[ -z "$own_prefix" ] || rm -rf "$own_prefix"
