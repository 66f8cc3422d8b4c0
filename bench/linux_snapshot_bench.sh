#!/bin/sh
# What one snapshot costs the Linux helper against real servers: a private
# PulseAudio server with 10 recorders (parecord) and an Xvfb display with 20
# windows (xlogo). Measured as poll round trips through the helper, less the
# same ping-pong through cat; the median and the 90th percentile of each.
#   full        audio listing + window list + rules + line
#   audio only  the same with DISPLAY unset (the window list fails at once)
#
# usage: bench/linux_snapshot_bench.sh [BINARY] [POLLS]   (defaults:
# build/vesk-detect, 500). Needs pulseaudio, parecord, Xvfb and xlogo. A
# script, not a test: the figures depend on the machine and are never asserted.
set -eu
binary=${1:-build/vesk-detect}
polls=${2:-500}
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }

exec python3 - "$binary" "$polls" "$(dirname "$0")" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

binary, polls = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[3])
from roundtrip import children, report, round_trips, start, start_pulse, stop_children, wait_for

tmp = tempfile.mkdtemp(prefix="vesk-bench-")
try:
    env = dict(os.environ, HOME=tmp, XDG_RUNTIME_DIR=tmp, XDG_CONFIG_HOME=tmp + "/config")
    env.pop("DISPLAY", None)
    start_pulse(tmp, env)
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp"], pass_fds=[w],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    children.append(xvfb)
    os.close(w)
    display = ":" + os.read(r, 64).decode().strip()
    os.close(r)
    for _ in range(10):
        start(["parecord", "/dev/null"], env)
    xenv = dict(env, DISPLAY=display)
    for i in range(20):
        start(["xlogo", "-geometry", f"200x200+{i * 10}+{i * 10}"], xenv)
    time.sleep(2)  # let the clients connect; the listing is what is measured

    base, _ = round_trips(["cat"], env, binary, polls)
    base_median = statistics.median(base)
    full, last = round_trips([binary], xenv, binary, polls)
    audio, _ = round_trips([binary], env, binary, polls)
    mic = last.count(b'"pid"')
    print(f"servers: PulseAudio with 10 recorders, Xvfb {display} with 20 windows; "
          f"last snapshot names {mic} pids")
    print(f"baseline (cat round trip) median {base_median * 1000:.3f} ms, subtracted below")
    report("full", full, base_median)
    report("audio only", audio, base_median)
finally:
    stop_children()
    shutil.rmtree(tmp, ignore_errors=True)
PY
