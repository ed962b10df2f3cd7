"""Confidence intervals of Welch estimates: on many realisations of white
noise of known density, the fraction of bins whose interval holds the true
level is the level asked, within Monte-Carlo error; and the bounds follow the
chi-square formula on degrees of freedom computed here from the window."""

import numpy as np
import pytest
import scipy.signal
import scipy.stats

import vantel
from vantel import Welch

FS = 250.0
SIGMA = 1.7
Z = 4.5  # Monte-Carlo tolerance in binomial standard errors


def white(shape, seed, complex_samples=False):
    rng = np.random.default_rng(seed)
    if complex_samples:
        return SIGMA * (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) / np.sqrt(2)
    return SIGMA * rng.standard_normal(shape)


def true_density(freqs, complex_samples):
    """White noise of variance SIGMA**2: SIGMA**2/fs per Hz on both sides;
    a real signal's one-sided density doubles all but 0 and Nyquist."""
    if complex_samples:
        return np.full(len(freqs), SIGMA**2 / FS)
    edge = (freqs == 0) | (freqs == FS / 2)
    return np.where(edge, 1.0, 2.0) * SIGMA**2 / FS


def assert_tails(lower, upper, true, level):
    """Each tail holds (1 - level)/2 of the trials, within Z binomial
    standard errors; every element of lower/upper is one trial."""
    trials = lower.size
    tail = (1 - level) / 2
    tolerance = Z * np.sqrt(tail * (1 - tail) / trials)
    below = np.mean(upper < true)  # the interval lies under the true level
    above = np.mean(lower > true)
    assert abs(below - tail) < tolerance and abs(above - tail) < tolerance, (below, above, tail, tolerance)


# (name, welch's settings, segments): the median's interval is exact for an
# odd number of disjoint segments, an approximation with overlap.
INTERIOR = [
    ("disjoint boxcar segments", dict(window="boxcar", nperseg=64, noverlap=0), 12),
    ("50 % overlapped Hann", dict(window="hann", nperseg=64, noverlap=32), 12),
    ("50 % overlapped Hann, few segments", dict(window="hann", nperseg=64, noverlap=32), 3),
    ("median of disjoint boxcar segments", dict(window="boxcar", nperseg=64, noverlap=0, average="median"), 11),
    ("median of 50 % overlapped Hann", dict(window="hann", nperseg=64, noverlap=32, average="median"), 21),
]


@pytest.mark.parametrize("level", [0.9, 0.5])
@pytest.mark.parametrize("name, settings, segments", INTERIOR, ids=[c[0] for c in INTERIOR])
def test_coverage_of_interior_bins(name, settings, segments, level):
    nperseg, step = settings["nperseg"], settings["nperseg"] - settings["noverlap"]
    x = white((2000, nperseg + (segments - 1) * step), seed=segments)
    f, pxx, (lower, upper) = vantel.welch(x, FS, detrend=False, confidence=level, **settings)
    assert lower.shape == upper.shape == pxx.shape
    # Every third interior bin: a Hann-tapered bin shares white noise only
    # with its two neighbours, so these are independent trials.
    bins = np.arange(1, len(f) - 1, 3)
    assert_tails(lower[:, bins], upper[:, bins], true_density(f[bins], False), level)


@pytest.mark.parametrize("average", ["mean", "median"])
@pytest.mark.parametrize("window, noverlap", [("boxcar", 0), ("hann", 32)])
def test_coverage_at_zero_and_nyquist(window, noverlap, average):
    """A real signal's periodogram at 0 and Nyquist has one degree of freedom
    per segment: intervals twice as wide in degrees of freedom."""
    segments, nperseg = 15, 64
    step = nperseg - noverlap
    x = white((6000, nperseg + (segments - 1) * step), seed=3)
    f, pxx, (lower, upper) = vantel.welch(x, FS, window=window, nperseg=nperseg, noverlap=noverlap, detrend=False,
                                          average=average, confidence=0.9)
    assert f[0] == 0 and f[-1] == FS / 2
    edges = [0, len(f) - 1]
    assert_tails(lower[:, edges], upper[:, edges], true_density(f[edges], False), 0.9)


def test_coverage_of_complex_noise_at_every_bin():
    """Complex samples: two degrees of freedom at every bin, 0 included."""
    segments, nperseg = 8, 32
    x = white((3000, nperseg * segments), seed=5, complex_samples=True)
    f, pxx, (lower, upper) = vantel.welch(x, FS, window="boxcar", nperseg=nperseg, noverlap=0, detrend=False,
                                          return_onesided=False, confidence=0.8)
    assert_tails(lower, upper, true_density(f, True), 0.8)


