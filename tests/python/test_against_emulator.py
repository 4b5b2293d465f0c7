"""kstx-plot on files the real kstx wrote against kstx-sim: the fitted numbers agree with the
emulator's truth, every plot is a real picture, and files that are not whole are refused."""

import json
import math
import os

import matplotlib.image
import numpy as np
import pytest

from conftest import JITTER_PS
from emulator import KSTX_SIM, plot
from kstx_analysis import tdc_bins


def numbers(*args):
    """The JSON of kstx-plot for the files given, its plot checked to be a real picture."""
    out_png = os.path.join(os.path.dirname(args[0]), os.path.basename(args[0]) + ".test.png")
    run = plot(*args, "--json", "-o", out_png)
    assert run.returncode == 0, run.stderr
    assert_picture(out_png)
    results = json.loads(run.stdout)
    assert len(results) == 1
    return results[0]


def assert_picture(path):
    assert os.path.getsize(path) > 10000
    image = matplotlib.image.imread(path)
    assert image.ndim == 3 and image.shape[0] > 200 and image.shape[1] > 200
    # Not one colour: lines, text and fits drawn.
    assert np.unique(image.reshape(-1, image.shape[2]), axis=0).shape[0] > 20


def truth(board, *args):
    return board.ctl("discriminators", "0", *args).splitlines()


def test_s_curve_baselines_and_noise_agree_with_the_true_discriminators(board, threshold_file):
    result = numbers(threshold_file)
    coarse = (str(result["summary"]["time_coarse"]), str(result["summary"]["trigger_coarse"]))
    true = {}
    for line in truth(board, *coarse):
        f = line.split()
        if f[0] in ("time", "trigger"):
            name = ("IthCh" if f[0] == "time" else "ITRGthCh") + f"[{f[1]}]"
            true[name] = (float(f[3]), float(f[5]))
        elif f[0] == "cluster":
            true["ICTth"] = (float(f[2]), float(f[4]))
    rows = result["rows"]
    assert [r["status"] for r in rows] == ["fitted"] * 33
    for r in rows:
        baseline, noise = true[r["curve"]]
        assert r["mu"] == pytest.approx(baseline, abs=0.5), r["curve"]
        assert r["sigma"] == pytest.approx(noise, rel=0.2), r["curve"]


def test_dark_rate_crosstalk_and_gain_agree_with_the_true_sipms(board, photon_count_file):
    result = numbers(photon_count_file)
    sipm = {}
    for line in truth(board, "63", "63"):
        f = line.split()
        if f[0] == "sipm":
            sipm[int(f[1])] = dict(dark=float(f[3]), crosstalk=float(f[5]), gain=float(f[7]))
    rows = {r["channel"]: r for r in result["rows"]}
    assert sorted(rows) == [2, 5]
    for c, r in rows.items():
        assert r["status"] == "fitted"
        assert r["dark_rate_hz"] == pytest.approx(sipm[c]["dark"], rel=0.1), c
        assert r["crosstalk"] == pytest.approx(sipm[c]["crosstalk"], rel=0.1), c
        assert r["gain"] == pytest.approx(sipm[c]["gain"], rel=0.05), c


def true_widths(board, table, mhz):
    channel, edge = table[3:].split("_")
    lines = board.ctl("tdc-bins", "0", channel, "rise" if edge == "R" else "fall",
                      str(mhz)).splitlines()
    return np.array([float(line.split()[1]) for line in lines])


def test_dnl_and_resolution_of_the_tdc_files_agree_with_the_true_bins(board, tdc_files):
    calibration = numbers(tdc_files["calibration"])
    mhz = calibration["summary"]["frequency_mhz"]
    bins = {r["table"]: r for r in numbers(tdc_files["bins"])["rows"]}
    assert len(calibration["rows"]) == 8
    for row in calibration["rows"]:
        widths = true_widths(board, row["table"], mhz)
        true_centres = np.cumsum(widths) - widths / 2
        _, true_steps_dnl, true_inl = tdc_bins.calibration_linearity(true_centres, 1e6 / mhz)
        assert np.max(np.abs(np.array(row["dnl"]) - true_steps_dnl)) < 0.1, row["table"]
        # One bin's count is known to a few per cent; the whole line far better.
        _, true_dnl, _ = tdc_bins.linearity(widths)
        measured = np.array(bins[row["table"]]["dnl"])
        assert np.sqrt(np.mean((measured - true_dnl) ** 2)) < 0.05, row["table"]
        assert np.max(np.abs(measured - true_dnl)) < 0.25, row["table"]
        assert bins[row["table"]]["resolution_ps"] == pytest.approx(
            tdc_bins.quantisation_resolution(widths), rel=0.03), row["table"]


