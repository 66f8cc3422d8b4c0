#!/usr/bin/env python3
"""The Windows helper's life as a child process, under Wine or on Windows.

    detector_check.py WINE HELPER_EXE WINDOW_MAKER_EXE CALL_RECORDER_EXE WORK_DIR

WINE is the program that runs a Windows executable here, or "-" on Windows.
VESK_EXPECT_SESSION_ERROR=1 says the helper runs under Wine, whose audio
session enumerator answers E_NOTIMPL.

Checks, each as one line "ok: ..." or "FAIL: ...":
  - the hello line comes first and names the "windows" flavour;
  - under Wine, one error line for each session call Wine lacks
    (IAudioSessionManager2's RegisterSessionNotification and
    GetSessionEnumerator, E_NOTIMPL), once; on Windows no audio-session
    error at all, Wine's lines least of all;
  - each poll brings a snapshot; every line is compact printable ASCII
    ending in LF alone (no CR);
  - the windows of a meeting app (our window maker, run as Zoom.exe) are
    counted as the filter says: only the ones it marks counted; on Windows
    GetLayeredWindowAttributes fails for the windows drawn with
    UpdateLayeredWindow, as the filter expects;
  - a call app's microphone (our call recorder), when the machine has a
    capture endpoint: started, it is in "mic" under its own pid and name and
    leaves it when it ends; opened but not started, or stopped, it is not;
    two streams in one process are one entry; started by a parent of another
    executable name it stands for itself, started as an embedded browser
    (msedgewebview2.exe) it is its parent's. Under Wine the recorder runs
    every case (the engine's own state of its session is checked) while the
    helper lists nobody. Without a capture endpoint the log says so and
    these cases are not run;
  - end of input: the helper ends with status 0 within the 2 s fallback;
  - host gone: with its output closed, the helper ends with status 0 at
    the next line it writes.
Exits 1 when any check fails.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

wine, helper, maker, recorder, work = sys.argv[1:6]
# The project's version, as CMakeLists.txt gives it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
    version = re.search(r"^project\(vesk-detect VERSION ([0-9.]+) ", f.read(), re.M).group(1).encode()
under_wine = os.environ.get("VESK_EXPECT_SESSION_ERROR") == "1"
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


def started(exe, *args):
    return subprocess.Popen(command(exe) + list(args), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def ended(process, timeout=10):
    """Closes the process's input and waits for it; its status, or None."""
    try:
        process.stdin.close()
    except OSError:
        pass
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


copies = 0


def copy_as(exe, name):
    """A copy of exe named name, in a folder of its own (a running program's
    file cannot be replaced on Windows)."""
    global copies
    copies += 1
    folder = os.path.join(work, "copy%d" % copies)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    shutil.copyfile(exe, path)
    return path


# The window maker under a meeting app's executable name.
windows = started(copy_as(maker, "Zoom.exe"))
made = Lines(windows.stdout)
made.wait_for(lambda ls: any(l.startswith(b"ready") for l in ls), 60)
kinds = [l.decode().split() for l in made.lines]
counted = sum(1 for k in kinds if len(k) == 2 and k[1] == "1")
ready = [k for k in kinds if k and k[0] == "ready"]
check(bool(ready) and counted > 0, "the window maker made its windows: %s" % kinds)
maker_pid = int(ready[0][1]) if ready and len(ready[0]) > 1 else None
attributes = [k for k in kinds if k and k[0] == "attributes"]
print("GetLayeredWindowAttributes after UpdateLayeredWindow: %s" % attributes)
if not under_wine:
    check(len(attributes) == 2 and all(k[2] == "failed" for k in attributes),
          "GetLayeredWindowAttributes fails for windows drawn with UpdateLayeredWindow")

# The helper, alive through the window and microphone cases.
begun = time.monotonic()
det = started(helper)
out = Lines(det.stdout)
out.wait_for(lambda ls: len(ls) >= 1, 60)
print("hello after %.2f s" % (time.monotonic() - begun))
check(out.lines[:1] == [b'{"type":"hello","protocol":1,"helper":"windows","helperVersion":"%s"}\n' % version],
      "hello first: %r" % out.lines[:1])
out.wait_for(lambda ls: len(snapshots(ls)) >= 1, 30)


def poll():
    """Asks for a snapshot; the new one, or None."""
    have = len(snapshots(out.lines))
    det.stdin.write(b'{"type":"poll"}\n')
    det.stdin.flush()
    if not out.wait_for(lambda ls: len(snapshots(ls)) > have, 10):
        return None
    return snapshots(out.lines)[-1]


for n in range(3):
    check(poll() is not None, "poll %d answered" % (n + 1))


def mic_until(wanted, timeout=8.0):
    """Polls until wanted(mic) holds or the time is up; the last mic."""
    end = time.monotonic() + timeout
    mic = None
    while True:
        snap = poll()
        mic = snap.get("mic") if snap else None
        if mic is not None and wanted(mic):
            return mic
        if time.monotonic() > end:
            return mic
        time.sleep(0.2)


