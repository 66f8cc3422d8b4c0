#!/usr/bin/env python3
"""The Windows helper's life as a child process, under Wine.

    detector_check.py WINE HELPER_EXE WINDOW_MAKER_EXE WORK_DIR

WINE is the program that runs a Windows executable here, or "-" on Windows.

Checks, each as one line "ok: ..." or "FAIL: ...":
  - the hello line comes first and names the "windows" flavour;
  - with an audio device whose sessions Wine cannot list, one error line
    says so for each missing call (IAudioSessionManager2's
    RegisterSessionNotification and GetSessionEnumerator, E_NOTIMPL), once;
  - each poll brings a snapshot; every line is compact printable ASCII
    ending in LF alone (no CR);
  - the windows of a meeting app (our window maker, run as Zoom.exe) are
    counted as the filter says: only the ones it marks counted;
  - end of input: the helper ends with status 0 within the 2 s fallback;
  - host gone: with its output closed, the helper ends with status 0 at
    the next line it writes.
Exits 1 when any check fails.
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

wine, helper, maker, work = sys.argv[1:5]
failures = 0


def command(exe):
    return [exe] if wine == "-" else [wine, exe]


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures += 1


class Lines:
    """Reads a pipe's lines on a thread of its own, keeping the raw bytes."""

    def __init__(self, stream):
        self.lines = []
        self.done = False
        self.cond = threading.Condition()
        threading.Thread(target=self._run, args=(stream,), daemon=True).start()

    def _run(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw)
                self.cond.notify_all()
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def wait_for(self, predicate, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.lines):
                left = end - time.monotonic()
                if left <= 0 or self.done:
                    return predicate(self.lines)
                self.cond.wait(left)
            return True


def parsed(lines):
    return [json.loads(raw) for raw in lines]


def snapshots(lines):
    return [m for m in parsed(lines) if m.get("type") == "snapshot"]


# The window maker under a meeting app's executable name.
zoom = os.path.join(work, "Zoom.exe")
shutil.copyfile(maker, zoom)
windows = subprocess.Popen(command(zoom), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
made = Lines(windows.stdout)
made.wait_for(lambda ls: any(l.startswith(b"ready") for l in ls), 60)
kinds = [l.decode().split() for l in made.lines]
counted = sum(1 for k in kinds if len(k) == 2 and k[1] == "1")
ready = [k for k in kinds if k and k[0] == "ready"]
check(bool(ready) and counted > 0, "the window maker made its windows: %s" % kinds)
maker_pid = int(ready[0][1]) if ready and len(ready[0]) > 1 else None

# The helper's life: hello, the error, polls, windows, end of input.
started = time.monotonic()
det = subprocess.Popen(command(helper), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
out = Lines(det.stdout)
out.wait_for(lambda ls: len(ls) >= 1, 60)
print("hello after %.2f s" % (time.monotonic() - started))
check(out.lines[:1] == [b'{"type":"hello","protocol":1,"helper":"windows","helperVersion":"1.0.0"}\n'],
      "hello first: %r" % out.lines[:1])
out.wait_for(lambda ls: len(snapshots(ls)) >= 1, 30)
for n in range(3):
    have = len(snapshots(out.lines))
    det.stdin.write(b'{"type":"poll"}\n')
    det.stdin.flush()
    check(out.wait_for(lambda ls: len(snapshots(ls)) > have, 10), "poll %d answered" % (n + 1))
    time.sleep(0.3)
det.stdin.close()
closed = time.monotonic()
try:
    status = det.wait(timeout=15)
except subprocess.TimeoutExpired:
    det.kill()
    status = None
elapsed = time.monotonic() - closed
check(status == 0 and elapsed < 4, "end of input: status %s after %.2f s" % (status, elapsed))
out.wait_for(lambda ls: False, 1)

lines = out.lines
check(all(l.endswith(b"\n") and not l.endswith(b"\r\n") and
          all(0x20 <= b < 0x7F for b in l[:-1]) for l in lines),
      "every line compact printable ASCII ending in LF alone")
errors = [m for m in parsed(lines) if m.get("type") == "error"]
# Wine 8 has neither the new-session notification (registered first) nor
# the session enumerator.
expected = [{"type": "error", "code": "E_AUDIO_SESSIONS",
             "message": "IAudioSessionManager2::%s failed: HRESULT 0x80004001" % call}
            for call in ("RegisterSessionNotification", "GetSessionEnumerator")]
if os.environ.get("VESK_EXPECT_SESSION_ERROR") == "1":
    check(errors == expected, "one error line each for Wine's missing session calls: %s" % errors)
else:
    check(all(e["code"] != "E_AUDIO_SESSIONS" or e in expected for e in errors),
          "no audio error but Wine's missing session calls: %s" % errors)
last = snapshots(lines)[-1] if snapshots(lines) else {}
zoom_windows = [a for a in last.get("appWindows", []) if a["bundleId"] == "Zoom.exe"]
check(len(zoom_windows) == 1 and zoom_windows[0]["count"] == counted and
      (maker_pid is None or zoom_windows[0]["pid"] == maker_pid),
      "Zoom.exe's windows: %s, expected %d counted (pid %s); last snapshot %s"
      % (zoom_windows, counted, maker_pid, json.dumps(last)))

# Host gone: the output's reading end closed; the next line fails.
det = subprocess.Popen(command(helper), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
first = det.stdout.readline()
check(first.startswith(b'{"type":"hello"'), "second run's hello")
det.stdout.close()
try:
    for _ in range(20):
        det.stdin.write(b'{"type":"poll"}\n')
        det.stdin.flush()
        if det.poll() is not None:
            break
        time.sleep(0.25)
except BrokenPipeError:
    pass
try:
    status = det.wait(timeout=10)
except subprocess.TimeoutExpired:
    det.kill()
    status = None
check(status == 0, "host gone: status %s" % status)

windows.stdin.close()
try:
    windows.wait(timeout=10)
except subprocess.TimeoutExpired:
    windows.kill()
sys.exit(1 if failures else 0)
