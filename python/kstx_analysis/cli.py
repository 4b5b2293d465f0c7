"""kstx-plot FILE... [-o OUT.png] [--json]: recognises each file by its header, draws what it
holds into a PNG and prints the fitted numbers."""

import argparse
import os
import sys

from . import acquire, photon_count, plotting, tdc_bins, tdc_events, tdc_pairs, threshold_scan
from .errors import AnalysisError
from .report import as_json, table
from .textfile import first_line

# (test of the first line, analysis) in the order they are tried.
KINDS = [
    (threshold_scan.matches, threshold_scan.analyse),
    (photon_count.matches, photon_count.analyse),
    (tdc_bins.matches_calibration, tdc_bins.analyse_calibration),
    (tdc_bins.matches_bins, tdc_bins.analyse_bins),
    (tdc_events.matches, tdc_events.analyse),
    (acquire.matches, acquire.analyse),
]


def kind_of(path):
    line = first_line(path)
    if tdc_events.matches_raw(line):
        raise AnalysisError("a raw TDC event file: convert it first with "
                            "kstx tdc_acq --calib_only -i CAL -I FILE -o EVENTS")
    for matches, analysis in KINDS:
        if matches(line):
            return analysis
    raise AnalysisError(f"not a file kstx writes (first line {line[:60]!r})")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="kstx-plot",
        description="Plots and fitted numbers from kstx's files: threshold_scan and "
                    "photon_count results, TDC calibration and bin-widths files, calibrated "
                    "tdc_acq events (two files: a coincidence pair, master first) and acquire "
                    "output.")
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("-o", "--output", metavar="OUT.png",
                        help="the plot (default FILE.png; with several plots OUT_<file>.png)")
    parser.add_argument("--json", action="store_true", help="print the numbers as JSON")
    parser.add_argument("--pair-window-ns", type=float, default=tdc_pairs.DEFAULT_WINDOW_PS / 1000,
                        help="largest master - slave difference paired (default %(default)g)")
    return parser.parse_args(argv)


def plot_path(output, first_file, several):
    if output is None:
        return first_file + ".png"
    if not several:
        return output
    stem, ext = os.path.splitext(output)
    return f"{stem}_{os.path.basename(first_file)}{ext or '.png'}"


def jobs(args):
    """(files, analysis) per plot: two calibrated event files are a coincidence pair."""
    analyses = [(path, kind_of_reported(path)) for path in args.files]
    if len(analyses) == 2 and all(a is tdc_events.analyse for _, a in analyses):
        window = round(args.pair_window_ns * 1000)
        return [(args.files, lambda: tdc_pairs.analyse(args.files[0], args.files[1], window))]
    return [([path], (lambda a=analysis, p=path: a(p))) for path, analysis in analyses]


def kind_of_reported(path):
    try:
        return kind_of(path)
    except AnalysisError as e:
        raise AnalysisError(f"{path}: {e}")


def main(argv=None):
    args = parse_arguments(argv)
    if args.pair_window_ns <= 0:
        print("kstx-plot: --pair-window-ns must be above 0", file=sys.stderr)
        return 1
    results = []
    try:
        planned = jobs(args)
        for files, run in planned:
            try:
                result = run()
            except AnalysisError as e:
                raise AnalysisError(f"{', '.join(files)}: {e}")
            path = plot_path(args.output, files[0], len(planned) > 1)
            plotting.save(result.figure, path)
            result.summary["plot"] = path
            results.append(result)
            if not args.json:
                print(table(result))
    except AnalysisError as e:
        print(f"kstx-plot: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        where = f"{e.filename}: " if e.filename else ""
        print(f"kstx-plot: {where}{e.strerror or e}", file=sys.stderr)
        return 1
    if args.json:
        print(as_json(results))
    return 0
