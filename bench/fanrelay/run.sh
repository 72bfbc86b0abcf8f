#!/usr/bin/env bash
# fanrelay side by side with node-media-server on this machine, on the same loads: CPU seconds per
# delivered GB, the share of viewers that kept up and the memory per viewer. node-media-server is a
# benchmark peer only: installed here, from this folder's lock file, into the build folder.
#
# Usage: bash bench/fanrelay/run.sh [build folder=build-fan-rel] [seconds measured=20]
# The build folder must hold a release build (bash scripts/build.sh build-fan-rel RelWithDebInfo).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/${1:-build-fan-rel}
seconds=${2:-20}
bench=$build/bin/fanrelay_bench

[ -x "$bench" ] || { echo "no $bench: build it first" >&2; exit 1; }
source "$here/peer.sh"
install_peer "$build"

# viewers kbps, one load a line; LOADS in the environment replaces them
loads=${LOADS:-"1000 1000
2000 200
5000 200
10000 200"}

results=$build/fanrelay_bench_results.txt
: > "$results"
while read -r viewers kbps; do
  for server in fanrelay node-media-server; do
    echo "== $server: $viewers viewers x $kbps kbit/s" >&2
    if [ "$server" = fanrelay ]; then
      timeout 600 "$bench" fanrelay "$viewers" "$seconds" "$kbps" 4 | tee -a "$results"
    else
      rm -rf "$nms_dir/data"
      timeout 600 "$bench" other "$viewers" "$seconds" "$kbps" 4 \
        "rtmp://127.0.0.1:@PUSH@/live/bench" "/live/bench.flv" "${nms_command[@]}" |
        sed "s/server=other/server=node-media-server/" | tee -a "$results"
    fi
  done
done <<< "$loads"

echo
printf '| viewers x kbit/s | server | CPU s per delivered GB | kept up | dropped | never connected | RSS per viewer (KB) |\n'
printf '|---|---|---|---|---|---|---|\n'
sed -E 's/.*server=([^ ]+) viewers=([0-9]+) kbps=([0-9]+).*cpu_s_per_gb=([0-9.]+) kept_up=[0-9]+ closed=([0-9]+) unconnected=([0-9]+) kept_up_share=([0-9.]+%) rss_kb_per_viewer=([-0-9.]+).*/| \2 x \3 | \1 | \4 | \7 | \5 | \6 | \8 |/' "$results"
