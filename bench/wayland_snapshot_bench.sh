#!/bin/sh
# What the Wayland window list costs a snapshot next to the X11 one, over the
# same windows: a headless sway with Xwayland showing 20 xlogo windows, each
# of which is both an X11 window and a toplevel in sway's toplevel list, and
# a private PulseAudio server with no recorder. Measured as poll round trips
# through the helper, less the same ping-pong through cat; the median and
# the 90th percentile of each.
#   X11 only      DISPLAY set: the X list through Xwayland
#   Wayland only  WAYLAND_DISPLAY set: the toplevel list, with each toplevel
#                 tied to its process through /proc
#   both          the session as a Wayland desktop runs it: both, merged
#
# usage: bench/wayland_snapshot_bench.sh [BINARY] [POLLS]   (defaults:
# build/vesk-detect, 500). Needs sway, Xwayland, xlogo, xhost and pulseaudio;
# under root, sway runs as the user nobody. A script, not a test: the figures depend
# on the machine and are never asserted.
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
    base_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env = dict(base_env, HOME=tmp, XDG_RUNTIME_DIR=tmp, XDG_CONFIG_HOME=tmp + "/config")
    start_pulse(tmp, env)

    run = os.path.join(tmp, "run")
    os.mkdir(run, 0o700)
    prefix = []
    if os.getuid() == 0:
        os.chmod(tmp, 0o755)  # for nobody to reach its runtime directory
        os.chown(run, 65534, 65534)
        prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
    with open(os.path.join(run, "config"), "w") as f:
        f.write(f"xwayland enable\nexec sh -c 'echo \"$DISPLAY\" > {run}/display.new && "
                f"mv {run}/display.new {run}/display'\n")
    os.chmod(os.path.join(run, "config"), 0o644)
    start(prefix + ["sway", "-c", run + "/config"],
          dict(base_env, XDG_RUNTIME_DIR=run, HOME=run, WLR_BACKENDS="headless",
               WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman"))
    def socket():
        names = [n for n in os.listdir(run) if n.startswith("wayland-") and "." not in n]
        return os.path.join(run, names[0]) if names else None
    wait_for(lambda: socket() and os.path.exists(run + "/display"))
    display = open(run + "/display").read().strip()
    if prefix:
        # Xwayland lets in its own user only: let root's clients in too.
        subprocess.run(prefix + ["xhost", "+si:localuser:root"], env=dict(base_env, DISPLAY=display),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    wenv = dict(env, WAYLAND_DISPLAY=socket())
    xenv = dict(env, DISPLAY=display)
    both = dict(wenv, DISPLAY=display)
    for i in range(20):
        start(["xlogo", "-geometry", f"200x200+{i * 10}+{i * 10}"], xenv)
    time.sleep(3)  # let the clients map; the listing is what is measured

    base, _ = round_trips(["cat"], env, binary, polls, skip_errors=True)
    base_median = statistics.median(base)
    x11, _ = round_trips([binary], xenv, binary, polls, skip_errors=True)
    wayland, last = round_trips([binary], wenv, binary, polls, skip_errors=True)
    merged, _ = round_trips([binary], both, binary, polls, skip_errors=True)
    print(f"sway with Xwayland {display}, 20 xlogo windows; no recorder")
    print(f"baseline (cat round trip) median {base_median * 1000:.3f} ms, subtracted below")
    report("X11 only", x11, base_median)
    report("Wayland only", wayland, base_median)
    report("both", merged, base_median)
finally:
    stop_children()
    shutil.rmtree(tmp, ignore_errors=True)
PY
