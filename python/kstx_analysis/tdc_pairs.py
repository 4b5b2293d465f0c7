"""A coincidence pair: the calibrated event files of a master and a slave board counting from
the same coarse reset. Events of the same channel are paired by time (each the other's nearest,
within a window); the differences master - slave show the two boards' combined jitter, fitted
with a Gaussian. Both files are read in chunks, in step with each other."""

import math

import numpy as np

from . import plotting
from .errors import AnalysisError
from .fits import gaussian
from .report import Result
from .tdc_events import events
from scipy.optimize import curve_fit

KIND = "tdc_coincidence"
DEFAULT_WINDOW_PS = 5000
FIT_BINS = 120


def mutual_nearest(a, b, window):
    """Indices (i, j) of the pairs of sorted a and b that are each other's nearest and at most
    window apart."""
    if a.size == 0 or b.size == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int64)

    def nearest(x, y):
        j = np.clip(np.searchsorted(y, x), 1, y.size - 1) if y.size > 1 else np.zeros(x.size, np.int64)
        if y.size > 1:
            left = j - 1
            j = np.where(np.abs(x - y[left]) <= np.abs(y[j] - x), left, j)
        return j

    a_to_b = nearest(a, b)
    b_to_a = nearest(b, a)
    i = np.nonzero(b_to_a[a_to_b] == np.arange(a.size))[0]
    j = a_to_b[i]
    close = np.abs(a[i] - b[j]) <= window
    return i[close], j[close]


class _Side:
    """One file's events per channel not yet paired, read a chunk at a time."""

    def __init__(self, path):
        self.source = events(path)
        self.pending = {}
        self.last = {}
        self.done = False
        self.frontier = -math.inf

    def read(self):
        try:
            channel, timestamps, _ = next(self.source)
        except StopIteration:
            self.done = True
            return
        for c in np.unique(channel):
            t = timestamps[channel == c]
            c = int(c)
            self.pending[c] = np.concatenate([self.pending.get(c, np.zeros(0, np.int64)), t])
            self.last[c] = int(t[-1])
        self.frontier = max(self.frontier, int(timestamps.max()))

    def ready_limit(self, c):
        # A channel's timestamps rise: nothing read later comes before its last one.
        return math.inf if self.done else self.last.get(c, -math.inf)


class PairCounter:
    def __init__(self, window):
        self.window = window
        self.bins = 2 * window + 1
        self.histograms = {}
        self.paired = {}
        self.unpaired = {}

    def pair(self, c, a, b):
        i, j = mutual_nearest(a, b, self.window)
        differences = a[i] - b[j]
        h = self.histograms.setdefault(c, np.zeros(self.bins, np.int64))
        h += np.bincount(differences + self.window, minlength=self.bins)
        self.paired[c] = self.paired.get(c, 0) + i.size
        un = self.unpaired.setdefault(c, [0, 0])
        un[0] += a.size - i.size
        un[1] += b.size - j.size


def _split(a, b, limit, window):
    """A time below limit with no event of either side within a window of it (so the pairs on
    either side of it are the same as in the whole), or None."""
    both = np.sort(np.concatenate([a[a < limit], b[b < limit]]))
    if both.size < 2:
        return None
    gaps = np.nonzero(np.diff(both) > 2 * window)[0]
    if gaps.size == 0:
        return None
    g = gaps[-1]
    return (both[g] + both[g + 1]) // 2


def pair_files(master, slave, window):
    sides = (_Side(master), _Side(slave))
    counter = PairCounter(window)
    while not (sides[0].done and sides[1].done):
        # Read on the side that is behind, so both stay in step.
        behind = min((s for s in sides if not s.done), key=lambda s: s.frontier)
        behind.read()
        finished = sides[0].done and sides[1].done
        for c in set(sides[0].pending) | set(sides[1].pending):
            a = sides[0].pending.get(c, np.zeros(0, np.int64))
            b = sides[1].pending.get(c, np.zeros(0, np.int64))
            if finished:
                split = math.inf
            else:
                split = _split(a, b, min(sides[0].ready_limit(c), sides[1].ready_limit(c)) - window,
                               window)
                if split is None:
                    continue
            counter.pair(c, a[a < split], b[b < split])
            sides[0].pending[c], sides[1].pending[c] = a[a >= split], b[b >= split]
    return counter


