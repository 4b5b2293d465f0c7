"""acquire output: lines `writer,value,value,...`, one per writer and checkpoint interval. Per
writer: its values in the order they came and their histogram. Read in chunks; what is drawn is a
systematic sample (every n-th value) of at most SAMPLE values per writer, the counts and moments
are of all values."""

import re
import warnings

import numpy as np

from . import plotting
from .errors import AnalysisError
from .report import Result
from .textfile import chunks

KIND = "acquire"
LINE = re.compile(r"\d+(,\d+)+")
SAMPLE = 1 << 18


def matches(first_line):
    return LINE.fullmatch(first_line.strip()) is not None


def parse(block):
    """The writer and value of every value in a block of whole lines, as two uint64 arrays."""
    data = np.frombuffer(block, np.uint8)
    if not np.all((data >= ord("0")) & (data <= ord("9")) | (data == ord(",")) | (data == 10)):
        bad = next(line for line in block.split(b"\n")
                   if not LINE.fullmatch(line.decode("ascii", "replace")))
        raise AnalysisError(f"unexpected line: {bad[:80].decode('ascii', 'replace')!r}")
    with warnings.catch_warnings():
        # Text it cannot read ends the numbers early: the count below tells.
        warnings.simplefilter("ignore", DeprecationWarning)
        numbers = np.fromstring(block.replace(b"\n", b","), dtype=np.uint64, sep=",")
    ends = np.flatnonzero(data == 10)
    starts = np.concatenate(([0], ends[:-1] + 1))
    # Numbers per line: one more than its commas.
    commas = np.cumsum(data == ord(","))
    per_line = commas[ends] - np.concatenate(([0], commas[ends[:-1]])) + 1
    if numbers.size != per_line.sum() or np.any(per_line < 2) or np.any(ends == starts):
        raise AnalysisError("a line without a writer and at least one value")
    first = np.concatenate(([0], np.cumsum(per_line)[:-1]))
    writers = np.repeat(numbers[first], per_line - 1)
    is_value = np.ones(numbers.size, bool)
    is_value[first] = False
    return writers, numbers[is_value]


class WriterStats:
    def __init__(self):
        self.count = 0
        self.stride = 1
        self.sample = np.zeros(0, np.uint64)
        self.sample_index = np.zeros(0, np.int64)
        self.low = None
        self.high = None
        self.total = 0.0
        self.squares = 0.0

    def add(self, values):
        index = np.arange(self.count, self.count + values.size)
        keep = index % self.stride == 0
        self.sample = np.concatenate([self.sample, values[keep]])
        self.sample_index = np.concatenate([self.sample_index, index[keep]])
        while self.sample.size > SAMPLE:
            # Twice the stride: every other value kept so far.
            self.stride *= 2
            keep = self.sample_index % self.stride == 0
            self.sample, self.sample_index = self.sample[keep], self.sample_index[keep]
        self.count += values.size
        lo, hi = int(values.min()), int(values.max())
        self.low = lo if self.low is None else min(self.low, lo)
        self.high = hi if self.high is None else max(self.high, hi)
        as_float = values.astype(float)
        self.total += float(as_float.sum())
        self.squares += float((as_float ** 2).sum())


def collect(path):
    stats = {}
    for block in chunks(path, 0):
        writers, values = parse(block)
        for w in np.unique(writers):
            stats.setdefault(int(w), WriterStats()).add(values[writers == w])
    if not stats:
        raise AnalysisError("no values in the file")
    return stats


def analyse(path):
    stats = collect(path)
    rows = []
    for w, s in sorted(stats.items()):
        mean = s.total / s.count
        rows.append(dict(writer=w, values=s.count, min=s.low, max=s.high, mean=mean,
                         std=max(s.squares / s.count - mean ** 2, 0.0) ** 0.5))
    summary = dict(writers=len(stats), values=sum(s.count for s in stats.values()))
    return Result(KIND, [path], summary, rows, ["writer", "values", "min", "max", "mean", "std"],
                  _figure(path, stats))


def _figure(path, stats):
    fig = plotting.new_figure(13, 3.2 * len(stats))
    axes = fig.subplots(len(stats), 2, squeeze=False)
    for (w, s), (time_ax, hist_ax) in zip(sorted(stats.items()), axes):
        values = s.sample.astype(float)
        time_ax.plot(s.sample_index, values, ",", color="tab:blue")
        time_ax.set_ylabel(f"writer {w} value")
        hist_ax.hist(values, bins=200, color="tab:blue")
        hist_ax.set_ylabel("values" if s.stride == 1 else f"values (every {s.stride}th)")
        hist_ax.set_title(f"writer {w}: {s.count} values", fontsize=9)
    axes[-1][0].set_xlabel("value number (order of arrival)")
    axes[-1][1].set_xlabel("value")
    fig.suptitle(f"{path}: acquired values per writer", fontsize=10)
    return fig
