"""The TDC's delay-line bins: from a calibration file (each fine code's bin centre in ps) or a
bin-widths file of one calibration step (each code's width in ps). Per channel edge: the bin
widths, the DNL and INL in LSB (the LSB is the period over the number of codes) and the
resolution the quantisation alone allows.

A calibration file keeps the centres to the picosecond: they fix the sum of neighbouring widths
but not how it splits between them, so from a calibration file the widths shown are the steps
between neighbouring centres (the time between the codes' values); a bin-widths file gives the
widths themselves."""

import math
import re

import numpy as np

from . import plotting
from .errors import AnalysisError
from .report import Result
from .textfile import read_lines

KIND_CALIBRATION = "tdc_calibration"
KIND_BINS = "tdc_bin_widths"
CALIBRATION_HEADER_LINES = 18
TABLE_NAME = re.compile(r"CH_(\d+)_([RF])")


def matches_calibration(first_line):
    return first_line.startswith("#SERIAL_NUMBER=")


def matches_bins(first_line):
    return first_line.startswith("#BIN\t")


def _table_names(line, first):
    names = line.split()
    if not names or names[0] != first or not all(TABLE_NAME.fullmatch(n) for n in names[1:]):
        raise AnalysisError(f"expected the column line {first} CH_0_R CH_0_F ..., found "
                            f"{line[:80]!r}")
    return names[1:]


def _table(lines, names, rows, missing):
    """The (rows, tables) values under the column line; `missing` is how an empty column reads."""
    if len(lines) != rows:
        raise AnalysisError(f"truncated file: {len(lines)} of {rows} code rows")
    values = np.empty((rows, len(names)))
    for k, line in enumerate(lines):
        fields = line.split()
        if len(fields) != len(names) + 1 or fields[0] != str(k):
            raise AnalysisError(f"row {k} is not '{k}' and {len(names)} values: {line[:80]!r}")
        try:
            values[k] = [np.nan if f == missing else float(f) for f in fields[1:]]
        except ValueError:
            raise AnalysisError(f"row {k} holds a value that is not a number: {line[:80]!r}")
    return values


def read_calibration(path):
    """The header as a dict, the table names and the (codes, tables) bin centres in ps."""
    lines = read_lines(path)
    if len(lines) < CALIBRATION_HEADER_LINES + 1:
        raise AnalysisError(f"truncated file: {len(lines)} lines, the header alone has "
                            f"{CALIBRATION_HEADER_LINES + 1}")
    header = {}
    for line in lines[:CALIBRATION_HEADER_LINES]:
        key, sep, value = line[1:].partition("=")
        if not line.startswith("#") or not sep:
            raise AnalysisError(f"expected a header line '#KEY=value', found {line[:80]!r}")
        header[key] = value
    try:
        liberal = header["TDC_IMPLEMENTATION"] == "LIBERAL"
        rows = 2 ** int(header["FINE_BITS"]) if liberal else 64
        frequency = float(header["PLLOUT_FREQUENCY_MHZ"])
    except (KeyError, ValueError) as e:
        raise AnalysisError(f"calibration header without a valid {e}")
    if not frequency > 0:
        raise AnalysisError("calibration header with a sampling frequency that is not above 0")
    names = _table_names(lines[CALIBRATION_HEADER_LINES], "#FINE")
    centres = _table(lines[CALIBRATION_HEADER_LINES + 1:], names, rows, None)
    return header, frequency, names, centres


def read_bins(path):
    """The table names and the (codes, tables) widths in ps (NaN: a channel without events)."""
    lines = read_lines(path)
    names = _table_names(lines[0], "#BIN")
    rows = len(lines) - 1
    if rows not in (64, 256):
        raise AnalysisError(f"truncated file: {rows} code rows (64 or 256 expected)")
    return names, _table(lines[1:], names, rows, "--")


def linearity(widths):
    """DNL and INL in LSB of one table of widths (ps), with the LSB the mean width: the period
    over the number of codes. The INL is each bin centre's distance from its ideal place."""
    lsb = widths.sum() / widths.size
    dnl = widths / lsb - 1
    centres = np.cumsum(widths) - widths / 2
    inl = centres / lsb - (np.arange(widths.size) + 0.5)
    return lsb, dnl, inl


def centre_steps(centres):
    """The widths a calibration file's centres give: the first code's twice its centre, then the
    steps between neighbouring centres."""
    steps = np.diff(np.concatenate(([0.0], centres)))
    steps[0] = 2 * centres[0]
    return steps


