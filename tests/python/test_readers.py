"""The readers and fits on files made from known numbers: what they recover, and how they refuse
what is not what it should be."""

import math

import numpy as np
import pytest

import synthetic
from kstx_analysis import acquire, photon_count, tdc_bins, tdc_events, tdc_pairs, threshold_scan
from kstx_analysis import textfile
from kstx_analysis.errors import AnalysisError
from kstx_analysis.staircase import staircase


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def test_s_curve_fits_recover_baselines_and_noise_and_mark_curves_without_transition(tmp_path):
    rng = np.random.default_rng(3)
    truth = np.column_stack([rng.uniform(18, 45, 33), rng.uniform(0.35, 0.85, 33)])
    duty = synthetic.s_curves(truth, rng, 100000)
    duty[:, 5] = np.nan          # left out
    duty[:, 20] = 0.0            # dead: never high
    duty[:, 21] = 1.0            # always high
    path = write(tmp_path, "th.txt", synthetic.threshold_scan_text(duty))
    rows = threshold_scan.analyse(path).rows
    status = {r["curve"]: r["status"] for r in rows}
    assert (status["IthCh[5]"], status["ITRGthCh[4]"], status["ITRGthCh[5]"]) == (
        "disabled", "all 0", "all 1")
    fitted = [(i, r) for i, r in enumerate(rows) if r["status"] == "fitted"]
    assert len(fitted) == 30
    for i, r in fitted:
        assert r["mu"] == pytest.approx(truth[i, 0], abs=0.05), r["curve"]
        assert r["sigma"] == pytest.approx(truth[i, 1], rel=0.1), r["curve"]
        assert 0 < r["mu_err"] < 0.05 and 0 < r["sigma_err"] < 0.1


def test_staircase_numbers_follow_the_plateaus_of_an_inverted_threshold(tmp_path):
    rng = np.random.default_rng(5)
    seconds = photon_count.counted_seconds(100)
    k = np.arange(0, 46)
    truth = {2: (30.3, 0.6, 250e3, 0.12, 10.2), 9: (21.5, 0.8, 120e3, 0.06, 8.3)}
    points = {}
    for c, (b, s, dcr, x, g) in truth.items():
        rates = rng.poisson(staircase(k, 1e6, b, s, dcr, x, g, 0.08 * g) * seconds) / seconds
        points[c] = (63, k, rates)
    path = write(tmp_path, "pcr.txt", synthetic.photon_count_text(100, points))
    rows = {r["channel"]: r for r in photon_count.analyse(path).rows}
    assert sorted(rows) == [2, 9]
    for c, (b, s, dcr, x, g) in truth.items():
        r = rows[c]
        assert r["status"] == "fitted"
        assert r["baseline"] == pytest.approx(b, abs=0.2)
        assert r["gain"] == pytest.approx(g, rel=0.03)
        assert r["dark_rate_hz"] == pytest.approx(dcr, rel=0.03)
        assert r["crosstalk"] == pytest.approx(x, rel=0.1)


def test_a_range_short_of_the_second_plateau_gives_no_crosstalk():
    seconds = photon_count.counted_seconds(100)
    k = np.arange(28, 46)
    rates = staircase(k, 1e6, 40.0, 0.6, 250e3, 0.12, 10.0, 0.8)
    out = photon_count.analyse_curve(k, np.round(rates * seconds) / seconds, seconds)
    assert out["status"] == "no point at 1.5 p.e."
    assert math.isnan(out["crosstalk"]) and out["dark_rate_hz"] == pytest.approx(250e3, rel=0.02)


def delay_line(rng, codes=256, period=1e6 / 190):
    """Widths that alternate fast and slow, a few empty codes, summing to the period."""
    w = rng.uniform(0.5, 1.5, codes) * np.where(np.arange(codes) % 2, 0.7, 1.3)
    w[rng.choice(codes, 10, replace=False)] = 0
    return w / w.sum() * period