def fit_differences(histogram, window):
    """A Gaussian fitted to a histogram of 1 ps bins from -window to +window, within five robust
    deviations of its median: mean and sigma (ps) with uncertainties, and what to draw."""
    total = histogram.sum()
    if total < 10:
        return None
    x = np.arange(-window, window + 1, dtype=float)
    cumulative = np.cumsum(histogram)
    median = x[np.searchsorted(cumulative, total / 2)]
    deviation = np.abs(x - median)
    order = np.argsort(deviation, kind="stable")
    mad = deviation[order][np.searchsorted(np.cumsum(histogram[order]), total / 2)]
    # 1.4826 x the median absolute deviation is the standard deviation of a Gaussian.
    spread = max(1.4826 * mad, 1.0)
    lo, hi = median - 5 * spread, median + 5 * spread
    edges = np.linspace(lo, hi, FIT_BINS + 1)
    counts, _ = np.histogram(x, bins=edges, weights=histogram)
    centres = 0.5 * (edges[1:] + edges[:-1])
    try:
        popt, pcov = curve_fit(gaussian, centres, counts, p0=(counts.max(), median, spread),
                               sigma=np.sqrt(np.maximum(counts, 1)), absolute_sigma=True)
        perr = np.sqrt(np.diag(pcov))
    except (RuntimeError, ValueError):
        return None
    return dict(mean=float(popt[1]), mean_err=float(perr[1]), sigma=abs(float(popt[2])),
                sigma_err=float(perr[2]), amplitude=float(popt[0]), edges=edges, counts=counts)


def analyse(master, slave, window=DEFAULT_WINDOW_PS):
    counter = pair_files(master, slave, window)
    channels = sorted(set(counter.paired) | set(counter.unpaired))
    histograms = {c: counter.histograms.get(c, np.zeros(counter.bins, np.int64)) for c in channels}
    combined = sum(histograms.values())
    fits = {c: fit_differences(h, window) for c, h in histograms.items()}
    fits["all"] = fit_differences(combined, window)
    rows = []
    for c in channels + ["all"]:
        fit = fits[c]
        un = counter.unpaired.get(c, [0, 0]) if c != "all" else [
            sum(u[0] for u in counter.unpaired.values()), sum(u[1] for u in counter.unpaired.values())]
        pairs = counter.paired.get(c, 0) if c != "all" else sum(counter.paired.values())
        row = dict(channel=c, pairs=pairs, unpaired_master=un[0], unpaired_slave=un[1],
                   mean_ps=math.nan, sigma_ps=math.nan, sigma_err_ps=math.nan, fwhm_ps=math.nan)
        if fit is not None:
            row.update(mean_ps=fit["mean"], sigma_ps=fit["sigma"], sigma_err_ps=fit["sigma_err"],
                       fwhm_ps=2 * math.sqrt(2 * math.log(2)) * fit["sigma"])
        rows.append(row)
    if not sum(counter.paired.values()):
        raise AnalysisError(f"no event of {master} has a partner in {slave} within "
                            f"{window / 1000:g} ns: not a coincidence pair?")
    summary = dict(window_ps=window, pairs=rows[-1]["pairs"],
                   unpaired_master=rows[-1]["unpaired_master"],
                   unpaired_slave=rows[-1]["unpaired_slave"])
    figure = _figure(master, slave, fits, rows)
    return Result(KIND, [master, slave], summary, rows,
                  ["channel", "pairs", "unpaired_master", "unpaired_slave", "mean_ps", "sigma_ps",
                   "sigma_err_ps", "fwhm_ps"], figure)


def _figure(master, slave, fits, rows):
    channels = [r["channel"] for r in rows]
    fig = plotting.new_figure(4.2 * len(channels), 4.5)
    axes = fig.subplots(1, len(channels), squeeze=False)[0]
    for ax, c, row in zip(axes, channels, rows):
        fit = fits[c]
        ax.set_title("all channels" if c == "all" else f"channel {c}", fontsize=9)
        if fit is None:
            ax.text(0.5, 0.5, "too few pairs", ha="center", transform=ax.transAxes)
            continue
        ax.stairs(fit["counts"], fit["edges"], color="tab:blue")
        fine = np.linspace(fit["edges"][0], fit["edges"][-1], 400)
        ax.plot(fine, gaussian(fine, fit["amplitude"], fit["mean"], fit["sigma"]), "r-", lw=1)
        ax.text(0.02, 0.97, f"sigma {fit['sigma']:.1f} ps\nFWHM {row['fwhm_ps']:.1f} ps\n"
                f"mean {fit['mean']:.1f} ps\npairs {row['pairs']}\nunpaired "
                f"{row['unpaired_master']} / {row['unpaired_slave']}",
                transform=ax.transAxes, va="top", fontsize=7)
        ax.set_xlabel("master - slave timestamp (ps)", fontsize=8)
    fig.suptitle(f"coincidences: {master} (master) vs {slave} (slave)", fontsize=10)
    return fig
