#!/bin/sh
# What answering from memory buys the Linux helper, against real servers (a
# private PulseAudio and an Xvfb display managed by openbox), each figure a
# ratio to a floor measured in the same run:
#   round trip   poll round trip, 10 recorders and 20 windows, against the
#                same ping-pong through cat
#   idle         requests the helper writes to the audio and X servers while
#                nothing changes for IDLE seconds, counted by proxy sockets
#                it reaches the servers through (writes after the first
#                snapshot and 3 s of settling; 0 is the goal)
#   change line  a recorder's start to the snapshot line that names it,
#                with no poll, against the 50 ms coalescing
#   one shot     start, one poll, end of input, against the stock tools
#                (pactl list source-outputs, xprop -root, xwininfo -root
#                -tree, one after the other); start to hello against
#                sh -c true
#   large        50 recorders and 200 windows: round trip, and the helper's
#                resident memory (VmRSS, VmHWM) at the end
#
# usage: bench/linux_memory_bench.sh [BINARY] [IDLE_SECONDS] [TEST_CLIENT]
# (defaults: build/vesk-detect, 60, build/vesk_test_client, which shows the
# 200 windows from one process). Needs pulseaudio, parecord, pactl, Xvfb,
# openbox, xlogo, xprop and xwininfo. A script, not a test: the figures
# depend on the machine and are never asserted.
set -eu
binary=${1:-build/vesk-detect}
idle=${2:-60}
client=${3:-build/vesk_test_client}
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }

exec python3 - "$binary" "$idle" "$client" "$(dirname "$0")" <<'PY'
import os, select, shutil, socket, statistics, subprocess, sys, tempfile, threading, time

binary, idle, client = sys.argv[1], float(sys.argv[2]), sys.argv[3]
sys.path.insert(0, sys.argv[4])
from roundtrip import POLL, Proxy, children, start, start_pulse, stop_children, wait_for


def median(xs):
    return statistics.median(xs)


def answers(xenv, prop="_NET_SUPPORTING_WM_CHECK"):
    """What xprop prints of a root property; empty while the display does
    not answer (it prints the property's absence once it does)."""
    return subprocess.run(["xprop", "-root", prop], env=xenv, capture_output=True).stdout


def xserver(env):
    # A display number picked with -displayfd can be taken by someone else's
    # server starting at the same moment, and then this one ends: try again.
    for _ in range(5):
        r, w = os.pipe()
        x = start(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0",
                   "1920x1080x24"], env, pass_fds=[w])
        os.close(w)
        display = ":" + os.read(r, 64).decode().strip()
        os.close(r)
        xenv = dict(env, DISPLAY=display)
        deadline = time.monotonic() + 10
        while x.poll() is None and time.monotonic() < deadline and not answers(xenv):
            time.sleep(0.1)
        if x.poll() is None:
            break
    start(["openbox", "--sm-disable"], xenv)
    wait_for(lambda: b"_NET_SUPPORTING_WM_CHECK(WINDOW)" in answers(xenv, "_NET_SUPPORTING_WM_CHECK"))
    return display, xenv


def windows_listed(xenv):
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], env=xenv,
                         capture_output=True).stdout
    return out.count(b"0x")


def recorders(n, env):
    for _ in range(n):
        start(["parecord", "/dev/null"], env)
    wait_for(lambda: len(subprocess.run(["pactl", "list", "short", "source-outputs"], env=env,
                                        capture_output=True).stdout.splitlines()) >= n)


def lines_of(p):
    buf = b""
    while True:
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            return
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            yield line


def ping_pong(args, env, polls, skip=0):
    """Round trips of a poll through `args` (the helper, whose first `skip`
    lines are read first, or cat); lines are read in blocks, not byte by
    byte, so that a long answer costs no more reads than a short one."""
    p = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lines = lines_of(p)
    for _ in range(skip):
        next(lines)
    samples = []
    for i in range(polls + 20):  # the first 20 warm up
        t = time.perf_counter()
        p.stdin.write(POLL)
        last = next(lines)
        if i >= 20:
            samples.append(time.perf_counter() - t)
    return samples, last, p


