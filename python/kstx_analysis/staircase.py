"""The dark-count staircase of a SiPM channel against its threshold: the noise crossings peak at
the baseline, then each photo-electron adds a plateau, smeared by the noise and by the spread of
the photo-electron amplitude. Fitted in log space, so that every decade of rate counts."""

import math

import numpy as np
from scipy.optimize import curve_fit
from scipy.special import ndtr

# Plateaus the model sums: beyond a few the rates are below what a scan counts.
PHOTO_ELECTRONS = 8
# The amplitude spread of one photo-electron, as a fraction of the gain, that starts the fit.
START_SPREAD = 0.1


def staircase(k, noise_rate, baseline, noise, dark_rate, crosstalk, gain, spread):
    """The rate (Hz) at thresholds k: a Gaussian noise peak at the baseline plus the dark pulses,
    n photo-electrons with probability (1 - x) x^(n - 1), each step smeared by the noise and n
    times the photo-electron spread in quadrature."""
    h = baseline - np.asarray(k, dtype=float)
    n = np.arange(1, PHOTO_ELECTRONS + 1)[:, None]
    widths = np.sqrt(noise ** 2 + n * spread ** 2)
    steps = ((1 - crosstalk) * crosstalk ** (n - 1) * ndtr((n * gain - h) / widths)).sum(axis=0)
    return noise_rate * np.exp(-0.5 * (h / noise) ** 2) + dark_rate * ndtr(h / noise) * steps


def _log_model(k, *params):
    return np.log(np.maximum(staircase(k, *params), 1e-300))


def _peak(k, rates):
    """The baseline and noise from the noise peak: a parabola through the log of the highest
    point and its neighbours."""
    i = int(np.argmax(rates))
    baseline, noise = float(k[i]), 1.0
    if 0 < i < len(k) - 1 and np.all(rates[i - 1:i + 2] > 0) and np.all(np.diff(k[i - 1:i + 2]) == 1):
        left, mid, right = np.log(rates[i - 1:i + 2])
        curvature = left - 2 * mid + right
        if curvature < 0:
            baseline += 0.5 * (left - right) / curvature
            noise = math.sqrt(-1.0 / curvature)
    return baseline, float(np.clip(noise, 0.2, 3.0)), float(rates[i])


def _start(k, rates, weights, baseline, noise):
    """The gain and crosstalk that best explain the points beyond the noise peak, from a grid;
    None when there are too few such points."""
    h = baseline - k
    beyond = h > 2.5 * noise + 0.5
    if np.count_nonzero(beyond) < 4:
        return None
    h, y, w = h[beyond], np.log(rates[beyond]), weights[beyond]
    gains = np.arange(2.0, 1.5 * h.max() + 2.0, 0.1)[:, None, None, None]
    xs = np.linspace(0.01, 0.6, 30)[None, :, None, None]
    n = np.arange(1, PHOTO_ELECTRONS + 1)[None, None, :, None]
    widths = np.sqrt(noise ** 2 + n * (START_SPREAD * gains) ** 2)
    shape = np.log(np.maximum(((1 - xs) * xs ** (n - 1) * ndtr((n * gains - h) / widths))
                              .sum(axis=2), 1e-300))
    level = ((y - shape) * w).sum(axis=-1, keepdims=True) / w.sum()
    chi2 = (w * (y - shape - level) ** 2).sum(axis=-1)
    g, x = np.unravel_index(int(np.argmin(chi2)), chi2.shape)
    return float(gains[g, 0, 0, 0]), float(xs[0, x, 0, 0]), float(math.exp(level[g, x, 0]))


def fit_staircase(k, rates, seconds):
    """The fitted parameters (and the gain's uncertainty) of thresholds k with rates in Hz, each
    counted for seconds (a number or one per point); None when there is no staircase."""
    k = np.asarray(k, dtype=float)
    rates = np.asarray(rates, dtype=float)
    seconds = np.broadcast_to(np.asarray(seconds, dtype=float), rates.shape)
    counting = rates > 0
    k, rates, seconds = k[counting], rates[counting], seconds[counting]
    # Poisson: the log of a count of N is known to 1 / sqrt(N).
    weights = rates * seconds
    baseline, noise, peak = _peak(k, rates)
    start = _start(k, rates, weights, baseline, noise)
    if start is None:
        return None
    gain, crosstalk, dark = start
    p0 = [peak, baseline, noise, dark, crosstalk, gain, START_SPREAD * gain]
    lower = [0, k.min() - 10, 0.05, 0, 1e-4, 0.5, 0]
    upper = [np.inf, k.max() + 10, 10, np.inf, 0.95, 4 * (k.max() - k.min()) + 4, np.inf]
    try:
        params, cov = curve_fit(_log_model, k, np.log(rates), p0=p0,
                                sigma=1 / np.sqrt(weights), bounds=(lower, upper))
        errors = np.sqrt(np.diag(cov))
    except (RuntimeError, ValueError):
        params, errors = np.array(p0, dtype=float), np.full(len(p0), np.nan)
    return dict(params=tuple(float(p) for p in params), baseline=float(params[1]),
                noise=float(params[2]), gain=float(params[5]), gain_err=float(errors[5]))
