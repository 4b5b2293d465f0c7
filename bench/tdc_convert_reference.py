#!/usr/bin/env python3
"""The raw-file conversion written the straightforward vectorised way with numpy, as the
reference that tdc_convert_file.sh times the tool against and compares its output with.

Usage: tdc_convert_reference.py CALIBRATION RAW OUTPUT

It reads the calibration file's header (PLL frequency, coarse timestamp bits) and bin-centre
tables, reads the whole raw event file with numpy, computes the timestamps and widths with the
per-channel coarse wrap-around correction, and writes the calibrated event file.
"""
import sys

import numpy as np


def load_calibration(path):
    header = {}
    rows = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\r\n")
            if line.startswith("#"):
                key, _, value = line.partition("=")
                header[key] = value.split("=")[0]
            elif line:
                rows.append([int(v) for v in line.rstrip("\t").split("\t")])
    table = np.array(rows, dtype=np.int64)
    # tables[t, k]: the centre of fine bin k of table t (2c rise, 2c + 1 fall of channel c).
    tables = np.zeros((table.shape[1] - 1, 256), dtype=np.float64)
    tables[:, table[:, 0]] = table[:, 1:].T
    return float(header["#PLLOUT_FREQUENCY_MHZ"]), int(header["#COARSE_TIMESTAMP_BITS"]), tables


def main(calibration, raw, output):
    pll_mhz, coarse_bits, tables = load_calibration(calibration)
    period = 1e6 / pll_mhz
    increment = 2.0**coarse_bits / pll_mhz * 1000.0 * 1000.0
    half = np.uint64(1 << (coarse_bits - 1))

    with open(raw, "rb") as f:
        f.readline()
        values = np.fromstring(f.read(), dtype=np.uint64, sep=" ").reshape(-1, 6)
    event, channel, coarse_time, fine_time, coarse_width, fine_width = values.T
    channel = channel.astype(np.int64)

    rise = tables[2 * channel, fine_time.astype(np.int64)].astype(np.uint64)
    fall = tables[2 * channel + 1, fine_width.astype(np.int64)].astype(np.uint64)
    ts0 = np.trunc(coarse_time.astype(np.float64) * period).astype(np.uint64) + rise
    width = np.trunc(coarse_width.astype(np.float64) * period).astype(np.uint64) + fall - rise

    # Per channel: a drop of more than half the counter range from the channel's previous
    # event is one more wrap-around; the offsets are added up in event order.
    offset = np.zeros(len(event), dtype=np.float64)
    for c in np.unique(channel):
        mine = np.flatnonzero(channel == c)
        coarse = coarse_time[mine]
        previous = np.concatenate(([np.uint64(0)], coarse[:-1]))
        wrapped = previous > coarse + half
        offset[mine] = np.cumsum(np.where(wrapped, increment, 0.0))
    rounded = np.floor(offset + 0.5)  # halves away from zero; offsets are never negative
    timestamp = np.trunc(rounded + ts0.astype(np.float64)).astype(np.uint64)

    columns = np.column_stack(
        (event.astype(np.int64), channel, timestamp.astype(np.int64), width.view(np.int64)))
    with open(output, "w") as f:
        f.write("#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS\n")
        np.savetxt(f, columns, fmt="%d\t%d\t%15d\t%d")
    print(f"Done! {len(event)} events were converted.")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
