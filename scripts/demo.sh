#!/usr/bin/env bash
# Installs what is missing, builds, starts the board emulator with two boards and runs a
# session of the tool against it, then stops the emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DKSTX_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target kstx kstx-sim
plots=$PWD/demo-plots
kstx_plot=$PWD/build/src/kstx-plot

workdir=$(mktemp -d)
socket="$workdir/kstx-sim.sock"
build/sim/kstx-sim --socket "$socket" --boards 2 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null; rm -rf "$workdir"' EXIT
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

export KSTX_SIM="$socket"
kstx=$PWD/build/src/kstx
cd "$workdir"
step() {
    echo
    echo "\$ kstx $*"
    "$kstx" "$@"
}
step list_boards
step version_firmware --board KX0001
step version_firmware --board KX0001 -u
step reset --board KX0001 --all

# A configuration session: the chip's state to a file, one edit, back to the chip (-c: no
# Enter prompt, clock off), and the result.
step info --board KX0001
step show_config --board KX0001 -o asic.txt
sed -i 's/^IthCh\[3\] = .*/IthCh[3] = 0x1f/' asic.txt
step config --board KX0001 -f asic.txt -c
step show_config --board KX0001

step threshold_scan --board KX0001 -r thresholds.txt -w 100
head -n 6 thresholds.txt | cut -c 1-120
step photon_count --board KX0001 -r pcr.txt -e 2 -V 63 63 -v 0 40 -m 20
head -n 8 pcr.txt | cut -c 1-120

# The TDC: a calibration scan upward from 170 MHz until the delay lines pass, and its file.
step tdc_calib --board KX0001 -r 170 250 -t 10 -e 200000 -v 30 -o tdc_cal.txt
head -n 19 tdc_cal.txt

# Time measurements with that calibration: a few thousand events, the first lines of the file.
step tdc_acq --board KX0001 -i tdc_cal.txt -e 10000 -o tdc_events.txt
head -n 6 tdc_events.txt

# The plots of the session's files, kept after the demo.
mkdir -p "$plots"
for f in thresholds.txt pcr.txt tdc_cal.txt tdc_events.txt; do
    echo
    echo "\$ kstx-plot $f -o $plots/${f%.txt}.png"
    "$kstx_plot" "$f" -o "$plots/${f%.txt}.png"
done
echo
echo "Plots written to $plots"
