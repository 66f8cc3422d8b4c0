#!/bin/sh
# Measures the detector binary against plain baselines and prints figures:
#   start-up   spawn to first snapshot line, against spawning /bin/true
#   round trip one poll answered, against the same ping-pong through cat
#   idle       CPU time and voluntary context switches of all threads over
#              an idle stretch (one wakeup per 3 s tick is the goal)
#   flood      100000 polls written at once: every one answered
#   junk       random bytes with and without line feeds around real polls
#   memory     peak resident set size (VmHWM) after the flood and the junk
#
# usage: bench/detector_bench.sh [BINARY] [IDLE_SECONDS]   (defaults:
# build/vesk-detect, 60). Linux only: it reads /proc. A script, not a test:
# its figures depend on the machine and are never asserted.
set -eu
binary=${1:-build/vesk-detect}
idle=${2:-60}
[ -x "$binary" ] || { echo "no binary at $binary" >&2; exit 1; }

exec python3 - "$binary" "$idle" <<'EOF'
import os, statistics, subprocess, sys, threading, time

binary, idle = sys.argv[1], float(sys.argv[2])
POLL = b'{"type":"poll"}\n'
TICK = os.sysconf("SC_CLK_TCK")

def median_ms(samples):
    return statistics.median(samples) * 1000

def spawn(args):
    return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

def read_line(stream):
    return stream.readline()

def until_snapshot(p):
    while True:
        line = read_line(p.stdout)
        if not line or line.startswith(b'{"type":"snapshot"'):
            return line

def finish(p):
    p.stdin.close()
    p.stdout.read()
    return p.wait()

# Start-up.
runs = 30
true_t, det_t = [], []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(["/bin/true"])
    true_t.append(time.perf_counter() - t)
    t = time.perf_counter()
    p = spawn([binary])
    until_snapshot(p)
    det_t.append(time.perf_counter() - t)
    finish(p)
print(f"start-up: first snapshot {median_ms(det_t):.2f} ms, /bin/true {median_ms(true_t):.2f} ms, "
      f"ratio {statistics.median(det_t) / statistics.median(true_t):.2f} (median of {runs})")

# Round trip.
def ping_pong(p, n, expect_snapshot):
    samples = []
    for _ in range(n):
        t = time.perf_counter()
        p.stdin.write(POLL)
        line = read_line(p.stdout)
        samples.append(time.perf_counter() - t)
        assert line.startswith(b'{"type":"snapshot"') if expect_snapshot else line == POLL, line
    return samples

n = 2000
p = spawn([binary])
until_snapshot(p)
det_rt = ping_pong(p, n, True)
finish(p)
p = spawn(["cat"])
cat_rt = ping_pong(p, n, False)
finish(p)
print(f"round trip: poll {median_ms(det_rt) * 1000:.1f} us, cat {median_ms(cat_rt) * 1000:.1f} us, "
      f"ratio {statistics.median(det_rt) / statistics.median(cat_rt):.2f} (median of {n})")

# Idle: all threads of the process, from /proc.
def threads_usage(pid):
    cpu, switches, names = 0, 0, {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        with open(f"{base}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu += int(fields[11]) + int(fields[12])
        with open(f"{base}/status") as f:
            status = dict(l.split(":", 1) for l in f if ":" in l)
        v = int(status["voluntary_ctxt_switches"])
        switches += v
        names[status["Name"].strip() + "/" + tid] = v
    return cpu / TICK, switches, names

def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

p = spawn([binary])
until_snapshot(p)
snapshots = [0]
def drain_output():
    for line in iter(p.stdout.readline, b""):
        if line.startswith(b'{"type":"snapshot"'):
            snapshots[0] += 1
drain = threading.Thread(target=drain_output, daemon=True)
drain.start()
cpu0, sw0, names0 = threads_usage(p.pid)
time.sleep(idle)
cpu1, sw1, names1 = threads_usage(p.pid)
per_thread = {k: names1[k] - names0.get(k, 0) for k in names1}
ticks = idle / 3
print(f"idle {idle:.0f} s: {snapshots[0]} snapshot lines, CPU {1000 * (cpu1 - cpu0):.0f} ms, "
      f"voluntary switches {sw1 - sw0} ({(sw1 - sw0) / ticks:.2f} per 3 s tick); by thread {per_thread}")

# Flood, then memory.
count = 100000
before = snapshots[0]
t = time.perf_counter()
writer = threading.Thread(target=lambda: (p.stdin.write(POLL * count), p.stdin.flush()))
writer.start()
deadline = time.time() + 300
while snapshots[0] - before < count and time.time() < deadline:
    time.sleep(0.01)
got = snapshots[0] - before
writer.join()
elapsed = time.perf_counter() - t
print(f"flood: {count} polls, {got} snapshot lines in {elapsed:.2f} s (timer ticks included)")

# Junk: 8 MiB of seeded random bytes, half of it with its line feeds taken
# out (lines up to 1 MiB long), between 1000 real polls on lines of their own.
import random
rng = random.Random(7)
polls = 1000
parts = []
for i in range(polls):
    block = rng.randbytes(8 << 10)
    if i % 2:
        block = block.replace(b"\n", b"")
    parts.append(block + b"\n" + POLL)
parts.insert(polls // 2, rng.randbytes(1 << 20).replace(b"\n", b"") + b"\n")
before = snapshots[0]
writer = threading.Thread(target=lambda: (p.stdin.write(b"".join(parts)), p.stdin.flush()))
writer.start()
deadline = time.time() + 120
while snapshots[0] - before < polls and time.time() < deadline:
    time.sleep(0.01)
writer.join()
time.sleep(0.5)
print(f"junk: {snapshots[0] - before} of {polls} real polls answered")
print(f"memory: peak RSS {peak_rss_kib(p.pid)} KiB")
p.stdin.close()
print(f"exit status {p.wait()}")
EOF
