"""Files in the layouts kstx writes, made from known numbers, for the readers' unit tests."""

import numpy as np
from scipy.special import ndtr


def threshold_scan_text(duty, samples=100000, time_coarse=63, trigger_coarse=63):
    """duty: (64, 33), NaN for a left-out channel."""
    names = ([f"IthCh[{c}]" for c in range(16)] + [f"ITRGthCh[{c}]" for c in range(16)]
             + ["ICTth"])
    out = [f"#NSamples = {samples}\n", f"#IbITthCoarse  = {time_coarse}\n",
           f"#IbTRGthCoarse = {trigger_coarse}\n", "VTH\t" + "\t".join(names) + "\n"]
    for v in range(64):
        out.append(f"{v}\t" + "".join("-\t" if np.isnan(d) else f"{d:g}\t" for d in duty[v])
                   + "\n")
    return "".join(out)


def s_curves(truth, rng, samples):
    """Duty cycles of curves with (baseline, noise) truth, binomial noise of `samples`."""
    k = np.arange(64)[:, None]
    p = ndtr((k - truth[:, 0]) / truth[:, 1])
    return rng.binomial(samples, p) / samples


def photon_count_text(ms, points):
    """points: dict channel -> (coarse, thresholds, rates); one row per threshold."""
    out = ["#Photon Count Rate (PCR) results file\n", f"#milliseconds_per_run = {ms:g}\n",
           "".join(f"PCR[{c:02d}]\t" for c in range(16)) + "IbTRGthCoarse\t"
           + "".join(f"IthCh[{c:02d}]\t" for c in range(16)) + "\n"]
    coarse, thresholds, _ = next(iter(points.values()))
    for i in range(len(thresholds)):
        rates = "".join(f"{points[c][2][i]:g}\t" if c in points else "  ---  \t"
                        for c in range(16))
        ks = "".join(f"   {points[c][1][i]:2d}   \t" if c in points else "   --   \t"
                     for c in range(16))
        out.append(f"{rates}   {coarse:2d}   \t{ks}\n")
    return "".join(out)


def calibration_text(widths, mhz, liberal=True):
    """widths: (codes, tables) bin widths in ps; the centres truncated as the tool writes them."""
    header = ["#SERIAL_NUMBER=KX0001", "#BOARD_ID=B-KSX-T-002-01", "#FIRMWARE=KSX_TDC_DAQ_CRT",
              "#BUILD=b118", "#DATE=2019/03/14 10:22:05", "#GIT_VERSION=6fd8e6e9",
              f"#TDC_IMPLEMENTATION={'LIBERAL' if liberal else 'CONSERVATIVE'}",
              f"#N_TDC_CHANNELS={widths.shape[1] // 2}", "#COARSE_TIMESTAMP_BITS=26",
              "#COARSE_WIDTH_BITS=8", f"#FINE_BITS={8 if liberal else 6}",
              "#REFCLK_FREQUENCY_MHZ=60", f"#PLLOUT_FREQUENCY_MHZ={mhz:g}",
              "#DYNAMIC_RANGE_NS=353", "#MAX_PULSE_WIDTH_NS=1342", "#MAX_BIN_WIDTH_PS=100",
              "#STDEV_BIN_WIDTH_PS=20", "#MIN_OVERLAP=77"]
    names = [f"CH_{t // 2}_{'R' if t % 2 == 0 else 'F'}" for t in range(widths.shape[1])]
    centres = np.cumsum(widths, axis=0) - widths / 2
    rows = [f"{k}\t" + "".join(f"{int(c)}\t" for c in centres[k]) for k in range(len(widths))]
    return "\n".join(header + ["#FINE\t" + "\t".join(names) + "\t"] + rows) + "\n"


def bins_text(widths):
    names = [f"CH_{t // 2}_{'R' if t % 2 == 0 else 'F'}" for t in range(widths.shape[1])]
    rows = [f"{k}\t" + "".join(f"{int(w)}\t" for w in widths[k]) for k in range(len(widths))]
    return "\n".join(["#BIN\t" + "\t".join(names) + "\t"] + rows) + "\n"


def events_text(channels, timestamps, widths):
    lines = [f"{i * 3}\t{c}\t{t:15d}\t{w}\n"
             for i, (c, t, w) in enumerate(zip(channels, timestamps, widths))]
    return "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS\n" + "".join(lines)
