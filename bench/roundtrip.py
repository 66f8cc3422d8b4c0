"""What the snapshot benchmarks share: child processes that end with the
script, waits with a deadline, poll round trips through the helper (or the
same ping-pong through cat), their report, a private PulseAudio server, and a proxy that counts what
crosses a Unix socket."""
import os, select, socket, statistics, subprocess, threading, time

POLL = b'{"type":"poll"}\n'
children = []


def start(args, env=None, **kw):
    p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, **kw)
    children.append(p)
    return p


def stop_children():
    """Ends every child started here: TERM, then KILL after 5 s."""
    for p in reversed(children):
        if p.stdin:
            p.stdin.close()
        p.terminate()
    for p in children:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()


def wait_for(cond, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    raise SystemExit("timed out while setting up: " + getattr(cond, "__qualname__", "?"))


def round_trips(args, env, binary, polls, skip_errors=False):
    """Times `polls` round trips; `binary` is the helper, whose hello and
    first snapshot are read first; with `skip_errors` an error line before
    an answer is read past."""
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
        if skip_errors and b'"error"' in last:
            last = line()
        samples.append(time.perf_counter() - t)
    p.stdin.close(); p.wait()
    return samples, last


def report(name, samples, base):
    s = sorted(samples)
    med = statistics.median(s) - base
    p90 = s[int(len(s) * 0.9)] - base
    print(f"{name:13s} median {med * 1000:7.3f} ms   p90 {p90 * 1000:7.3f} ms   (n={len(s)})")


def start_pulse(tmp, env):
    """A PulseAudio server with a null sink and source on a socket in `tmp`;
    sets PULSE_SERVER in `env` once it listens."""
    with open(os.path.join(tmp, "default.pa"), "w") as f:
        f.write("load-module module-null-sink sink_name=vsink\n"
                "load-module module-null-source source_name=vsource\n"
                "set-default-source vsource\n"
                f"load-module module-native-protocol-unix auth-anonymous=1 socket={tmp}/native\n")
    start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
           "-F", tmp + "/default.pa"], env)
    wait_for(lambda: os.path.exists(tmp + "/native"))
    env["PULSE_SERVER"] = "unix:" + tmp + "/native"


class Proxy:
    """A Unix socket that forwards each connection to `target` and counts
    what goes each way: `writes` from its clients (each recv from a client is
    one write of theirs, or part of one), `up` and `down` bytes."""

    def __init__(self, path, target):
        self.target, self.writes, self.up, self.down = target, 0, 0, 0
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            c, _ = self.listener.accept()
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.target)
            threading.Thread(target=self.pump, args=(c, s), daemon=True).start()

    def pump(self, c, s):
        pair = {c: s, s: c}
        while True:
            ready, _, _ = select.select([c, s], [], [])
            for r in ready:
                data = r.recv(65536)
                if not data:
                    c.close(); s.close()
                    return
                if r is c:
                    self.writes += 1
                    self.up += len(data)
                else:
                    self.down += len(data)
                pair[r].sendall(data)
