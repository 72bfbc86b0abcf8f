#!/usr/bin/env bash
# Latency of a video frame to a viewer, in one run: through fanrelay and through node-media-server
# (RTMP in, HTTP-FLV out) in turns, then the engine's pull stream from the frame's hand-over. The
# machine's load average is printed with each run, since other work on it shows in the figures.
#
# Usage: bash bench/latency/run.sh [build folder=build-fan-rel] [seconds measured=20] [rounds=2]
# The build folder must hold a release build (bash scripts/build.sh build-fan-rel RelWithDebInfo).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/${1:-build-fan-rel}
seconds=${2:-20}
rounds=${3:-2}
bench=$build/bin/latency_bench

[ -x "$bench" ] || { echo "no $bench: build it first" >&2; exit 1; }
source "$root/bench/fanrelay/peer.sh"
install_peer "$build"

results=$build/latency_bench_results.txt
: > "$results"
load() { echo " load=$(cut -d' ' -f1 /proc/loadavg)"; }
for round in $(seq "$rounds"); do
  echo "== round $round: fanrelay" >&2
  line=$(timeout 600 "$bench" relay fanrelay "$seconds")
  echo "$line$(load)" | tee -a "$results"
  echo "== round $round: node-media-server" >&2
  rm -rf "$nms_dir/data"
  line=$(timeout 600 "$bench" relay other "$seconds" "rtmp://127.0.0.1:@PUSH@/live/bench" "/live/bench.flv" \
    "${nms_command[@]}" | sed "s/server=other/server=node-media-server/")
  echo "$line$(load)" | tee -a "$results"
  echo "== round $round: engine pull stream" >&2
  line=$(timeout 600 "$bench" pull "$seconds")
  echo "$line$(load)" | tee -a "$results"
done

echo
printf '| path | frames | median (ms) | p99 (ms) | longest (ms) | hand-over call, median / p99 (ms) | load |\n'
printf '|---|---|---|---|---|---|---|\n'
sed -E 's/.*server=([^ ]+) frames=([0-9]+) median_ms=([0-9.]+) p99_ms=([0-9.]+) max_ms=([0-9.]+)(.*handover_median_ms=([0-9.]+) handover_p99_ms=([0-9.]+))?.* load=([0-9.]+).*/| \1 | \2 | \3 | \4 | \5 | \7 \/ \8 | \9 |/; s/\|  \/  \|/| |/' "$results"
