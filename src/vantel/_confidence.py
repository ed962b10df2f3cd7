"""Chi-square confidence intervals of averaged spectra.

An averaged periodogram of Gaussian noise, at a bin away from 0 and Nyquist,
is close to S chi2(nu) / nu, S the true spectrum and nu its equivalent degrees
of freedom; the interval of level c is then
``(nu P / chi2.ppf(1 - a/2, nu), nu P / chi2.ppf(a/2, nu))``, a = 1 - c.
Estimators only say what nu is per bin: ``welch_dof`` for overlapping
segments, ``taper_dof`` for tapers averaged with fixed weights (2K for K
equal ones), ``adaptive_dof`` for Thomson's adaptive weights, halved by
``bin_dof`` at the bins ``edge_bins`` finds. ``interval`` turns any of them
into the two bounds (``median_interval`` for a median of periodograms,
``multitaper_interval`` for nu per channel and bin); they only multiply, so a
lazy (dask) spectrum stays lazy.
"""

from __future__ import annotations

import numbers

import numpy as np

def median_bias(k: int) -> float:
    """The mean of the median of k exponential values of mean 1: what the
    median average divides by (SciPy's correction)."""
    i = 2 * np.arange(1.0, (k - 1) // 2 + 1)
    return 1 + float(np.sum(1 / (i + 1) - 1 / i))


def confidence_of(confidence, average: str = "mean") -> float | None:
    """None, or the level as a float strictly between 0 and 1, for an
    estimate averaged by `average`."""
    if confidence is None:
        return None
    if average not in ("mean", "median"):
        raise ValueError(f"confidence intervals are those of a mean or a median of periodograms, not of "
                         f"average={average!r}")
    if isinstance(confidence, bool) or not isinstance(confidence, numbers.Real):
        raise TypeError(f"confidence must be a number between 0 and 1 or None, not {type(confidence).__name__}")
    level = float(confidence)
    if not 0 < level < 1:
        raise ValueError(f"confidence={confidence!r} must lie strictly between 0 and 1 (0.9 for a 90 % interval)")
    return level


def welch_dof(window, step: int, segments: int) -> float:
    """Equivalent degrees of freedom of the mean of `segments` periodograms of
    `window`, each `step` samples after the one before (Percival and Walden):
    nu = 2K / (1 + 2 sum_{m=1}^{K-1} (1 - m/K) rho(m step)**2), where
    rho(l) = sum w[n] w[n+l] / sum w[n]**2 is the window's overlap at lag l.
    Segments that do not overlap (step >= len(window)) give 2K."""
    w = np.asarray(window, dtype=np.float64)
    k = int(segments)
    energy = float(np.dot(w, w))
    if k < 1 or energy == 0:
        return float("nan")
    correlated = 0.0
    for m in range(1, k):
        lag = m * step
        if lag >= len(w):  # no overlap at this lag or beyond
            break
        rho = float(np.dot(w[:-lag], w[lag:])) / energy
        correlated += (1 - m / k) * rho * rho
    return 2 * k / (1 + 2 * correlated)


def edge_bins(freqs, fs: float, real_samples: bool) -> np.ndarray:
    """Where a bin holds half the degrees of freedom of the others: a real
    signal's periodogram at 0 and at Nyquist (fs/2, which a bin reaches only
    for an even nfft) is the square of a real number, one degree of freedom
    per segment where the other bins have two."""
    freqs = np.asarray(freqs)
    if not real_samples:
        return np.zeros(freqs.shape, bool)
    return (freqs == 0) | (np.abs(freqs) == fs / 2)


def bin_dof(dof: float, edges) -> np.ndarray:
    """nu per frequency bin: dof, halved where `edges`."""
    return np.where(edges, dof / 2, float(dof))


def interval(estimate, dof, level: float, axis: int = -1):
    """(lower, upper) of the spectrum `estimate` at confidence `level`, dof the
    degrees of freedom per frequency bin (1-D, along `axis`), or one number
    for all bins. The bounds have the estimate's shape and dtype; a bin of no
    degrees of freedom (nu = 0 or NaN) gets NaN bounds."""
    low, high = _per_distinct(lambda nu: _factors(nu, level), dof)
    return _scaled(estimate, low, high, axis)


def _factors(nu, level: float):
    """(lower, upper) factors of the estimate for nu degrees of freedom
    (an array); NaN where nu is not positive."""
    alpha = 1 - level
    with np.errstate(divide="ignore", invalid="ignore"):
        return (np.where(nu > 0, nu / _chi2_ppf(1 - alpha / 2, nu), np.nan),
                np.where(nu > 0, nu / _chi2_ppf(alpha / 2, nu), np.nan))


def _per_distinct(function, *arrays):
    """function(*arrays) (elementwise, returning a tuple of arrays) computed
    once per distinct combination of the broadcast arrays' values. A
    chi-square quantile costs about a microsecond, ten times a Welch bin's
    share of the estimate, and nu takes two or three values across the bins
    (the edges' halves, the channels' counts of segments): each is priced
    once. NaN values, which np.unique keeps apart, stay NaN."""
    arrays = np.broadcast_arrays(*(np.asarray(a, dtype=np.float64) for a in arrays))
    shape = arrays[0].shape
    if arrays[0].size <= 1:
        return function(*arrays)
    if len(arrays) == 1:  # sorted values looked up: unique rows or an inverse cost several times more
        values = np.unique(arrays[0])
        where = np.searchsorted(values, arrays[0])  # NaN sorts last, as np.unique puts it
        distinct = (values,)
    else:
        table, where = np.unique(np.stack([a.ravel() for a in arrays], axis=1), axis=0, return_inverse=True)
        distinct = tuple(table.T)
    results = function(*distinct)
    return tuple(np.asarray(r)[where.ravel()].reshape(shape) for r in results)


def _chi2_ppf(q, nu):
    """scipy.stats.chi2.ppf(q, nu) for nu > 0, by the very formula it
    evaluates, without the distribution object's checks and broadcasting
    (half a millisecond a call, more than a short estimate takes)."""
    from scipy.special import gammaincinv

    return 2 * gammaincinv(nu / 2, q)


def median_interval(estimate, dof: float, edges, segments: int, level: float, axis: int = -1):
    """(lower, upper) of a bias-corrected median of `segments` periodograms
    whose mean would have `dof` degrees of freedom, halved at the bins where
    `edges` (1-D, along `axis`) is true. The median of K independent values of S chi2(d)/d is their
    order statistic r = (K+1)/2, whose quantiles are those of a beta
    distribution mapped through chi2(d)'s: exact for an odd number of
    segments that do not overlap; otherwise K is the nu/2 independent
    segments the mean is worth and r need not be whole."""
    from scipy.special import betaincinv

    d = np.where(edges, 1, 2)  # each segment's degrees of freedom per bin
    k = dof / 2
    r = (k + 1) / 2
    alpha = 1 - level

    def quantiles(k, r, d):
        with np.errstate(divide="ignore", invalid="ignore"):
            return (_chi2_ppf(betaincinv(r, k - r + 1, alpha / 2), d) / d,
                    _chi2_ppf(betaincinv(r, k - r + 1, 1 - alpha / 2), d) / d)

    median_low, median_high = _per_distinct(quantiles, k, r, d)
    bias = median_bias(segments) if np.ndim(segments) == 0 else np.vectorize(median_bias, otypes=[float])(segments)
    return _scaled(estimate, bias / median_high, bias / median_low, axis)


def _scaled(estimate, low, high, axis):
    """estimate times the factors low and high (one, or one per bin along
    `axis`) in the estimate's dtype."""
    if np.ndim(low) == 1:
        # The factors along the frequency axis, broadcast over the channels.
        ndim = np.ndim(estimate)
        shape = [1] * ndim
        shape[axis % ndim] = len(low)
        low, high = np.reshape(low, shape), np.reshape(high, shape)
    real = np.empty(0, estimate.dtype).real.dtype
    return ((estimate * np.asarray(low).astype(real)).astype(estimate.dtype, copy=False),
            (estimate * np.asarray(high).astype(real)).astype(estimate.dtype, copy=False))


def welch_interval(estimate, arguments, segments, real_samples: bool, level: float, axis: int):
    """(lower, upper) of a Welch estimate of `segments` segments with the
    fitted arguments (window, step, average, frequencies) it was made with.
    `segments` is one count, or an array of counts of the channels' shape
    (the estimate's shape without `axis`) when channels kept different
    numbers of segments (nan_policy='omit'); those are reckoned as if
    consecutive, the most overlap they can have, so that gaps between them
    only widen the interval."""
    edges = edge_bins(arguments.freqs, arguments.fs, real_samples)
    if np.ndim(segments) == 0:
        dof = welch_dof(arguments.window, arguments.step, segments)
        if arguments.average == "median":
            return median_interval(estimate, dof, edges, segments, level, axis)
        # Two values of nu, the interior bins' and the edges' half: each priced once.
        low, high = _factors(np.array([dof, dof / 2]), level)
        return _scaled(estimate, np.where(edges, low[1], low[0]), np.where(edges, high[1], high[0]), axis)
    # Per channel: each count's nu once, then everything shaped as the
    # estimate, the frequencies along `axis`.
    counts = np.asarray(segments, dtype=np.int64)
    values, where = np.unique(counts, return_inverse=True)
    nu = np.array([welch_dof(arguments.window, arguments.step, int(k)) for k in values])[where].reshape(counts.shape)
    along = [1] * np.ndim(estimate)
    along[axis % np.ndim(estimate)] = len(edges)
    edges = np.reshape(edges, along)
    nu, counts = np.expand_dims(nu, axis), np.expand_dims(counts, axis)
    if arguments.average == "median":
        return median_interval(estimate, nu, edges, counts, level, axis)
    return interval(estimate, np.where(edges, nu / 2, nu), level, axis)


def taper_overlap(tapers, weights, step: int, segments: int) -> float:
    """How much `segments` overlapping multitaper estimates, `step` samples
    apart, are worth against as many independent ones: the factor
    1 / (1 + 2 sum_{m=1}^{M-1} (1 - m/M) c(m step)) on their degrees of
    freedom, M = segments, with
    c(l) = sum_jk w_j w_k R_jk(l)**2 / sum_k w_k**2,
    R_jk(l) = sum_n h_j[n] h_k[n + l] for unit-energy tapers h and the
    eigenspectra's weights w. For white Gaussian noise, c(l) is the
    correlation of two such estimates l samples apart (one taper: Percival
    and Walden's rho(l)**2, as in ``welch_dof``). Segments that do not
    overlap give 1."""
    length = np.shape(tapers)[-1]
    lags = np.arange(1, segments) * step
    lags = lags[lags < length]
    if not len(lags):
        return 1.0
    h = np.asarray(tapers, dtype=np.float64)
    h = h / np.sqrt(np.sum(h * h, axis=-1, keepdims=True))  # periodic DPSS are unit-energy only nearly
    w = np.asarray(weights, dtype=np.float64)
    energy = float(w @ w)
    if len(lags) > 16 * np.log2(2 * length):  # many lags: all of them by FFT costs less
        c = _taper_correlation_by_fft(h, w, length)[lags] / energy
    else:
        c = np.array([w @ (h[:, :-lag] @ h[:, lag:].T) ** 2 @ w for lag in lags]) / energy
    m = lags // step
    return float(1 / (1 + 2 * np.sum((1 - m / segments) * c)))


def _taper_correlation_by_fft(h, w, length):
    """sum_jk w_j w_k R_jk(l)**2 at every lag l of [0, length): one taper's
    correlations with all at a time, so that the memory stays K transforms."""
    n = 2 * length
    spectra = np.fft.rfft(h, n=n)
    total = np.zeros(length)
    for j in range(len(h)):
        r = np.fft.irfft(np.conj(spectra[j]) * spectra, n=n)[:, :length]
        total += w[j] * (w @ (r * r))
    return total


def taper_dof(tapers, weights, step: int, segments: int) -> float:
    """Equivalent degrees of freedom of the mean over `segments` segments,
    `step` apart, of eigenspectra averaged with the fixed `weights` (the
    concentration ratios): 2 (sum w)**2 / sum w**2 per segment (2K for equal
    weights; the eigenspectra of white noise are independent, their tapers
    being orthonormal), times the segments, times ``taper_overlap``."""
    w = np.asarray(weights, dtype=np.float64)
    per_segment = 2 * float(w.sum()) ** 2 / float(w @ w)
    return per_segment * segments * taper_overlap(tapers, w / w.sum(), step, segments)


def adaptive_dof(weights):
    """Thomson's degrees of freedom of one segment's adaptive estimate,
    nu(f) = 2 (sum_k b_k**2 lam_k)**2 / sum_k b_k**4 lam_k**2, from the final
    weights d_k = sqrt(lam_k) b_k (shape (..., K, bins)): 2 (sum d**2)**2 /
    sum d**4. Zero weights (a silent segment) give 0."""
    d2 = np.asarray(weights) ** 2
    with np.errstate(divide="ignore", invalid="ignore"):
        nu = 2 * d2.sum(axis=-2) ** 2 / np.einsum("...kf,...kf->...f", d2, d2)
    return np.nan_to_num(nu, nan=0.0)


def multitaper_interval(estimate, dof, freqs, fs: float, real_samples: bool, level: float, axis: int = -1):
    """(lower, upper) of a multitaper estimate with `dof` degrees of freedom
    at the interior bins (one number, or an array of the estimate's shape),
    halved at 0 and Nyquist for real samples."""
    edges = edge_bins(freqs, fs, real_samples)
    if np.ndim(dof) == 0:
        nu = bin_dof(dof, edges)
    else:
        shape = [1] * np.ndim(dof)
        shape[axis % np.ndim(dof)] = len(edges)
        nu = np.where(np.reshape(edges, shape), dof / 2, dof)
    # A chi-square quantile costs about a microsecond: each distinct nu is
    # priced once (the fixed weights have two, whatever the bins).
    values, where = np.unique(nu, return_inverse=True)
    low, high = interval(np.ones(len(values)), values, level)
    where = where.reshape(nu.shape)
    return _scaled(estimate, low[where], high[where], axis)
