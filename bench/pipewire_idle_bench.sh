#!/bin/sh
# What the helper asks of PipeWire's PulseAudio bridge while nothing changes:
# the recording streams are listed again every 2 s while any is open (the
# bridge does not announce every relink), and nothing is asked while nobody
# records. A private PipeWire (its core, WirePlumber, pipewire-pulse, a
# session bus) with RECORDERS parecord recorders, the helper reaching the
# bridge through a proxy socket that counts the helper's writes and the
# bytes each way, for IDLE seconds after the first snapshot and 3 s of
# settling; and the helper's CPU time over them. The same again with no
# recorder. A script, not a test: the figures are never asserted.
#
# usage: bench/pipewire_idle_bench.sh [BINARY] [IDLE_SECONDS] [RECORDERS]
# (defaults: build/vesk-detect, 60, 10). Needs dbus-daemon, pipewire,
# wireplumber, pipewire-pulse, pactl and parecord.
set -eu
binary=${1:-build/vesk-detect}
idle=${2:-60}
recorders=${3:-10}
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }

exec python3 - "$binary" "$idle" "$recorders" "$(dirname "$0")" <<'PY'
import os, select, shutil, socket, subprocess, sys, tempfile, threading, time

binary, idle, recorders = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, sys.argv[4])
from roundtrip import POLL, Proxy, start, stop_children, wait_for


def cpu_ms(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def streams(env):
    out = subprocess.run(["pactl", "list", "short", "source-outputs"], env=env,
                         capture_output=True).stdout
    return len(out.splitlines())


def measure(tmp, env, n):
    bridge = dict(env, PULSE_SERVER="unix:" + tmp + "/pulse/native")
    for _ in range(n):
        start(["parecord", "-d", "vsource", "/dev/null"], bridge)
    wait_for(lambda: streams(bridge) == n)
    path = tmp + "/proxy%d" % n
    proxy = Proxy(path, tmp + "/pulse/native")
    helper = subprocess.Popen([binary], env=dict(env, PULSE_SERVER="unix:" + path),
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, bufsize=0)
    helper.stdin.write(POLL)
    time.sleep(3)
    writes, up, down, cpu = proxy.writes, proxy.up, proxy.down, cpu_ms(helper.pid)
    time.sleep(idle)
    writes, up, down = proxy.writes - writes, proxy.up - up, proxy.down - down
    cpu = cpu_ms(helper.pid) - cpu
    helper.stdin.close()
    helper.wait(10)
    print("%2d recorders  idle %.0f s: %d writes to the bridge (%d bytes), %d bytes back; "
          "helper CPU %.0f ms" % (n, idle, writes, up, down, cpu))


tmp = tempfile.mkdtemp(prefix="vesk-pwbench-")
env = dict(os.environ, HOME=tmp, XDG_RUNTIME_DIR=tmp, XDG_CONFIG_HOME=tmp + "/config",
           XDG_STATE_HOME=tmp + "/state", DBUS_SESSION_BUS_ADDRESS="unix:path=" + tmp + "/bus")
for name in ("DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PULSE_SERVER"):
    env.pop(name, None)
try:
    start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
           "--address=unix:path=" + tmp + "/bus"], env)
    wait_for(lambda: os.path.exists(tmp + "/bus"))
    start(["pipewire"], env)
    wait_for(lambda: os.path.exists(tmp + "/pipewire-0"))
    start(["wireplumber"], env)
    start(["pipewire-pulse"], env)
    wait_for(lambda: os.path.exists(tmp + "/pulse/native"))
    bridge = dict(env, PULSE_SERVER="unix:" + tmp + "/pulse/native")
    wait_for(lambda: subprocess.run(
        ["pactl", "load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
         "sink_name=vsource", "channel_map=mono"], env=bridge, capture_output=True).returncode == 0)
    print("servers: a private PipeWire with its PulseAudio bridge")
    measure(tmp, env, 0)
    measure(tmp, env, recorders)
finally:
    stop_children()
    shutil.rmtree(tmp, ignore_errors=True)
PY
