"""The fits the plots draw: the S-curve of a discriminator and the Gaussian peak of a
distribution. Each returns plain floats, NaN where a number could not be determined."""

import math

import numpy as np
from scipy.optimize import curve_fit
from scipy.special import erfc

# Duty cycles read exactly 0 or 1 away from the transition; their binomial error would be 0 and
# would pin the fit to them alone, so no point counts as better known than p(1 - p) = this.
BINOMIAL_FLOOR = 0.01


def s_curve(x, mu, sigma):
    """The fraction of time a discriminator with baseline mu and Gaussian noise sigma is high at
    threshold x."""
    return 0.5 * erfc(-(x - mu) / (math.sqrt(2.0) * sigma))


def transition_kind(duty):
    """None for a curve with a transition to fit, else why there is none."""
    if np.all(np.isnan(duty)):
        return "disabled"
    valid = duty[~np.isnan(duty)]
    if np.all(valid == 0):
        return "all 0"
    if np.all(valid == 1):
        return "all 1"
    if valid.size < 3:
        return "too few points"
    return None


def fit_s_curve(x, duty, samples):
    """mu and sigma with their uncertainties (in units of x) of a duty-cycle curve measured over
    `samples` cycles per point."""
    keep = ~np.isnan(duty)
    x, duty = x[keep], duty[keep]
    errors = np.sqrt(np.maximum(duty * (1 - duty), BINOMIAL_FLOOR) / max(samples, 1))
    # The start: the first point at or above one half, and a noise of one step.
    above = np.nonzero(duty >= 0.5)[0]
    mu0 = float(x[above[0]]) if above.size else float(x[-1])
    span = float(x[-1] - x[0]) or 1.0
    try:
        popt, pcov = curve_fit(s_curve, x, duty, p0=(mu0, 1.0), sigma=errors,
                               bounds=((x[0] - span, 1e-3), (x[-1] + span, span)))
    except (RuntimeError, ValueError):
        return dict(mu=math.nan, mu_err=math.nan, sigma=math.nan, sigma_err=math.nan)
    perr = np.sqrt(np.diag(pcov))
    return dict(mu=float(popt[0]), mu_err=float(perr[0]), sigma=float(popt[1]),
                sigma_err=float(perr[1]))


def gaussian(x, amplitude, mean, sigma):
    return amplitude * np.exp(-0.5 * ((x - mean) / sigma) ** 2)


def fit_gaussian_histogram(values, bins=100):
    """A Gaussian fitted to the histogram of values within five robust deviations of their
    median (so far outliers widen neither the range nor the fit). Returns the histogram drawn
    and the fitted mean and sigma with uncertainties."""
    values = np.asarray(values, dtype=float)
    if values.size < 10:
        return None
    median = float(np.median(values))
    # 1.4826 x the median absolute deviation is the standard deviation of a Gaussian.
    spread = 1.4826 * float(np.median(np.abs(values - median)))
    if not spread > 0:
        spread = float(np.std(values)) or 1.0
    counts, edges = np.histogram(values, bins=bins,
                                 range=(median - 5 * spread, median + 5 * spread))
    centres = 0.5 * (edges[1:] + edges[:-1])
    errors = np.sqrt(np.maximum(counts, 1.0))
    try:
        popt, pcov = curve_fit(gaussian, centres, counts, p0=(counts.max(), median, spread),
                               sigma=errors, absolute_sigma=True)
        perr = np.sqrt(np.diag(pcov))
        mean, sigma = float(popt[1]), abs(float(popt[2]))
        mean_err, sigma_err = float(perr[1]), float(perr[2])
        amplitude = float(popt[0])
    except (RuntimeError, ValueError):
        mean, sigma, mean_err, sigma_err, amplitude = median, spread, math.nan, math.nan, math.nan
    return dict(counts=counts, edges=edges, amplitude=amplitude, mean=mean, mean_err=mean_err,
                sigma=sigma, sigma_err=sigma_err)
