#!/usr/bin/env bash
# kstx-plot on a large calibrated event file: wall time and peak resident memory. The file is a
# real tdc_acq output against kstx-sim, repeated with its timestamps shifted until it reaches
# the size asked (default 1 GiB). Figures only; nothing is asserted.
#
# Usage: bench/plot_large_events.sh [BUILD_DIR] [BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bytes=${2:-1073741824}
kstx=$build/src/kstx
sim=$build/sim/kstx-sim
plot=$build/src/kstx-plot
[[ -x $kstx && -x $sim && -x $plot ]] || { echo "build $build first (kstx, kstx-sim, kstx-plot)" >&2; exit 1; }

work=$(mktemp -d)
"$sim" --socket "$work/sim.sock" >/dev/null &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -S "$work/sim.sock" ] && break; sleep 0.1; done
export KSTX_SIM=$work/sim.sock
(cd "$work" && "$OLDPWD/$kstx" tdc_calib -r 190 190 -e 300000 -v 30 -o cal.txt >/dev/null &&
    "$OLDPWD/$kstx" tdc_acq -i cal.txt -e 1000000 -o seed.txt >/dev/null)

# Copies of the seed's events, each shifted past the previous copy's last event number and
# timestamp, so the large file stays ordered as a real one is.
/usr/bin/python3 - "$work/seed.txt" "$work/large.txt" "$bytes" <<'PY'
import sys
seed, out, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = open(seed).read().splitlines()
header = [l for l in lines if not l[:1].isdigit()]
rows = [l.split("\t") for l in lines if l[:1].isdigit()]
decimals = len(rows[0][2].strip().partition(".")[2])
events = int(rows[-1][0]) + 1
span = float(rows[-1][2]) + 1e6
with open(out, "w") as f:
    f.write("\n".join(header) + "\n")
    written, k = 0, 0
    while written < want:
        block = "".join(
            "{}\t{}\t{:>15.{d}f}\t{}\n".format(int(e) + k * events, c, float(t) + k * span, w,
                                               d=decimals)
            for e, c, t, w in rows)
        f.write(block)
        written += len(block)
        k += 1
PY
ls -l "$work/large.txt" | awk '{printf "event file: %.0f MB\n", $5 / 1e6}'
/usr/bin/time -f "kstx-plot: %e s wall, %M kB peak resident" "$plot" "$work/large.txt" -o "$work/large.png" >/dev/null
