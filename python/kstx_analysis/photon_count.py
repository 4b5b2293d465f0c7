"""photon_count results: the dark-count rate of each channel against its threshold. Thresholds
count downward from the baseline: the pulse height a threshold k stands for is h = baseline - k,
so the staircase of photo-electron plateaus rises with k up to the noise peak at the baseline.
Per channel and coarse value: the baseline (the noise peak), the gain (LSB per photo-electron,
from a staircase fit), the dark-count rate (the rate at 0.5 p.e.) and the crosstalk probability
(the rate at 1.5 p.e. over the rate at 0.5 p.e.)."""

import math
import re

import numpy as np

from . import plotting
from .errors import AnalysisError
from .report import Result
from .staircase import fit_staircase, staircase
from .textfile import read_lines

KIND = "photon_count"
TITLE = "#Photon Count Rate (PCR) results file"
CHANNELS = 16
# The pulse counter counts whole hardware windows of 2^20 cycles of 100 MHz.
WINDOW_MS = 10.48576
# The plateau rates are the mean over the points this close to 0.5 and 1.5 p.e. (in p.e.).
PLATEAU_HALF_WIDTH = 0.15


def matches(first_line):
    return first_line.strip() == TITLE


def counted_seconds(ms):
    """The time a point counted: the capture time rounded up to whole windows."""
    windows = max(1, math.ceil(ms / WINDOW_MS - 1e-9))
    return windows * WINDOW_MS / 1000.0


def read(path):
    """The capture time in ms and an array of rows: 16 rates (NaN: not measured), the coarse value
    and 16 thresholds (NaN)."""
    lines = read_lines(path)
    if len(lines) < 3:
        raise AnalysisError(f"truncated file: {len(lines)} of 3 header lines")
    m = re.fullmatch(r"#milliseconds_per_run = (\S+)", lines[1].strip())
    try:
        ms = float(m.group(1)) if m else math.nan
    except ValueError:
        ms = math.nan
    if not ms > 0:
        raise AnalysisError(f"expected '#milliseconds_per_run = <ms>', found {lines[1][:80]!r}")
    columns = lines[2].split()
    if len(columns) != 2 * CHANNELS + 1 or columns[CHANNELS] != "IbTRGthCoarse":
        raise AnalysisError("expected the column line PCR[00] ... IbTRGthCoarse IthCh[00] ...")
    if len(lines) == 3:
        raise AnalysisError("no measurements in the file")
    rows = np.empty((len(lines) - 3, 2 * CHANNELS + 1))
    for i, line in enumerate(lines[3:]):
        fields = line.split()
        if len(fields) != 2 * CHANNELS + 1:
            raise AnalysisError(f"line {i + 4} is not a row of {2 * CHANNELS + 1} fields "
                                f"(truncated file?): {line[:80]!r}")
        try:
            rows[i] = [np.nan if f in ("---", "--") else float(f) for f in fields]
        except ValueError:
            raise AnalysisError(f"line {i + 4} holds a value that is not a number: {line[:80]!r}")
    return ms, rows


def _plateau(h, rates, seconds, at):
    """The mean rate and its Poisson error over the points within the plateau width of `at`
    (heights in p.e.), each counted for its seconds; NaN when no point is there."""
    near = np.abs(h - at) <= PLATEAU_HALF_WIDTH
    if not np.any(near):
        return math.nan, math.nan
    seconds = np.broadcast_to(seconds, rates.shape)[near]
    counts = rates[near] * seconds
    total_time = seconds.sum()
    return float(counts.sum() / total_time), float(math.sqrt(max(counts.sum(), 1.0)) / total_time)


def analyse_curve(k, rates, seconds):
    """The numbers of one channel at one coarse value: thresholds k, rates in Hz, each point
    counted for `seconds`."""
    out = dict(baseline=math.nan, noise=math.nan, gain=math.nan, gain_err=math.nan,
               dark_rate_hz=math.nan, dark_rate_err=math.nan, crosstalk=math.nan,
               crosstalk_err=math.nan, status="fitted", fit=None)
    if np.count_nonzero(rates > 0) < 8:
        out["status"] = "too few counting points"
        return out
    fit = fit_staircase(k, rates, seconds)
    if fit is None:
        out["status"] = "no staircase found"
        return out
    out.update(baseline=fit["baseline"], noise=fit["noise"], gain=fit["gain"],
               gain_err=fit["gain_err"], fit=fit)
    h = (fit["baseline"] - k) / fit["gain"]
    dark, dark_err = _plateau(h, rates, seconds, 0.5)
    second, second_err = _plateau(h, rates, seconds, 1.5)
    out.update(dark_rate_hz=dark, dark_rate_err=dark_err)
    if math.isnan(dark):
        out["status"] = "no point at 0.5 p.e."
    elif math.isnan(second):
        out["status"] = "no point at 1.5 p.e."
    else:
        x = second / dark
        out.update(crosstalk=x, crosstalk_err=x * math.hypot(dark_err / dark,
                                                             second_err / max(second, 1e-300)))
    return out


