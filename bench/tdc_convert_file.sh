#!/usr/bin/env bash
# Raw TDC event file conversion (what tdc_acq -i CALIB -r RAW does without a board) against the
# straightforward numpy reference: generates a raw event file of about SIZE_MB megabytes (4
# channels, a 24-bit coarse counter that wraps around several times, a Liberal calibration at
# 187.5 MHz), converts it with both, checks that the outputs are byte-identical and prints wall
# times and peak resident memory. Figures only; nothing but the identity is asserted.
#
# Usage: bench/tdc_convert_file.sh [BUILD_DIR] [SIZE_MB] [WORK_DIR]
# BUILD_DIR must hold bench/tdc_convert_file (a Release build with -DKSTX_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
size_mb=${2:-1024}
converter=$build/bench/tdc_convert_file
[[ -x $converter ]] || { echo "build $build first with -DKSTX_BENCH=ON (target tdc_convert_file)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
# The first Python that has numpy: $PYTHON, the one on the path, the system's.
python=
for candidate in ${PYTHON:-} python3 /usr/bin/python3; do
    if "$candidate" -c 'import numpy' 2>/dev/null; then python=$candidate; break; fi
done
[[ -n $python ]] || { echo "the reference needs numpy (Debian: python3-numpy)" >&2; exit 1; }

work=${3:-$(mktemp -d)}
mkdir -p "$work"
[[ -n ${3:-} ]] || trap 'rm -rf "$work"' EXIT

# A Liberal calibration of 4 channels: bins of 15 to 24 ps, each edge its own pattern.
"$python" - "$work/calib.txt" <<'EOF'
import sys
channels, f = 4, 187.5
lines = ["#SERIAL_NUMBER=BENCH", "#BOARD_ID=B-BENCH", "#FIRMWARE=VELK", "#BUILD=1",
         "#DATE=2024-01-01", "#GIT_VERSION=0", "#TDC_IMPLEMENTATION=LIBERAL",
         f"#N_TDC_CHANNELS={channels}", "#COARSE_TIMESTAMP_BITS=24", "#COARSE_WIDTH_BITS=8",
         "#FINE_BITS=8", "#REFCLK_FREQUENCY_MHZ=50", f"#PLLOUT_FREQUENCY_MHZ={f}",
         f"#DYNAMIC_RANGE_NS={2**24 / f * 1000:g}", f"#MAX_PULSE_WIDTH_NS={2**8 / f * 1000:g}",
         "#MAX_BIN_WIDTH_PS=24", "#STDEV_BIN_WIDTH_PS=3", "#MIN_OVERLAP=100",
         "#FINE" + "".join(f"\tCH_{t // 2}_{'RF'[t % 2]}" for t in range(2 * channels)) + "\t"]
sums = [0.0] * (2 * channels)
for k in range(256):
    row = [str(k)]
    for t in range(2 * channels):
        w = 15 + (k * (t + 3)) % 10
        row.append(str(int(0.5 * w + sums[t])))
        sums[t] += w
    lines.append("\t".join(row) + "\t")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
EOF

# Events of 4 channels in turn; the coarse time grows by about 0.7 periods per event and wraps
# at 2^24. About 26 bytes a line.
lines=$((size_mb * 1000000 / 26))
if [[ ! -s $work/raw.txt ]]; then
    echo "generating $lines raw events..."
    awk -v n="$lines" 'BEGIN {
        srand(7)
        printf "#EVT\t#WID\tCOARSE_TIME\tFINE_TIME\tCOARSE_WIDTH\tFINE_WIDTH\n"
        for (i = 0; i < n; i++)
            printf "%d\t%d\t%d\t%d\t%d\t%d\n", i, i % 4, int(i * 0.7) % 16777216,
                int(rand() * 256), int(rand() * 4), int(rand() * 256)
    }' >"$work/raw.txt"
fi
raw_mb=$(awk -v b="$(stat -c %s "$work/raw.txt")" 'BEGIN { printf "%.0f", b / 1e6 }')

run() {  # run NAME COMMAND...: keeps the command's output and its time report
    local name=$1
    shift
    /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.log"
}
wall() { awk -F': ' '/Elapsed \(wall clock\)/ {
    n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.2f", s }' "$work/$1.time"; }
cpu() { awk -F': ' '/(User|System) time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' "$work/$1.time"; }
peak_mib() { awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$work/$1.time"; }

run tool "$converter" "$work/calib.txt" "$work/raw.txt" "$work/tool.out"
run reference "$python" bench/tdc_convert_reference.py "$work/calib.txt" "$work/raw.txt" "$work/reference.out"

if cmp -s "$work/tool.out" "$work/reference.out"; then same=identical; else same=DIFFERENT; fi
tool_s=$(wall tool)
reference_s=$(wall reference)
echo "raw file: $raw_mb MB, $lines events; outputs $same ($(stat -c %s "$work/tool.out") bytes)"
echo "tdc_convert_file: $tool_s s wall, $(cpu tool) s CPU, peak RSS $(peak_mib tool) MiB"
echo "numpy reference:  $reference_s s wall, $(cpu reference) s CPU, peak RSS $(peak_mib reference) MiB"
awk -v t="$tool_s" -v r="$reference_s" -v tc="$(cpu tool)" -v rc="$(cpu reference)" \
    'BEGIN { printf "speed-up: %.1fx wall, %.1fx CPU\n", r / t, rc / tc }'
[[ $same == identical ]] || { cmp "$work/tool.out" "$work/reference.out" | head -1 >&2; exit 1; }