def overlap_dof(window, step, segments):
    """Percival and Walden's degrees of freedom, the window's overlap from
    its full autocorrelation."""
    auto = np.correlate(window, window, mode="full")[len(window) - 1:] / np.sum(window**2)
    rho = np.array([auto[m * step] if m * step < len(window) else 0.0 for m in range(1, segments)])
    m = np.arange(1, segments)
    return 2 * segments / (1 + 2 * np.sum((1 - m / segments) * rho**2))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("window, nperseg, noverlap, nfft", [
    ("hann", 100, 75, None),
    (("tukey", 0.3), 64, 20, 101),  # zero padding to an odd length: no bin at Nyquist
    ("boxcar", 50, -10, None),  # gaps between segments
])
def test_bounds_are_the_chi_square_interval(window, nperseg, noverlap, nfft, dtype):
    """Bounds, per bin and along any axis, as nu P / chi2 quantiles with nu
    from the window's autocorrelation, halved at 0 and Nyquist."""
    x = white((3, 4000, 2), seed=1).astype(dtype)
    f, pxx, (lower, upper) = vantel.welch(x, FS, window=window, nperseg=nperseg, noverlap=noverlap, nfft=nfft,
                                          axis=1, confidence=0.95)
    assert lower.shape == upper.shape == pxx.shape and lower.dtype == upper.dtype == pxx.dtype == dtype
    step = nperseg - noverlap
    segments = (4000 - nperseg) // step + 1
    w = scipy.signal.get_window(window, nperseg)
    nu = np.full(len(f), overlap_dof(w, step, segments))
    nu[(f == 0) | (f == FS / 2)] /= 2
    per_bin = (None, slice(None), None)  # along axis 1
    want_lower = pxx * (nu / scipy.stats.chi2.ppf(0.975, nu))[per_bin]
    want_upper = pxx * (nu / scipy.stats.chi2.ppf(0.025, nu))[per_bin]
    rtol = 1e-6 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(lower, want_lower, rtol=rtol)
    np.testing.assert_allclose(upper, want_upper, rtol=rtol)


@pytest.mark.parametrize("average, segments", [("mean", 12), ("median", 12)])
def test_coverage_with_omitted_segments(average, segments):
    """Disjoint boxcar segments, each realisation with a NaN in an odd number
    of them (1, 3 or 5): the interval on the segments kept covers as one on
    that many segments does (exactly, for the median of an odd count)."""
    nperseg = 64
    x = white((3000, nperseg * segments), seed=7)
    rng = np.random.default_rng(8)
    gaps = rng.choice([1, 3, 5], size=len(x))
    for row, count in zip(x, gaps):
        for k in rng.choice(segments, size=count, replace=False):
            row[k * nperseg + rng.integers(nperseg)] = np.nan
    f, pxx, (lower, upper) = vantel.welch(x, FS, window="boxcar", nperseg=nperseg, noverlap=0, detrend=False,
                                          average=average, confidence=0.9, nan_policy="omit")
    bins = np.arange(1, len(f) - 1, 3)
    assert_tails(lower[:, bins], upper[:, bins], true_density(f[bins], False), 0.9)