def test_dnl_and_inl_of_both_tdc_files_match_those_of_the_widths_they_were_made_from(tmp_path):
    rng = np.random.default_rng(7)
    widths = np.column_stack([delay_line(rng) for _ in range(4)])
    widths[:, 2:] = 0  # channel 1 disabled: zero columns
    cal = tdc_bins.analyse_calibration(write(tmp_path, "cal.txt",
                                             synthetic.calibration_text(widths, 190)))
    lsb, dnl, inl = tdc_bins.linearity(widths[:, 0])
    assert [r["status"] for r in cal.rows] == ["ok", "ok", "no events", "no events"]
    # The file's centres are whole ps: a step between them is good to 1 ps.
    steps = np.diff(np.concatenate(([0.0], np.cumsum(widths[:, 0]) - widths[:, 0] / 2)))
    steps[0] = widths[0, 0]
    error = np.abs(np.array(cal.rows[0]["dnl"]) - (steps / lsb - 1))
    assert np.max(error[1:]) < 1.1 / lsb and error[0] < 2.1 / lsb
    assert np.max(np.abs(np.array(cal.rows[0]["inl"]) - inl)) < 1.1 / lsb

    bins = tdc_bins.analyse_bins(write(tmp_path, "b_190mhz.txt", synthetic.bins_text(widths)))
    assert np.max(np.abs(np.array(bins.rows[0]["dnl"]) - dnl)) < 0.08
    assert bins.rows[0]["empty_codes"] == 10
    assert bins.rows[0]["resolution_ps"] == pytest.approx(
        math.sqrt((widths[:, 0] ** 3).sum() / (12 * widths[:, 0].sum())), rel=0.05)


def test_event_files_read_in_small_chunks_give_the_same_counts(tmp_path, monkeypatch):
    rng = np.random.default_rng(11)
    n = 5000
    channels = rng.integers(0, 4, n)
    timestamps = np.cumsum(rng.integers(1000, 3_000_000, n))
    widths = rng.integers(2000, 40000, n)
    path = write(tmp_path, "ev.txt", synthetic.events_text(channels, timestamps, widths))
    monkeypatch.setattr(textfile, "CHUNK_BYTES", 1000)
    rows = {r["channel"]: r for r in tdc_events.analyse(path).rows}
    for c in range(4):
        sel = channels == c
        assert rows[c]["events"] == np.count_nonzero(sel)
        span = (timestamps[sel].max() - timestamps[sel].min()) * 1e-12
        assert rows[c]["rate_hz"] == pytest.approx((np.count_nonzero(sel) - 1) / span)
        assert rows[c]["mean_width_ns"] == pytest.approx(widths[sel].mean() / 1000)


def test_pairs_across_chunk_boundaries_give_the_jitter_and_count_the_unpaired(tmp_path,
                                                                              monkeypatch):
    rng = np.random.default_rng(13)
    shared = np.cumsum(rng.integers(2_000_000, 20_000_000, 20000))
    jitter = 100.0
    master_single = np.sort(rng.integers(0, shared[-1], 3000))
    slave_single = np.sort(rng.integers(0, shared[-1], 2000))

    def board(singles):
        t = np.sort(np.concatenate([shared + np.rint(rng.normal(0, jitter, shared.size)),
                                    singles]).astype(np.int64))
        return synthetic.events_text(np.zeros(t.size, int), t, np.full(t.size, 5000))

    master = write(tmp_path, "m.txt", board(master_single))
    slave = write(tmp_path, "s.txt", board(slave_single))
    monkeypatch.setattr(textfile, "CHUNK_BYTES", 4096)
    result = tdc_pairs.analyse(master, slave)
    total = result.rows[-1]
    assert total["sigma_ps"] == pytest.approx(math.hypot(jitter, jitter), rel=0.05)
    # Singles falling within a few ns of another pulse may pair by accident: a handful at most.
    assert total["pairs"] == pytest.approx(shared.size, abs=20)
    assert total["unpaired_master"] == pytest.approx(master_single.size, abs=20)
    assert total["unpaired_slave"] == pytest.approx(slave_single.size, abs=20)


def test_mutual_nearest_pairs_each_event_once():
    a = np.array([0, 4, 1000, 5000])
    b = np.array([3, 2000, 5001, 5002])
    i, j = tdc_pairs.mutual_nearest(a, b, 100)
    assert list(zip(i, j)) == [(1, 0), (3, 2)]


def test_acquire_lines_of_any_length_split_into_writers():
    writers, values = acquire.parse(b"0,5,6,7\n1,18446744073709551615\n0,8\n")
    assert writers.tolist() == [0, 0, 0, 1, 0]
    assert values.tolist() == [5, 6, 7, 18446744073709551615, 8]


@pytest.mark.parametrize("block", [b"0,5,x\n", b"0\n", b"0,5\n\n", b"0,,5\n"])
def test_acquire_refuses_lines_that_are_not_writer_and_values(block):
    with pytest.raises(AnalysisError):
        acquire.parse(block)


@pytest.mark.parametrize("block", [b"1\t2\t3\n", b"1\t2\t3\t4\t5\n", b"1\t2\tx\t4\n"])
def test_event_lines_with_other_fields_are_refused(block):
    with pytest.raises(AnalysisError, match="unexpected line"):
        textfile.parse_numbers(block, 4, np.int64)
