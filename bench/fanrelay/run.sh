#!/usr/bin/env bash
# fanrelay side by side with node-media-server on this machine, on the same loads: CPU seconds per
# delivered GB, the share of viewers that kept up and the memory per viewer. node-media-server is a
# benchmark peer only: installed here, from this folder's lock file, into the build folder.
#
# Usage: bash bench/fanrelay/run.sh [build folder=build-fan-rel] [seconds measured=20]
# The build folder must hold a release build (bash scripts/build.sh build-fan-rel RelWithDebInfo).
# SERVER_CPUS=0,1 in the environment pins each server (and only it) to those processors (taskset).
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

# The whole machine's busy CPU seconds so far (every process, the kernel's work included): the
# servers' own CPU leaves out work the kernel does for them on other tasks' time.
busy_s() { awk -v hz="$(getconf CLK_TCK)" '/^cpu /{printf "%.2f", ($2+$3+$4+$7+$8+$9)/hz}' /proc/stat; }

cpus=${SERVER_CPUS:-all_$(nproc --all)}
results=$build/fanrelay_bench_results_$cpus.txt
: > "$results"
while read -r viewers kbps; do
  for server in fanrelay node-media-server; do
    echo "== $server: $viewers viewers x $kbps kbit/s" >&2
    load=$(cut -d' ' -f1 /proc/loadavg)
    before=$(busy_s)
    if [ "$server" = fanrelay ]; then
      out=$(timeout 600 "$bench" fanrelay "$viewers" "$seconds" "$kbps" 4)
    else
      rm -rf "$nms_dir/data"
      out=$(timeout 600 "$bench" other "$viewers" "$seconds" "$kbps" 4 \
        "rtmp://127.0.0.1:@PUSH@/live/bench" "/live/bench.flv" "${nms_command[@]}" |
        sed "s/server=other/server=node-media-server/")
    fi
    after=$(busy_s)
    echo "$out load1=$load machine_busy_s=$(awk -v a="$after" -v b="$before" 'BEGIN{printf "%.1f", a-b}') server_cpus=$cpus" |
      tee -a "$results"
  done
done <<< "$loads"

echo
printf '| viewers x kbit/s | server | server processors | server threads | CPU s per delivered GB | kept up | dropped | never connected | RSS per viewer (KB) | load average at start | machine busy CPU s (whole run) |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
awk '{
  for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "| %s x %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", v["viewers"], v["kbps"], v["server"],
    v["server_cpus"], v["threads"], v["cpu_s_per_gb"], v["kept_up_share"], v["closed"], v["unconnected"],
    v["rss_kb_per_viewer"], v["load1"], v["machine_busy_s"]
}' "$results"