def quantisation_resolution(widths):
    """The timing resolution (ps) a uniform hit sees from the bins alone: sqrt(sum w^3 / 12 sum w)."""
    total = widths.sum()
    return math.sqrt((widths ** 3).sum() / (12 * total)) if total > 0 else math.nan


def calibration_linearity(centres, period_ps):
    """DNL and INL in LSB from a calibration file's centres, with the LSB the period over the
    number of codes: the DNL of the steps between neighbouring codes, the INL of the centres."""
    lsb = period_ps / centres.size
    dnl = centre_steps(centres) / lsb - 1
    inl = centres / lsb - (np.arange(centres.size) + 0.5)
    return lsb, dnl, inl


def _rows(names, tables):
    rows = []
    for name, (widths, lsb, dnl, inl) in zip(names, tables):
        if widths is None:
            rows.append(dict(table=name, status="no events"))
            continue
        rows.append(dict(table=name, status="ok", lsb_ps=lsb,
                         empty_codes=int(np.count_nonzero(widths <= 0)),
                         max_width_ps=float(widths.max()), dnl_min=float(dnl.min()),
                         dnl_max=float(dnl.max()), dnl_rms=float(np.sqrt(np.mean(dnl ** 2))),
                         inl_min=float(inl.min()), inl_max=float(inl.max()),
                         resolution_ps=quantisation_resolution(np.maximum(widths, 0)),
                         dnl=np.round(dnl, 4).tolist(), inl=np.round(inl, 4).tolist()))
    return rows


COLUMNS = ["table", "status", "lsb_ps", "empty_codes", "max_width_ps", "dnl_min", "dnl_max",
           "dnl_rms", "inl_min", "inl_max", "resolution_ps"]


def analyse_calibration(path):
    header, frequency, names, centres = read_calibration(path)
    period = 1e6 / frequency
    tables = []
    for t in range(len(names)):
        column = centres[:, t]
        # A disabled channel's columns hold 0.
        if not np.any(column):
            tables.append((None, None, None, None))
            continue
        lsb, dnl, inl = calibration_linearity(column, period)
        tables.append((centre_steps(column), lsb, dnl, inl))
    summary = dict(implementation=header.get("TDC_IMPLEMENTATION"), frequency_mhz=frequency,
                   period_ps=period, codes=centres.shape[0], board=header.get("SERIAL_NUMBER"))
    figure = _figure(path, names, tables, "step between bin centres (ps)")
    return Result(KIND_CALIBRATION, [path], summary, _rows(names, tables), COLUMNS, figure)


def analyse_bins(path):
    names, widths = read_bins(path)
    tables = []
    for t in range(len(names)):
        column = widths[:, t]
        if np.any(np.isnan(column)) or not column.sum() > 0:
            tables.append((None, None, None, None))
            continue
        tables.append((column,) + linearity(column))
    m = re.search(r"_(\d+)mhz\.txt$", path)
    summary = dict(codes=widths.shape[0], frequency_mhz=float(m.group(1)) if m else None,
                   period_ps=float(np.nansum(widths, axis=0).max()))
    figure = _figure(path, names, tables, "bin width (ps)")
    return Result(KIND_BINS, [path], summary, _rows(names, tables), COLUMNS, figure)


def _figure(path, names, tables, width_label):
    fig = plotting.new_figure(15, 10)
    axes = fig.subplots(3, 2, sharex=True, squeeze=False)
    for name, (widths, lsb, dnl, inl) in zip(names, tables):
        if widths is None:
            continue
        col = 0 if name.endswith("_R") else 1
        codes = np.arange(widths.size)
        label = f"{name}: LSB {lsb:.1f} ps, q-res {quantisation_resolution(np.maximum(widths, 0)):.1f} ps"
        axes[0, col].step(codes, widths, where="mid", lw=0.7, label=label)
        axes[1, col].step(codes, dnl, where="mid", lw=0.7)
        axes[2, col].plot(codes, inl, lw=0.8)
    for col, edge in enumerate(("rising edge", "falling edge")):
        axes[0, col].set_title(edge)
        axes[0, col].set_ylabel(width_label)
        axes[0, col].legend(fontsize=7)
        axes[1, col].set_ylabel("DNL (LSB)")
        axes[2, col].set_ylabel("INL (LSB)")
        axes[2, col].set_xlabel("fine code")
    fig.suptitle(f"{path}: TDC bins", fontsize=10)
    return fig