def rss(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS", "VmHWM")):
                k, v = line.split(":")
                out[k] = int(v.split()[0])
    return out


tmp = tempfile.mkdtemp(prefix="vesk-bench-")
try:
    env = dict(os.environ, HOME=tmp, XDG_RUNTIME_DIR=tmp, XDG_CONFIG_HOME=tmp + "/config")
    env.pop("DISPLAY", None)
    start_pulse(tmp, env)
    display, xenv = xserver(env)
    recorders(10, env)
    for i in range(20):
        start(["xlogo", "-geometry", f"200x200+{i * 10}+{i * 10}"], xenv)
    wait_for(lambda: windows_listed(xenv) >= 20)
    print(f"servers: PulseAudio with 10 recorders, Xvfb {display} with openbox and 20 windows")

    # Idle: through proxies that count the helper's writes to each server.
    number = int(display[1:]) + 50
    xproxy = Proxy(f"/tmp/.X11-unix/X{number}", f"/tmp/.X11-unix/X{display[1:]}")
    pproxy = Proxy(tmp + "/pulse-proxy", tmp + "/native")
    # The proxy passes no descriptors, so libpulse is told not to hand over
    # shared memory; it talks over the socket alone.
    with open(tmp + "/client.conf", "w") as f:
        f.write("enable-shm = no\nenable-memfd = no\n")
    penv = dict(xenv, DISPLAY=f":{number}", PULSE_SERVER="unix:" + tmp + "/pulse-proxy",
                PULSE_CLIENTCONFIG=tmp + "/client.conf")
    p = subprocess.Popen([binary], env=penv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lines = lines_of(p)
    next(lines); next(lines)  # hello, first snapshot
    time.sleep(3)
    before = (pproxy.writes, xproxy.writes)
    ticks = errors = 0
    t_end = time.monotonic() + idle
    while time.monotonic() < t_end:
        line = next(lines)
        ticks += 1
        errors += b'"error"' in line
    after = (pproxy.writes, xproxy.writes)
    p.stdin.close(); p.wait()
    os.unlink(f"/tmp/.X11-unix/X{number}")
    print(f"idle {idle:.0f} s  {ticks} tick snapshots; writes to the audio server "
          f"{after[0] - before[0]}, to the X server {after[1] - before[1]} "
          f"(at start: {before[0]} and {before[1]}); error lines {errors}")

    # Round trip (after the idle stretch: the desktop has settled by then).
    base, _, cat = ping_pong(["cat"], env, 500)
    cat.stdin.close(); cat.wait()
    rt, last, p = ping_pong([binary], xenv, 500, skip=2)
    p.stdin.close(); p.wait()
    pids = last.count(b'"pid"')
    print(f"round trip    median {median(rt) * 1e3:.3f} ms (cat {median(base) * 1e3:.3f} ms, "
          f"{median(rt) / median(base):.1f}x); p90 {sorted(rt)[450] * 1e3:.3f} ms; "
          f"last snapshot names {pids} pids")

    # A recorder's start to the change line that names it, next to its start
    # to the server's own event (pactl subscribe): the floor, which holds
    # parecord's start and connection.
    events = []
    sub = subprocess.Popen(["pactl", "subscribe"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, bufsize=0)
    children.append(sub)

    def heard():
        for line in lines_of(sub):
            if b"'new' on source-output" in line:
                events.append(time.perf_counter())

    threading.Thread(target=heard, daemon=True).start()
    p = subprocess.Popen([binary], env=xenv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lines = lines_of(p)
    next(lines); next(lines)
    delays, floors = [], []
    for _ in range(15):
        seen = len(events)
        t = time.perf_counter()
        r = subprocess.Popen(["parecord", "/dev/null"], env=env, stdin=subprocess.DEVNULL)
        needle = f'"pid":{r.pid},'.encode()
        for line in lines:
            if needle in line:
                break
        delays.append(time.perf_counter() - t)
        wait_for(lambda: len(events) > seen)
        floors.append(events[seen] - t)
        r.terminate(); r.wait()
        for line in lines:  # its end shows before the next start
            if needle not in line:
                break
    p.stdin.close(); p.wait()
    print(f"change line   median {median(delays) * 1e3:.1f} ms from a recorder's start; the "
          f"server's event {median(floors) * 1e3:.1f} ms; the helper's part "
          f"{median([d - f for d, f in zip(delays, floors)]) * 1e3:.1f} ms (median of each start's "
          f"difference; the 50 ms coalescing starts at its client's event, which comes first)")

    # One shot, against the stock tools; start to hello against sh -c true.
    def timed(f, n=20):
        samples = []
        for _ in range(n):
            t = time.perf_counter(); f(); samples.append(time.perf_counter() - t)
        return median(samples)

    def one_shot():
        subprocess.run([binary], env=xenv, input=POLL, capture_output=True)

    def stock():
        for args in (["pactl", "list", "source-outputs"], ["xprop", "-root"],
                     ["xwininfo", "-root", "-tree"]):
            subprocess.run(args, env=xenv, capture_output=True)

    def hello():
        q = subprocess.Popen([binary], env=xenv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             bufsize=0)
        q.stdout.readline()
        t = time.perf_counter()
        q.stdin.close(); q.stdout.read(); q.wait()
        return t

    def to_hello():
        samples = []
        for _ in range(20):
            t = time.perf_counter()
            samples.append(hello() - t)
        return median(samples)

    shot, tools = timed(one_shot), timed(stock)
    sh = timed(lambda: subprocess.run(["sh", "-c", "true"]))
    h = to_hello()
    print(f"one shot      {shot * 1e3:.1f} ms, stock tools {tools * 1e3:.1f} ms ({shot / tools:.2f}x)")
    print(f"to hello      {h * 1e3:.1f} ms, sh -c true {sh * 1e3:.1f} ms ({h / sh:.2f}x)")

    # Large: 50 recorders, 200 windows from one process.
    recorders(40, env)
    if os.access(client, os.X_OK):
        # It lives while its standard input is open.
        children.append(subprocess.Popen(
            [client], env=dict(xenv, VTC_WINDOWS=",".join(["300x300"] * 180)),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_for(lambda: windows_listed(xenv) >= 200, 60)
    base, _, cat = ping_pong(["cat"], env, 500)
    cat.stdin.close(); cat.wait()
    samples, last, p = ping_pong([binary], xenv, 500, skip=2)
    mem = rss(p.pid)
    p.stdin.close(); p.wait()
    print(f"large         50 recorders, {windows_listed(xenv)} windows: round trip median "
          f"{median(samples) * 1e3:.3f} ms (cat {median(base) * 1e3:.3f} ms, "
          f"{median(samples) / median(base):.1f}x); resident {mem['VmRSS'] / 1024:.1f} MiB "
          f"(peak {mem['VmHWM'] / 1024:.1f} MiB)")
finally:
    stop_children()
    shutil.rmtree(tmp, ignore_errors=True)
PY
