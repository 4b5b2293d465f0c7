#!/usr/bin/env bash
# End-to-end throughput of acquire and raw_acquire against an emulator whose link is uncapped:
# prints MB/s of stream, million values per second and the peak resident memory of kstx.
# Figures only; nothing is asserted.
#
# Usage: bench/acquire_throughput.sh [BUILD_DIR] [EVENTS] [RAW_BYTES] [RAW_WORKERS...]
# raw_acquire runs once per worker count given (default: 1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
events=${2:-20000000}
raw_bytes=${3:-1073741824}
shift $(($# < 3 ? $# : 3))
raw_workers=("${@:-1}")
kstx=$build/src/kstx
sim=$build/sim/kstx-sim
[[ -x $kstx && -x $sim ]] || { echo "build $build first (kstx and kstx-sim)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
"$sim" --socket "$work/sim.sock" --profile daq40 --link-rate 0 >/dev/null &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [[ -S $work/sim.sock ]] && break; sleep 0.05; done

run() {  # run NAME ARGS...: runs kstx in the work directory, keeps its log and time report
    local name=$1
    shift
    (cd "$work" && KSTX_SIM=$work/sim.sock KSTX_DEVEL=1 /usr/bin/time -v -o "$name.time" \
        "$OLDPWD/$kstx" "$@" >"$name.log")
}
peak_mib() { awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$work/$1.time"; }

run acquire acquire -w 40 40 -e "$events" -s 0 -o out.txt
# "Read <k> Kevents in <s> seconds (<kevt/s> Kevt/s <kb/s> KB/s)"
sed -nE 's/.* Read [0-9]+ Kevents in [0-9.e+-]+ seconds \(([0-9.e+-]+) Kevt\/s ([0-9.e+-]+) KB\/s\)$/\1 \2/p' \
    "$work/acquire.log" | tail -1 | {
    read -r kevts kbs
    awk -v k="$kevts" -v b="$kbs" -v m="$(peak_mib acquire)" -v e="$events" 'BEGIN {
        printf "acquire -w 40 40 -e %s to a text file: %.1f MB/s of stream, %.2f million values/s, peak RSS %s MiB\n",
            e, b * 1024 / 1e6, k / 1000, m }'
}

for workers in "${raw_workers[@]}"; do
    run raw raw_acquire -s "$raw_bytes" -w "$workers" -o f.bin
    # "Read <n> bytes in <s> seconds (<x>MB/s)"
    sed -nE 's/.* Read [0-9]+ bytes in [0-9.e+-]+ seconds \(([0-9.e+-]+)MB\/s\)$/\1/p' "$work/raw.log" | {
        read -r mbs
        awk -v x="$mbs" -v m="$(peak_mib raw)" -v n="$raw_bytes" -v w="$workers" 'BEGIN {
            printf "raw_acquire -s %s -w %s to a binary file: %.1f MB/s of stream, %.2f million 40-bit values/s, peak RSS %s MiB\n",
                n, w, x * 1.048576, x * 1.048576 / 6.0013, m }'
    }
done
