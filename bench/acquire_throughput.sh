#!/usr/bin/env bash
# End-to-end throughput of acquire, raw_acquire and tdc_acq against an emulator whose link is
# uncapped: prints MB/s of stream, million values per second and the peak resident memory of kstx.
# Figures only; nothing is asserted.
#
# Usage: bench/acquire_throughput.sh [BUILD_DIR] [EVENTS] [RAW_BYTES] [RAW_WORKERS...]
# raw_acquire runs once per worker count given (default: 1). tdc_acq reads EVENTS values from a
# TDC board whose four channels each see 3 million pulses per second (more than the host takes;
# more would only cost the emulator the pulses it cannot send), after a calibration.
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
# Board 1 streams two 40-bit user writers; board 2 is a TDC board whose pulses outrun the link.
cat >"$work/fast_tdc.profile" <<'PROFILE'
base = default
daq_frame_rate = 0
tdc_hit_rate = 3000000
PROFILE
"$sim" --socket "$work/sim.sock" --profile daq40 --profile "$work/fast_tdc.profile" --link-rate 0 >/dev/null &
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

run acquire acquire -b KX0001 -w 40 40 -e "$events" -s 0 -o out.txt
# "Read <k> Kevents in <s> seconds (<kevt/s> Kevt/s <kb/s> KB/s)"
sed -nE 's/.* Read [0-9]+ Kevents in [0-9.e+-]+ seconds \(([0-9.e+-]+) Kevt\/s ([0-9.e+-]+) KB\/s\)$/\1 \2/p' \
    "$work/acquire.log" | tail -1 | {
    read -r kevts kbs
    awk -v k="$kevts" -v b="$kbs" -v m="$(peak_mib acquire)" -v e="$events" 'BEGIN {
        printf "acquire -w 40 40 -e %s to a text file: %.1f MB/s of stream, %.2f million values/s, peak RSS %s MiB\n",
            e, b * 1024 / 1e6, k / 1000, m }'
}

for workers in "${raw_workers[@]}"; do
    run raw raw_acquire -b KX0001 -s "$raw_bytes" -w "$workers" -o f.bin
    # "Read <n> bytes in <s> seconds (<x>MB/s)"
    sed -nE 's/.* Read [0-9]+ bytes in [0-9.e+-]+ seconds \(([0-9.e+-]+)MB\/s\)$/\1/p' "$work/raw.log" | {
        read -r mbs
        awk -v x="$mbs" -v m="$(peak_mib raw)" -v n="$raw_bytes" -v w="$workers" 'BEGIN {
            printf "raw_acquire -s %s -w %s to a binary file: %.1f MB/s of stream, %.2f million 40-bit values/s, peak RSS %s MiB\n",
                n, w, x * 1.048576, x * 1.048576 / 6.0013, m }'
    }
done

run tdc_calib tdc_calib -b KX0002 -r 190 190 -e 2000000 -v 30 -o cal.txt
run tdc_acq tdc_acq -b KX0002 -i cal.txt -e "$events" -s 0 -o events.txt
# "Read <k> kEvents (<kevt/s> kEvt/s, <kB/s> kBytes/s), <n> errors"
sed -nE 's/.* Read [0-9.e+-]+ kEvents \(([0-9.e+-]+) kEvt\/s, ([0-9.e+-]+) kBytes\/s\), .*/\1 \2/p' \
    "$work/tdc_acq.log" | tail -1 | {
    read -r kevts kbs
    awk -v k="$kevts" -v b="$kbs" -v m="$(peak_mib tdc_acq)" -v e="$events" -v s="$(stat -c %s "$work/events.txt")" 'BEGIN {
        printf "tdc_acq -e %s calibrated to a text file: %.1f MB/s of stream, %.2f million values/s, %.0f MB written, peak RSS %s MiB\n",
            e, b / 1000, k / 1000, s / 1e6, m }'
}