def analyse(path):
    ms, rows = read(path)
    seconds = counted_seconds(ms)
    results = []
    coarse_values = np.unique(rows[:, CHANNELS])
    for ch in range(CHANNELS):
        measured = ~np.isnan(rows[:, ch])
        if not np.any(measured):
            continue
        for coarse in coarse_values:
            sel = measured & (rows[:, CHANNELS] == coarse)
            if not np.any(sel):
                continue
            k_all = rows[sel, CHANNELS + 1 + ch]
            # Repeated sweeps (-L) measure the same thresholds again: their mean rate.
            k, inverse = np.unique(k_all, return_inverse=True)
            rates = np.bincount(inverse, weights=rows[sel, ch]) / np.bincount(inverse)
            repeats = np.bincount(inverse)
            numbers = analyse_curve(k, rates, seconds * repeats)
            results.append(dict(channel=ch, coarse=int(coarse), k=k, rates=rates, **numbers))
    rows_out = [{key: v for key, v in r.items() if key not in ("k", "rates", "fit")}
                for r in results]
    summary = dict(milliseconds_per_run=ms, counted_ms=seconds * 1000)
    figure = _figure(path, results)
    return Result(KIND, [path], summary, rows_out,
                  ["channel", "coarse", "status", "baseline", "noise", "gain", "gain_err",
                   "dark_rate_hz", "dark_rate_err", "crosstalk", "crosstalk_err"], figure)


def _figure(path, results):
    channels = sorted({r["channel"] for r in results})
    cols = min(4, len(channels))
    nrows = math.ceil(len(channels) / cols)
    fig = plotting.new_figure(4.5 * cols, 3.6 * nrows)
    axes = fig.subplots(nrows, cols, squeeze=False)
    for ax in axes.flat[len(channels):]:
        ax.set_visible(False)
    for i, ch in enumerate(channels):
        ax = axes.flat[i]
        notes = []
        for r in (r for r in results if r["channel"] == ch):
            line, = ax.semilogy(r["k"], np.where(r["rates"] > 0, r["rates"], np.nan), ".",
                                ms=4, label=f"coarse {r['coarse']}")
            fit = r["fit"]
            if fit is not None:
                fine = np.linspace(r["k"].min(), r["k"].max(), 500)
                ax.semilogy(fine, staircase(fine, *fit["params"]), "-", lw=0.8,
                            color=line.get_color())
                for pe in (0.5, 1.5):
                    ax.axvline(fit["baseline"] - pe * fit["gain"], color=line.get_color(),
                               ls=":", lw=0.8)
                notes.append(f"c{r['coarse']}: G {r['gain']:.2f} LSB, DCR "
                             f"{r['dark_rate_hz'] / 1e3:.1f} kHz, x {r['crosstalk']:.3f}")
            else:
                notes.append(f"c{r['coarse']}: {r['status']}")
        counted = np.concatenate([r["rates"][r["rates"] > 0] for r in results
                                  if r["channel"] == ch] + [np.ones(1)])
        # The model falls to nothing beyond the noise peak: the scale is the data's.
        ax.set_ylim(counted.min() / 3, counted.max() * 3)
        ax.set_title(f"channel {ch}", fontsize=9)
        ax.text(0.02, 0.02, "\n".join(notes), transform=ax.transAxes, fontsize=7)
        ax.set_xlabel("fine threshold (LSB); height = baseline - threshold", fontsize=8)
        ax.set_ylabel("rate (Hz)", fontsize=8)
        ax.legend(fontsize=7, loc="upper left")
    fig.suptitle(f"{path}: dark-count rate vs threshold (dotted: 0.5 and 1.5 p.e.)",
                 fontsize=10)
    return fig
