#!/usr/bin/env bash
# Picture and sound in step over every schedule of castcore_avsync_feeder: each schedule in a process
# of its own, several at once (they sleep most of the time, pacing by the wall clock), then one table.
#
#   bench/castcore/avsync.sh [build folder] [short|full|SECONDS] [runs at once] [schedule ...]
#
# short: 60 s each (a quick look); full: each schedule's own duration (150-600 s). The captures, the
# per-beep figures (.csv) and each run's whole output stay in the folder printed at the end.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
mode=${2:-short}
parallel=${3:-4}
shift $(($# < 3 ? $# : 3))
case $build in /*) ;; *) build=$here/$build ;; esac
feeder=$build/bin/castcore_avsync_feeder
if [[ ! -x $feeder ]]; then
    echo "no $feeder: build the target castcore_avsync_feeder first" >&2
    exit 1
fi
if (($# > 0)); then
    schedules=("$@")
else
    mapfile -t schedules < <("$feeder" list | awk 'NR > 1 { print $1 }')
fi
out=$(mktemp -d /tmp/castdeck-avsync-XXXXXX)

seconds_for() {
    local full
    full=$("$feeder" list | awk -v n="$1" '$1 == n { print $2 }')
    case $mode in
        full) echo "$full" ;;
        short) echo $((full < 60 ? full : 60)) ;;
        *) echo "$mode" ;;
    esac
}

run_one() {
    local name=$1 secs
    secs=$(seconds_for "$name")
    (cd "$build/bin" && "$feeder" "$name" "$secs" "$out" >"$out/$name.txt" 2>&1)
    echo $? >"$out/$name.rc"
}

echo "start: $(uptime)"
for name in "${schedules[@]}"; do
    while (($(jobs -rp | wc -l) >= parallel)); do
        wait -n
    done
    run_one "$name" &
done
# The load while the runs went on, once a minute.
while (($(jobs -rp | wc -l) > 0)); do
    echo "during: $(uptime)"
    for _ in $(seq 60); do
        (($(jobs -rp | wc -l) > 0)) || break
        sleep 1
    done
done
wait
echo "end: $(uptime)"
echo
echo "| schedule | picture minus sound (ms, from 2 s) | median | trend ms/min | pictures left out | ffmpeg -v error lines | not rising v/a | sound moved between beeps / fed - decoded (samples) | verdict |"
echo "|---|---|---|---|---|---|---|---|---|"
failed=0
for name in "${schedules[@]}"; do
    rc=$(cat "$out/$name.rc" 2>/dev/null || echo 1)
    line=$(grep '^TABLE ' "$out/$name.txt" | sed 's/^TABLE //')
    result=$(grep '^RESULT ' "$out/$name.txt" | sed 's/^RESULT //')
    if ((rc > 128)); then
        echo "| $name | crashed: signal $((rc - 128)) ($(kill -l $((rc - 128)) 2>/dev/null)) | | | | | | | FAIL |"
        failed=1
    elif [[ -n $line ]]; then
        echo "$line"
    else
        echo "| $name | $result | | | | | | | |"
    fi
    [[ $rc == 0 ]] || failed=1
done
echo
grep -h '^RESULT ' "$out"/*.txt
echo "feeder lateness (a busy machine shows here):"
grep -H 'feeder behind' "$out"/*.txt | sed "s|$out/||"
echo "outputs in $out"
exit $failed
