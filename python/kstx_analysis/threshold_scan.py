"""threshold_scan results: 64 thresholds x 33 duty-cycle curves (each channel's time and trigger
discriminators, the cluster discriminator), each fitted with an S-curve for its baseline and
noise in LSB."""

import re

import numpy as np

from . import plotting
from .errors import AnalysisError
from .fits import fit_s_curve, s_curve, transition_kind
from .report import Result
from .textfile import read_lines

KIND = "threshold_scan"
POINTS = 64
CURVES = 33


def matches(first_line):
    return first_line.startswith("#NSamples = ")


def _header_number(line, name):
    m = re.fullmatch(r"#" + re.escape(name) + r"\s*=\s*(\d+)", line.strip())
    if not m:
        raise AnalysisError(f"expected '#{name} = <number>', found {line[:80]!r}")
    return int(m.group(1))


def read(path):
    """The window in cycles, the two coarse values, the curve names and a (64, 33) array of duty
    cycles, NaN where the channel was left out."""
    lines = read_lines(path)
    if len(lines) < 4:
        raise AnalysisError(f"truncated file: {len(lines)} of 4 header lines")
    samples = _header_number(lines[0], "NSamples")
    time_coarse = _header_number(lines[1], "IbITthCoarse")
    trigger_coarse = _header_number(lines[2], "IbTRGthCoarse")
    names = lines[3].split()
    if len(names) != CURVES + 1 or names[0] != "VTH":
        raise AnalysisError(f"expected the column line VTH and {CURVES} curve names")
    body = lines[4:]
    if len(body) != POINTS:
        raise AnalysisError(f"truncated file: {len(body)} of {POINTS} threshold rows")
    duty = np.empty((POINTS, CURVES))
    for v, line in enumerate(body):
        fields = line.split()
        if len(fields) != CURVES + 1 or fields[0] != str(v):
            raise AnalysisError(f"row {v} is not '{v}' and {CURVES} duty cycles: {line[:80]!r}")
        try:
            duty[v] = [np.nan if f == "-" else float(f) for f in fields[1:]]
        except ValueError:
            raise AnalysisError(f"row {v} holds a value that is not a number: {line[:80]!r}")
    if np.any((duty < 0) | (duty > 1)):
        raise AnalysisError("a duty cycle outside 0 to 1")
    return samples, time_coarse, trigger_coarse, names[1:], duty


def analyse(path):
    samples, time_coarse, trigger_coarse, names, duty = read(path)
    x = np.arange(POINTS, dtype=float)
    rows = []
    for i, name in enumerate(names):
        why = transition_kind(duty[:, i])
        row = dict(curve=name, status=why or "fitted")
        row.update(dict(mu=np.nan, mu_err=np.nan, sigma=np.nan, sigma_err=np.nan)
                   if why else fit_s_curve(x, duty[:, i], samples))
        rows.append(row)
    summary = dict(window_cycles=samples, window_us=samples / 100.0, time_coarse=time_coarse,
                   trigger_coarse=trigger_coarse)
    figure = _figure(path, x, duty, rows, summary)
    return Result(KIND, [path], summary, rows,
                  ["curve", "status", "mu", "mu_err", "sigma", "sigma_err"], figure)


def _draw(ax, x, duty, row, colour, label):
    fine = np.linspace(0, POINTS - 1, 600)
    if row["status"] == "disabled":
        return f"{label}: disabled"
    ax.plot(x, duty, ".", color=colour, ms=3)
    if row["status"] != "fitted" or not np.isfinite(row["mu"]):
        return f"{label}: {row['status']}"
    ax.plot(fine, s_curve(fine, row["mu"], row["sigma"]), "-", color=colour, lw=0.8)
    return f"{label} {row['mu']:.2f}, {row['sigma']:.2f}"


def _figure(path, x, duty, rows, summary):
    fig = plotting.new_figure(16, 14)
    grid = fig.add_gridspec(5, 4, height_ratios=[1, 1, 1, 1, 1.1])
    channels = (len(rows) - 1) // 2
    for ch in range(channels):
        ax = fig.add_subplot(grid[ch // 4, ch % 4])
        notes = [_draw(ax, x, duty[:, ch], rows[ch], "tab:blue", "time"),
                 _draw(ax, x, duty[:, channels + ch], rows[channels + ch], "tab:orange", "trg")]
        ax.set_title(f"channel {ch}", fontsize=9)
        ax.text(0.02, 0.97, "\n".join(notes), transform=ax.transAxes, va="top", fontsize=7)
        ax.set_ylim(-0.05, 1.05)
        ax.tick_params(labelsize=7)
    ax = fig.add_subplot(grid[4, :])
    note = _draw(ax, x, duty[:, -1], rows[-1], "tab:green", "cluster (ICTth)")
    ax.text(0.01, 0.95, note, transform=ax.transAxes, va="top", fontsize=8)
    ax.set_xlabel("fine threshold (LSB)")
    ax.set_ylabel("duty cycle")
    ax.set_ylim(-0.05, 1.05)
    fig.suptitle(f"{path}: S-curves (baseline, noise in LSB); window "
                 f"{summary['window_us']:g} us, coarse time {summary['time_coarse']} trigger "
                 f"{summary['trigger_coarse']}; blue time, orange trigger", fontsize=10)
    return fig
