#!/usr/bin/env bash
# Soak of the relay: fanrelay runs for a given time with ffmpeg pushing a looped file at its own pace
# (-re) to the gate, while viewers join and leave at random (loopback only, at most VIEWERS at once).
# The relay's resident memory and open descriptors are sampled all along; at the end the viewers
# leave and the script reports:
#   - RSS before viewers, at the middle and at the end of the run, and the growth over the second
#     half (end against middle, and a least-squares slope over the second half's samples);
#   - descriptors with the encoder alone before the viewers came (after one viewer has come and gone,
#     so the sender threads' own descriptors are counted), and again once they have all left.
#
# Usage: bash bench/fanrelay/soak.sh [build folder=build-rel] [seconds=3600]
# Environment: VIEWERS (20), STAY (longest stay of a viewer in s, 30), PAUSE (longest pause between
# two stays of one viewer slot in s, 5), EVERY (sampling interval in s, 10), KBPS of the pushed file
# (1000), SAMPLES (a file to keep every sample in, as "seconds rss_kb fds viewers").
# The build folder must hold a release build (bash scripts/build.sh build-rel RelWithDebInfo).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/${1:-build-rel}
seconds=${2:-3600}
viewers=${VIEWERS:-20}
stay=${STAY:-30}
pause=${PAUSE:-5}
every=${EVERY:-10}
kbps=${KBPS:-1000}
relay=$build/bin/fanrelay
[ -x "$relay" ] || { echo "no $relay: build it first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fanrelay-soak.XXXXXX")
samples=${SAMPLES:-$work/samples.txt}
: > "$samples"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A port nobody listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -ltnH "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# The pushed file: 20 s of H.264 + AAC at about KBPS, looped by the encoder.
source=$work/source.flv
ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 \
  -t 20 -c:v libx264 -preset veryfast -b:v $((kbps - 96))k -bf 0 -g 50 -c:a aac -b:a 96k "$source"

gate=$(free_port)
port=$(free_port)
while [ "$port" = "$gate" ]; do port=$(free_port); done
mkfifo "$work/input"
"$relay" -gate "$gate" -port "$port" -maxconns $((viewers + 10)) < "$work/input" > "$work/relay.log" 2>&1 &
relay_pid=$!
pids+=("$relay_pid")
exec 3> "$work/input"  # the relay's standard input; "q" ends it in order
for _ in $(seq 100); do
  grep -q "Press CTRL-C to stop." "$work/relay.log" && break
  sleep 0.1
done

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$relay_pid/status"; }
fds() { ls "/proc/$relay_pid/fd" | wc -l; }
connected() { ss -tnH state established "sport = :$port" | wc -l; }

ffmpeg -nostdin -v error -re -stream_loop -1 -i "$source" -c copy -f flv "tcp://127.0.0.1:$gate" \
  > "$work/encoder.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  grep -q "Encoder is connected." "$work/relay.log" && break
  sleep 0.1
done
sleep 2
# One viewer comes and goes first: the fan-out's sender threads start with the first viewer and stay,
# so the descriptors are counted from then on.
timeout 1 bash -c "exec cat < /dev/tcp/127.0.0.1/$port > /dev/null" 2>/dev/null || true
for _ in $(seq 100); do
  [ "$(connected)" -eq 0 ] && break
  sleep 0.1
done
sleep 1
start_rss=$(rss_kb)
start_fds=$(fds)
echo "relay pid $relay_pid, gate $gate, viewers $port; $viewers viewer slots for $seconds s" >&2
echo "before viewers: rss ${start_rss} KB, ${start_fds} descriptors" >&2

# Each viewer slot: a pause, then a viewer that reads everything for a while and hangs up, again and
# again until the end of the run.
end=$((SECONDS + seconds))
viewer_slot() {
  local child=""
  trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM
  while [ $SECONDS -lt $end ]; do
    local tenths=$((RANDOM % (pause * 10 + 1)))
    sleep "$((tenths / 10)).$((tenths % 10))" & child=$!
    wait "$child" || true
    timeout "$((1 + RANDOM % stay))" bash -c "exec cat < /dev/tcp/127.0.0.1/$port > /dev/null" 2>/dev/null &
    child=$!
    wait "$child" || true
  done
}
slots=()
for _ in $(seq "$viewers"); do
  viewer_slot &
  slots+=("$!")
  pids+=("$!")
done

t0=$SECONDS
while [ $SECONDS -lt $end ]; do
  echo "$((SECONDS - t0)) $(rss_kb) $(fds) $(connected)" >> "$samples"
  sleep "$every"
done
echo "$((SECONDS - t0)) $(rss_kb) $(fds) $(connected)" >> "$samples"

# The viewers leave; their descriptors must go with them.
for p in "${slots[@]}"; do kill "$p" 2>/dev/null || true; done
wait "${slots[@]}" 2>/dev/null || true
for _ in $(seq 200); do
  [ "$(connected)" -eq 0 ] && [ "$(fds)" -le "$start_fds" ] && break
  sleep 0.1
done
end_fds=$(fds)
end_rss=$(rss_kb)
encoder_lost=$(grep -c "Encoder is disconnected." "$work/relay.log" || true)
echo "after the viewers left: $(connected) viewer connections, $end_fds descriptors" >&2
echo "q" >&3
exec 3>&-
for _ in $(seq 300); do kill -0 "$relay_pid" 2>/dev/null || break; sleep 0.1; done

awk -v start_rss="$start_rss" -v start_fds="$start_fds" -v end_fds="$end_fds" -v after_rss="$end_rss" '
  { t[NR] = $1; r[NR] = $2; f[NR] = $3; v[NR] = $4 }
  END {
    n = NR; half = t[n] / 2
    for (i = 1; i <= n && t[i] < half; ++i) {}
    mid = i
    sx = sy = sxx = sxy = 0; m = 0; fmax = 0; vmax = 0
    for (k = mid; k <= n; ++k) { m++; sx += t[k]; sy += r[k]; sxx += t[k] * t[k]; sxy += t[k] * r[k] }
    for (k = 1; k <= n; ++k) { if (f[k] > fmax) fmax = f[k]; if (v[k] > vmax) vmax = v[k] }
    slope = (m > 1) ? (m * sxy - sx * sy) / (m * sxx - sx * sx) : 0
    printf "run: %d s, %d samples, up to %d viewers at once, up to %d descriptors\n", t[n], n, vmax, fmax
    printf "rss: before viewers %d KB, at %d s %d KB, at %d s %d KB\n", start_rss, t[mid], r[mid], t[n], r[n]
    printf "second half: growth %+d KB (%+.2f%% of RSS), fitted slope %+.1f KB per hour\n", \
      r[n] - r[mid], 100.0 * (r[n] - r[mid]) / r[mid], slope * 3600
    printf "descriptors: %d with the encoder alone, %d once the viewers left (rss then %d KB)\n", \
      start_fds, end_fds, after_rss
  }' "$samples"
if [ "$encoder_lost" != 0 ]; then
  echo "note: the encoder was disconnected during the run" >&2
fi
