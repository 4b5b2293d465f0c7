"""Calibrated event files of tdc_acq: per channel the event rate over time and the spectrum of
pulse widths, read in chunks so that the memory stays flat whatever the file's size."""

import math

import numpy as np

from . import plotting
from .errors import AnalysisError
from .report import Result
from .textfile import chunks, parse_numbers

KIND = "tdc_events"
HEADER = "#EVT\t#WID\tTIMESTAMP_PS\tWIDTH_PS"
RAW_HEADER = "#EVT\t#WID\tCOARSE_TIME"
# The base bins the rates and widths are counted in before they are drawn.
TIME_BIN_PS = 10 ** 9
WIDTH_BIN_PS = 100
TIME_BINS_DRAWN = 200


def matches(first_line):
    return first_line.strip() == HEADER


def matches_raw(first_line):
    return first_line.startswith(RAW_HEADER)


def events(path):
    """The file's events chunk by chunk: (channel, timestamp_ps, width_ps) int64 arrays."""
    empty = True
    for block in chunks(path, 1):
        table = parse_numbers(block, 4, np.int64)
        if table.size:
            empty = False
        if np.any(table[:, 1] < 0) or np.any(table[:, 1] > 255):
            raise AnalysisError("a channel number outside 0 to 255")
        yield table[:, 1], table[:, 2], table[:, 3]
    if empty:
        raise AnalysisError("no events in the file")


def _add(histogram, bins):
    """histogram + the counts of bins (non-negative ints), grown as needed."""
    counts = np.bincount(bins)
    if counts.size > histogram.size:
        histogram = np.concatenate([histogram, np.zeros(counts.size - histogram.size, np.int64)])
    histogram[:counts.size] += counts
    return histogram


class ChannelStats:
    def __init__(self):
        self.count = 0
        self.first = None
        self.last = None
        self.times = np.zeros(0, np.int64)
        self.widths = np.zeros(0, np.int64)
        self.width_sum = 0.0

    def add(self, timestamps, widths):
        self.count += timestamps.size
        lo, hi = int(timestamps.min()), int(timestamps.max())
        self.first = lo if self.first is None else min(self.first, lo)
        self.last = hi if self.last is None else max(self.last, hi)
        self.times = _add(self.times, np.maximum(timestamps, 0) // TIME_BIN_PS)
        self.widths = _add(self.widths, np.maximum(widths, 0) // WIDTH_BIN_PS)
        self.width_sum += float(widths.sum())


def collect(path):
    stats = {}
    for channel, timestamps, widths in events(path):
        for c in np.unique(channel):
            sel = channel == c
            stats.setdefault(int(c), ChannelStats()).add(timestamps[sel], widths[sel])
    return stats


def analyse(path):
    stats = collect(path)
    rows = []
    for c, s in sorted(stats.items()):
        span_s = (s.last - s.first) * 1e-12
        rows.append(dict(channel=c, events=s.count, first_s=s.first * 1e-12,
                         last_s=s.last * 1e-12,
                         rate_hz=(s.count - 1) / span_s if span_s > 0 else math.nan,
                         mean_width_ns=s.width_sum / s.count / 1000))
    summary = dict(events=sum(s.count for s in stats.values()), channels=len(stats))
    figure = _figure(path, stats)
    return Result(KIND, [path], summary, rows,
                  ["channel", "events", "first_s", "last_s", "rate_hz", "mean_width_ns"], figure)


def _figure(path, stats):
    fig = plotting.new_figure(14, 5.5)
    rate_ax, width_ax = fig.subplots(1, 2)
    end = max(s.times.size for s in stats.values())
    # At most TIME_BINS_DRAWN bins over the run, each a whole number of base bins.
    group = max(1, math.ceil(end / TIME_BINS_DRAWN))
    for c, s in sorted(stats.items()):
        times = np.concatenate([s.times, np.zeros(group * math.ceil(end / group) - s.times.size,
                                                  np.int64)])
        counts = times.reshape(-1, group).sum(axis=1)
        seconds = group * TIME_BIN_PS * 1e-12
        edges = np.arange(counts.size + 1) * seconds
        # The first and last bins are only partly inside the run: drawn, but not as full.
        rate_ax.stairs(counts / seconds, edges, label=f"channel {c}")
        centres = (np.arange(s.widths.size) + 0.5) * WIDTH_BIN_PS / 1000
        width_ax.step(centres, s.widths, where="mid", lw=0.7, label=f"channel {c}")
    rate_ax.set_xlabel("time since the coarse counter's origin (s)")
    rate_ax.set_ylabel("event rate (Hz)")
    rate_ax.legend(fontsize=8)
    width_ax.set_xlabel(f"pulse width (ns, {WIDTH_BIN_PS} ps bins)")
    width_ax.set_ylabel("events")
    width_ax.set_xscale("symlog", linthresh=1)
    width_ax.set_yscale("log")
    width_ax.legend(fontsize=8)
    fig.suptitle(f"{path}: TDC events", fontsize=10)
    return fig
