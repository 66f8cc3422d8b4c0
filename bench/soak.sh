#!/usr/bin/env bash
# Soak: the helper runs for DURATION seconds against a private PulseAudio
# server and, when Xvfb is installed, a private X display. A recorder keeps
# one stream open on the server and the stream is muted and unmuted every
# 10 ms: each toggle is a real change announcement from the server. The
# host polls every 100 ms and reads every line.
#
# Every 10 s it samples the helper's resident memory, open descriptors and
# threads. It fails when, after the first minute (or tenth of the run),
# memory grows by more than 1 MiB or descriptors or threads change at all,
# when a line is cut or not JSON, or when the helper does not end with 0
# once its input closes.
#
#   bench/soak.sh [DURATION_SECONDS] [BINARY]     (either order)
#   defaults: 3600 seconds, build/vesk-detect
set -euo pipefail

duration=3600
binary=build/vesk-detect
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+$ ]]; then duration=$arg; else binary=$arg; fi
done
[ -x "$binary" ] || { echo "no helper binary at $binary" >&2; exit 2; }
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
for tool in pulseaudio parecord pactl python3; do
  command -v "$tool" >/dev/null || { echo "soak needs $tool" >&2; exit 2; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# The audio server: a null source to record from, its own sockets, nothing
# of the user's.
cat >"$dir/default.pa" <<EOF
load-module module-null-sink sink_name=vsink
load-module module-null-source source_name=vsource
set-default-source vsource
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-cli-protocol-unix socket=$dir/cli
EOF
server_env=(env -u DISPLAY -u PULSE_SERVER HOME="$dir" XDG_RUNTIME_DIR="$dir"
  XDG_CONFIG_HOME="$dir/config" DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent)
"${server_env[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disallow-module-loading=no --log-target=stderr -F "$dir/default.pa" 2>"$dir/pulseaudio.log" &
pids+=($!)
export PULSE_SERVER=unix:$dir/native
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null || { echo "the audio server did not start" >&2; cat "$dir/pulseaudio.log" >&2; exit 1; }

display=""
if command -v Xvfb >/dev/null; then
  Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 >"$dir/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/display" ] && break; sleep 0.1; done
  display=:$(head -n 1 "$dir/display")
fi

parecord --device=vsource --raw /dev/null &
pids+=($!)
stream=""
for _ in $(seq 100); do
  stream=$(pactl list short source-outputs | awk 'NR == 1 { print $1 }')
  [ -n "$stream" ] && break
  sleep 0.1
done
[ -n "$stream" ] || { echo "the recorder has no stream" >&2; exit 1; }

# The helper, with the host's two ends: a FIFO for its input, a file for its output.
mkfifo "$dir/in"
if [ -n "$display" ]; then export DISPLAY=$display; else unset DISPLAY; fi
"$binary" <"$dir/in" >"$dir/out" 2>"$dir/err" &
helper=$!
exec {host}>"$dir/in"

# A sleep without a process per nap.
exec {nap}<> <(:)
nap() { read -r -t "$1" -u "$nap" || true; }

( while :; do printf '{"type":"poll"}\n' >&"$host" || exit 0; nap 0.1; done ) &
poller=$!
pids+=("$poller")
# Mute and unmute through the server's command socket, 100 times a second.
python3 - "$dir/cli" "$stream" <<'EOF_TOGGLE' &
import os, select, socket, sys, time
cli = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
cli.connect(sys.argv[1])
cli.setblocking(False)
mute, due = 1, time.monotonic()
while True:
    cli.sendall(f"set-source-output-mute {sys.argv[2]} {mute}\n".encode())
    mute ^= 1
    due += 0.01
    while True:  # drop the server's prompts while waiting for the next toggle
        left = due - time.monotonic()
        if left <= 0: break
        if select.select([cli], [], [], left)[0] and not cli.recv(65536): sys.exit(0)
EOF_TOGGLE
toggler=$!
pids+=("$toggler")

sample() {  # seconds rss_kib fds threads lines
  local rss fds threads
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$helper/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$helper/status")
  fds=$(find "/proc/$helper/fd" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$1 $rss $fds $threads $(wc -l <"$dir/out")"
}

echo "soak: ${duration}s, helper $binary, pid $helper, stream $stream, display ${display:-none}"
echo "seconds rss_kib fds threads lines"
start=$SECONDS
: >"$dir/samples"
while [ $((SECONDS - start)) -lt "$duration" ]; do
  kill -0 "$helper" 2>/dev/null || { echo "the helper ended early" >&2; exit 1; }
  sample $((SECONDS - start)) | tee -a "$dir/samples"
  nap 10
done
sample $((SECONDS - start)) | tee -a "$dir/samples"

# The host closes its end: the helper must end with 0 on its own.
kill "$toggler" "$poller" 2>/dev/null || true
exec {host}>&-
status=0
for _ in $(seq 50); do kill -0 "$helper" 2>/dev/null || break; nap 0.1; done
wait "$helper" || status=$?

python3 - "$dir/out" "$dir/samples" "$status" "$duration" <<'EOF'
import json, sys
out, samples, status, duration = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(out, 'rb').read()
ok = True
lines = data.split(b'\n')
if lines[-1] != b'':
    print("the output ends in a cut line"); ok = False
kinds = {}
with_mic = 0
for raw in lines[:-1]:
    try:
        obj = json.loads(raw.decode('ascii'))
        assert isinstance(obj, dict)
    except Exception:
        print("not a JSON object line:", raw[:200]); ok = False; break
    kinds[obj.get('type')] = kinds.get(obj.get('type'), 0) + 1
    if obj.get('type') == 'snapshot' and obj.get('mic'): with_mic += 1
errors = [l for l in lines if l.startswith(b'{"type":"error"')]
rows = [list(map(int, l.split())) for l in open(samples)]
warm = max(60, duration // 10)
settled = [r for r in rows if r[0] >= warm] or rows[-1:]
base = settled[0]
peak_rss = max(r[1] for r in settled)
print(f"lines: {sum(kinds.values())} {kinds}; snapshots that list the recorder: {with_mic}")
for e in errors: print("  ", e.decode())
print(f"rss KiB: at {base[0]}s {base[1]}, peak after {peak_rss}, last {rows[-1][1]}; "
      f"first sample {rows[0][1]}")
print(f"descriptors: {sorted(set(r[2] for r in settled))}, threads: {sorted(set(r[3] for r in settled))}")
print(f"exit status: {status}")
if peak_rss - base[1] > 1024: print("memory grew"); ok = False
if len(set(r[2] for r in settled)) != 1: print("descriptors changed"); ok = False
if len(set(r[3] for r in settled)) != 1: print("threads changed"); ok = False
if status != 0: ok = False
print("soak:", "flat" if ok else "FAILED")
sys.exit(0 if ok else 1)
EOF
