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

exec python3 - "$binary" "$polls" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

binary, polls = sys.argv[1], int(sys.argv[2])
POLL = b'{"type":"poll"}\n'
children = []

def start(args, env=None, **kw):
    p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, **kw)
    children.append(p)
    return p

def wait_for(cond, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    raise SystemExit("timed out while setting up")

def round_trips(args, env):
    p = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    out = p.stdout
    def line():
        data = b""
        while not data.endswith(b"\n"):
            chunk = out.read(1)
            if not chunk:
                raise SystemExit("helper ended early")
            data += chunk
        return data
    if args[0] == binary:
        line(); line()  # hello, first snapshot
        for _ in range(20):  # warm up
            p.stdin.write(POLL); line()
    samples = []
    last = b""
    for _ in range(polls):
        t = time.perf_counter()
        p.stdin.write(POLL)
        last = line()
        samples.append(time.perf_counter() - t)
    p.stdin.close(); p.wait()
    return samples, last

def report(name, samples, base):
    s = sorted(samples)
    med = statistics.median(s) - base
    p90 = s[int(len(s) * 0.9)] - base
    print(f"{name:12s} median {med * 1000:7.3f} ms   p90 {p90 * 1000:7.3f} ms   (n={len(s)})")

tmp = tempfile.mkdtemp(prefix="vesk-bench-")
try:
    with open(os.path.join(tmp, "default.pa"), "w") as f:
        f.write("load-module module-null-sink sink_name=vsink\n"
                "load-module module-null-source source_name=vsource\n"
                "set-default-source vsource\n"
                f"load-module module-native-protocol-unix auth-anonymous=1 socket={tmp}/native\n")
    env = dict(os.environ, HOME=tmp, XDG_RUNTIME_DIR=tmp, XDG_CONFIG_HOME=tmp + "/config")
    env.pop("DISPLAY", None)
    start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
           "-F", tmp + "/default.pa"], env)
    wait_for(lambda: os.path.exists(tmp + "/native"))
    env["PULSE_SERVER"] = "unix:" + tmp + "/native"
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

    base, _ = round_trips(["cat"], env)
    base_median = statistics.median(base)
    full, last = round_trips([binary], xenv)
    audio, _ = round_trips([binary], env)
    mic = last.count(b'"pid"')
    print(f"servers: PulseAudio with 10 recorders, Xvfb {display} with 20 windows; "
          f"last snapshot names {mic} pids")
    print(f"baseline (cat round trip) median {base_median * 1000:.3f} ms, subtracted below")
    report("full", full, base_median)
    report("audio only", audio, base_median)
finally:
    for p in reversed(children):
        p.terminate()
    for p in children:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(tmp, ignore_errors=True)
PY