def test_event_rates_and_widths(tdc_files):
    result = numbers(tdc_files["events"])
    rows = result["rows"]
    assert [r["channel"] for r in rows] == [0, 1, 2, 3]
    lines = sum(1 for _ in open(tdc_files["events"])) - 1
    assert sum(r["events"] for r in rows) == lines
    for r in rows:
        assert r["rate_hz"] > 1000
        # The emulated pulses are 2 to 40 ns wide, log-uniform: a mean of about 12.7 ns.
        assert 10 < r["mean_width_ns"] < 15


def test_coincidence_sigma_agrees_with_the_boards_jitters(coincidence_files):
    result = numbers(*coincidence_files)
    expected = math.hypot(JITTER_PS, JITTER_PS)
    total = result["rows"][-1]
    assert total["channel"] == "all"
    assert total["sigma_ps"] == pytest.approx(expected, rel=0.1)
    assert total["fwhm_ps"] == pytest.approx(2.3548 * total["sigma_ps"], rel=1e-3)
    assert total["pairs"] > 2000
    master_lines = sum(1 for _ in open(coincidence_files[0])) - 1
    assert total["pairs"] + total["unpaired_master"] == master_lines


def test_acquire_values_per_writer(acquire_file):
    result = numbers(acquire_file)
    values = {}
    for line in open(acquire_file):
        writer, *rest = line.split(",")
        values.setdefault(int(writer), []).extend(int(v) for v in rest)
    rows = {r["writer"]: r for r in result["rows"]}
    assert sorted(rows) == sorted(values)
    for w, v in values.items():
        assert (rows[w]["values"], rows[w]["min"], rows[w]["max"]) == (len(v), min(v), max(v))


def cut(path, target, keep):
    with open(path, "rb") as f:
        data = f.read()
    with open(target, "wb") as f:
        f.write(data[:keep(data)])
    return target


@pytest.mark.parametrize("fixture, key", [("threshold_file", None), ("photon_count_file", None),
                                          ("tdc_files", "calibration"), ("tdc_files", "bins"),
                                          ("tdc_files", "events"), ("acquire_file", None)])
def test_truncated_and_empty_files_get_a_one_line_error(request, tmp_path, fixture, key):
    path = request.getfixturevalue(fixture)
    path = path[key] if key else path
    cases = {
        "mid-line": lambda d: len(d) * 2 // 3 if d[len(d) * 2 // 3 - 1] != 10 else len(d) * 2 // 3 + 1,
        "header only": lambda d: d.index(b"\n") + 1,
        "empty": lambda d: 0,
    }
    if fixture == "acquire_file":
        del cases["header only"]  # its first line is a whole file
    for name, keep in cases.items():
        broken = cut(path, str(tmp_path / f"{name}.txt"), keep)
        run = plot(broken, "-o", str(tmp_path / "x.png"))
        assert run.returncode == 1, (name, run.stdout)
        assert run.stderr.count("\n") == 1 and "Traceback" not in run.stderr, (name, run.stderr)
        assert run.stderr.startswith("kstx-plot: "), run.stderr
        assert not os.path.exists(tmp_path / "x.png")


def test_a_file_of_another_kind_is_refused(board, threshold_file):
    for other in (KSTX_SIM, os.path.join(board.dir, "logs", "myeasylog.log")):
        run = plot(other)
        assert run.returncode == 1
        assert run.stderr.count("\n") == 1 and "not a file kstx writes" in run.stderr