def mic_stays(unwanted, seconds=1.5):
    """Polls for a while; the first mic for which unwanted(mic) held, or None."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        snap = poll()
        if snap and unwanted(snap.get("mic", [])):
            return snap.get("mic")
        time.sleep(0.2)
    return None


def entries(mic, pid):
    return [m for m in mic if m["pid"] == pid]


# A call app's microphone stream, case by case.
CASES = [  # case, executable names (parent first), the engine's states, whose entry
    ("started", ["CallRec.exe"], ["active"], "self"),
    ("opened", ["CallRec.exe"], ["inactive"], None),
    ("stopped", ["CallRec.exe"], ["inactive"], None),
    ("two", ["CallRec.exe"], ["active", "active"], "self"),
    ("started", ["CallHost.exe", "CallRec.exe"], ["active"], "self"),
    ("started", ["Zoom.exe", "msedgewebview2.exe"], ["active"], "parent"),
]
probe = started(copy_as(recorder, "CallRec.exe"), "opened")
probed = Lines(probe.stdout)
probed.wait_for(lambda ls: len(ls) >= 1, 30)
first = probed.lines[0].decode().split() if probed.lines else []
ended(probe)
if first[:1] == ["no-endpoint"]:
    print("no capture endpoint on this machine (%s): the call recorder's cases are not run; "
          "the helper's session path is exercised only as far as an empty endpoint list" % first[1])
    if wine == "-":
        print("::notice::no capture endpoint on this runner: microphone cases not run")
elif first[:1] != ["ready"]:
    check(False, "call recorder: %s" % probed.lines)
else:
    for case, names, states, whose in CASES:
        what = "%s, %s" % (case, " started by ".join(reversed(names)))
        if len(names) == 1:
            rec = started(copy_as(recorder, names[0]), case)
        else:
            child = copy_as(recorder, names[1])
            if wine != "-":  # the parent starts it by its Windows path
                child = subprocess.check_output(["winepath", "-w", child]).decode().strip()
            rec = started(copy_as(recorder, names[0]), "spawn", child, case)
        said = Lines(rec.stdout)
        said.wait_for(lambda ls: any(l.startswith(b"failed") for l in ls) or
                      (any(l.startswith(b"ready") for l in ls) and
                       (len(names) == 1 or any(l.startswith(b"parent") for l in ls))), 30)
        words = [l.decode().split() for l in said.lines]
        ready = next((w for w in words if w[:1] == ["ready"]), None)
        parent = next((int(w[1]) for w in words if w[:1] == ["parent"]), None)
        if ready is None:
            check(False, "call recorder (%s): %s" % (what, said.lines))
            ended(rec)
            continue
        pid = int(ready[1])
        check(ready[4::2] == states, "call recorder (%s): the engine says %s" % (what, ready[2:]))
        owner = parent if whose == "parent" else pid
        name = names[0] if whose == "parent" else names[-1]
        if under_wine:
            mic = mic_stays(lambda m: m != [])
            check(mic is None, "under Wine the helper lists nobody (%s): %s" % (what, mic))
        elif whose:
            want = [{"pid": owner, "bundleId": name}]
            mic = mic_until(lambda m: [{"pid": e["pid"], "bundleId": e["bundleId"]}
                                       for e in m if e["pid"] in (pid, parent)] == want)
            check(mic is not None and
                  [{"pid": e["pid"], "bundleId": e["bundleId"]}
                   for e in mic if e["pid"] in (pid, parent)] == want,
                  "%s: in mic as %s: %s" % (what, want, mic))
        else:
            mic = mic_stays(lambda m: entries(m, pid) != [])
            check(mic is None, "%s: not in mic: %s" % (what, mic))
        status = ended(rec)
        check(status == 0, "call recorder (%s) ended: status %s" % (what, status))
        if whose and not under_wine:
            mic = mic_until(lambda m: entries(m, owner) == [])
            check(mic is not None and entries(mic, owner) == [],
                  "%s: gone from mic when it ends: %s" % (what, mic))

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
session_errors = [e for e in errors if e.get("code") == "E_AUDIO_SESSIONS"]
# Wine 8 has neither the new-session notification (registered first) nor
# the session enumerator.
wine_lines = [{"type": "error", "code": "E_AUDIO_SESSIONS",
               "message": "IAudioSessionManager2::%s failed: HRESULT 0x80004001" % call}
              for call in ("RegisterSessionNotification", "GetSessionEnumerator")]
if under_wine:
    check(session_errors == wine_lines, "one error line each for Wine's missing session calls: %s"
          % errors)
else:
    check(not any(l in session_errors for l in wine_lines),
          "no session call answering E_NOTIMPL, as only Wine's do: %s" % errors)
    check(session_errors == [], "no audio-session error: %s" % errors)
last = snapshots(lines)[-1] if snapshots(lines) else {}
zoom_windows = [a for a in last.get("appWindows", []) if a["bundleId"] == "Zoom.exe"
                and a["pid"] == maker_pid]
check(len(zoom_windows) == 1 and zoom_windows[0]["count"] == counted,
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

ended(windows)
sys.exit(1 if failures else 0)
