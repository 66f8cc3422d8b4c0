#!/usr/bin/env python3
"""One helper against real servers: a private PulseAudio (a null source as
the default) and an Xvfb screen, a real recorder (parecord) and a meeting
app's window (xlogo run under the executable name "zoom").

    servers_check.py WORK_DIR HELPER_COMMAND...

HELPER_COMMAND starts the helper, e.g. qemu-aarch64 build-arm64/vesk-detect. Checks, each as one line "ok: ..." or "FAIL: ...":
  - the hello line comes first and names the "linux" flavour;
  - a snapshot lists the recorder in "mic" (identity "pacat", name
    "parecord") and the meeting app's one window in "appWindows" (identity
    "zoom", count 1), with no error line;
  - once the recorder ends, a snapshot leaves it out;
  - at the end of its input the helper ends with status 0.
Every process started here is ended before it exits. Exits 1 when any check
fails.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

work, helper = sys.argv[1], sys.argv[2:]
failures = 0
started = []


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures += 1


def start(argv, env=None, **kw):
    p = subprocess.Popen(argv, env=env, **kw)
    started.append(p)
    return p


def wait_until(done, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done():
            return True
        time.sleep(0.05)
    return False


def connects(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


class Lines:
    """The helper's standard output, line by line, read on a thread."""

    def __init__(self, stream):
        self.lines, self.cond = [], threading.Condition()
        self.ended = False
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def next(self, limit):
        with self.cond:
            self.cond.wait_for(lambda: self.lines or self.ended, limit)
            return self.lines.pop(0) if self.lines else None


def snapshot_where(lines, want, limit, errors):
    deadline = time.monotonic() + limit
    while (left := deadline - time.monotonic()) > 0:
        line = lines.next(left)
        if line is None:
            return None
        message = json.loads(line)
        if message.get("type") == "error":
            errors.append(line.strip())
        if message.get("type") == "snapshot" and want(message):
            return message
    return None


def entry(snapshot, key, pid):
    return next((e for e in snapshot.get(key, []) if e.get("pid") == pid), None)


def main():
    pulse = os.path.join(work, "pulse")
    os.makedirs(os.path.join(pulse, "config"), exist_ok=True)
    native = os.path.join(pulse, "native")
    with open(os.path.join(pulse, "default.pa"), "w") as f:
        f.write("load-module module-null-sink sink_name=vsink\n"
                "load-module module-null-source source_name=vsource\n"
                "set-default-sink vsink\nset-default-source vsource\n"
                f"load-module module-native-protocol-unix auth-anonymous=1 socket={native}\n")
    # As root the daemon only warns; a home and runtime folder of its own, and
    # no session bus or user's configuration.
    quiet = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PULSE_SERVER", "WAYLAND_DISPLAY")}
    server_env = dict(quiet, HOME=pulse, XDG_RUNTIME_DIR=pulse, XDG_CONFIG_HOME=pulse + "/config",
                      DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
    with open(os.path.join(work, "pulseaudio.log"), "w") as log:
        daemon = start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--disallow-module-loading=no", "--log-target=stderr", "-F", pulse + "/default.pa"],
                       env=server_env, stdout=subprocess.DEVNULL, stderr=log)
    check(wait_until(lambda: connects(native) or daemon.poll() is not None, 20) and daemon.poll() is None,
          "a private PulseAudio server")

    read_end, write_end = os.pipe()
    start(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
          env=quiet, pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    check(number.isdigit(), "an Xvfb screen")
    display = ":" + number
    env = dict(quiet, PULSE_SERVER="unix:" + native, DISPLAY=display)

    # A meeting app by its executable's name.
    app = os.path.join(work, "zoom")
    shutil.copy(shutil.which("xlogo"), app)
    window = start([app, "-geometry", "400x300"], env=env)
    recorder = start(["parecord", "/dev/null"], env=env)

    h = start(helper, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    lines = Lines(h.stdout)
    hello = lines.next(30)
    check(hello is not None and json.loads(hello).get("type") == "hello"
          and json.loads(hello).get("helper") == "linux", f"hello line first: {hello!r}")
    errors = []
    seen = snapshot_where(lines, lambda s: entry(s, "mic", recorder.pid) and entry(s, "appWindows", window.pid),
                          60, errors)
    check(seen is not None, "a snapshot with the recorder and the meeting app's window")
    if seen:
        mic, app_windows = entry(seen, "mic", recorder.pid), entry(seen, "appWindows", window.pid)
        check((mic.get("bundleId"), mic.get("name")) == ("pacat", "parecord"), f"the recorder: {mic}")
        check((app_windows.get("bundleId"), app_windows.get("count")) == ("zoom", 1), f"the window: {app_windows}")
        print(json.dumps(seen), flush=True)
    check(not errors, f"no error line: {errors}")

    gone = recorder.pid
    recorder.terminate()
    recorder.wait(10)
    h.stdin.write('{"type":"poll"}\n')
    h.stdin.flush()
    check(snapshot_where(lines, lambda s: not entry(s, "mic", gone), 30, errors) is not None,
          "the recorder gone from a later snapshot")
    h.stdin.close()
    try:
        status = h.wait(30)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 0, f"ended with status 0 at the end of its input ({status})")


try:
    main()
finally:
    for p in reversed(started):
        if p.poll() is None:
            p.terminate()
    for p in started:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
sys.exit(1 if failures else 0)