def test_omitted_segments_give_each_channel_its_own_k():
    """Per channel, nu from the segments it kept (as if consecutive), along
    any axis; a channel that kept none has NaN bounds; the streamed interval
    is the function's."""
    nperseg, noverlap, n = 100, 50, 3000
    x = white((2, n, 3), seed=9)
    x[0, 120, 1] = np.nan  # in segments 1 and 2
    x[1, 1000:2000, 2] = np.inf
    x[1, :, 0] = np.nan
    step = nperseg - noverlap
    total = (n - nperseg) // step + 1
    with pytest.warns(RuntimeWarning, match="1 of 6 channels"):
        f, pxx, (lower, upper) = vantel.welch(x, FS, nperseg=nperseg, noverlap=noverlap, axis=1, confidence=0.9,
                                              nan_policy="omit")
    w = scipy.signal.get_window("hann", nperseg)
    kept = {(0, 0): total, (0, 1): total - 2, (0, 2): total, (1, 1): total,
            (1, 2): total - 21}  # the segments starting at 950, 1000, ..., 1950 hold an inf
    for (i, j), k in kept.items():
        nu = np.full(len(f), overlap_dof(w, step, k))
        nu[(f == 0) | (f == FS / 2)] /= 2
        np.testing.assert_allclose(lower[i, :, j], pxx[i, :, j] * nu / scipy.stats.chi2.ppf(0.95, nu), rtol=1e-12)
        np.testing.assert_allclose(upper[i, :, j], pxx[i, :, j] * nu / scipy.stats.chi2.ppf(0.05, nu), rtol=1e-12)
    assert np.isnan(lower[1, :, 0]).all() and np.isnan(upper[1, :, 0]).all()
    stream = Welch(FS, nperseg=nperseg, noverlap=noverlap, nan_policy="omit")
    for block in np.array_split(x, 4, axis=1):
        stream.update(block, axis=1)
    assert stream.count.tolist() == [[total, total - 2, total], [0, total, kept[(1, 2)]]]
    with pytest.warns(RuntimeWarning, match="1 of 6 channels"):
        _, _, (streamed_lower, streamed_upper) = stream.result(confidence=0.9)
    np.testing.assert_allclose(streamed_lower, lower, rtol=1e-12)
    np.testing.assert_allclose(streamed_upper, upper, rtol=1e-12)


def test_streamed_interval_is_the_functions():
    """Welch.result(confidence=...) on blocks: the interval vantel.welch
    gives on the whole signal, and for disjoint boxcar segments exactly
    2K P / chi2(2K) quantiles."""
    x = white((2, 64 * 20 + 17), seed=2)
    settings = dict(fs=FS, window="boxcar", nperseg=64, noverlap=0)
    stream = Welch(**settings)
    for block in np.array_split(x, 7, axis=-1):
        stream.update(block)
    f, pxx, (lower, upper) = stream.result(confidence=0.9)
    _, whole, (whole_lower, whole_upper) = vantel.welch(x, confidence=0.9, **settings)
    np.testing.assert_allclose(pxx, whole, rtol=1e-12)
    np.testing.assert_allclose(lower, whole_lower, rtol=1e-12)
    np.testing.assert_allclose(upper, whole_upper, rtol=1e-12)
    nu = 2 * 20
    np.testing.assert_allclose(lower[:, 1:-1], pxx[:, 1:-1] * nu / scipy.stats.chi2.ppf(0.95, nu), rtol=1e-12)
    np.testing.assert_allclose(upper[:, 1:-1], pxx[:, 1:-1] * nu / scipy.stats.chi2.ppf(0.05, nu), rtol=1e-12)
    assert len(stream.result()) == 2


@pytest.mark.parametrize("confidence, error", [
    (0, ValueError), (1, ValueError), (1.5, ValueError), (-0.1, ValueError), (float("nan"), ValueError),
    (True, TypeError), ("0.9", TypeError),
])
def test_levels_outside_zero_to_one_are_refused(confidence, error):
    with pytest.raises(error, match="confidence"):
        vantel.welch(np.ones(512), confidence=confidence)
    with pytest.raises(error, match="confidence"):
        Welch(nperseg=64).update(np.ones(512)).result(confidence=confidence)


@pytest.mark.parametrize("average", ["max", "min"])
def test_peak_and_minimum_hold_have_no_interval(average):
    with pytest.raises(ValueError, match=f"average='{average}'"):
        vantel.welch(np.ones(512), average=average, confidence=0.9)
    assert len(vantel.welch(np.ones(512), average=average)) == 2


def test_empty_signal_gives_empty_bounds():
    f, pxx, (lower, upper) = vantel.welch(np.empty((2, 0)), confidence=0.9)
    assert pxx.shape == lower.shape == upper.shape == (2, 0)


def test_dask_bounds_are_lazy_and_the_functions():
    dask_array = pytest.importorskip("dask.array")
    import vantel.dask

    x = white((3, 5000), seed=6)
    f, pxx, (lower, upper) = vantel.dask.welch(dask_array.from_array(x, chunks=(2, 1200)), FS, nperseg=200,
                                               confidence=0.95)
    assert isinstance(lower, dask_array.Array) and isinstance(upper, dask_array.Array)
    _, want, (want_lower, want_upper) = vantel.welch(x, FS, nperseg=200, confidence=0.95)
    for got, values in ((pxx, want), (lower, want_lower), (upper, want_upper)):
        np.testing.assert_allclose(got.compute(), values, rtol=1e-10)
