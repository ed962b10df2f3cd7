"""Confidence intervals of multitaper estimates: on many realisations of white
noise of known density, the fraction of bins whose interval holds the true
level is the level asked, within Monte-Carlo error (fixed and adaptive
weights, one segment and segmented, disjoint and overlapping); and the
bounds follow the chi-square formula on degrees of freedom computed here
from SciPy's tapers, or from MNE-Python's adaptive weights."""

import numpy as np
import pytest
import scipy.signal
import scipy.stats
from scipy.signal.windows import dpss as scipy_dpss

import vantel
from vantel import _confidence

# White noise of known density and the tails' check, as for Welch's intervals.
from test_confidence import FS, assert_tails, true_density, white


def ratios_kept(n, NW, K, low_bias=True):
    _, ratios = scipy_dpss(n, NW, K, sym=False, return_ratios=True)
    return ratios[ratios > 0.9] if low_bias else ratios


def overlap_factor(n, NW, ratios, step, segments):
    """1 / (1 + 2 sum_m (1 - m/M) c(m step)), c(l) the correlation of two
    fixed-weight estimates of white noise l samples apart, from SciPy's
    tapers and numpy.correlate pair by pair."""
    h = scipy_dpss(n, NW, len(ratios), sym=False)
    h = np.atleast_2d(h)[:len(ratios)]
    h = h / np.linalg.norm(h, axis=-1, keepdims=True)
    w = ratios / ratios.sum()
    c = sum(w[j] * w[k] * np.correlate(h[k], h[j], mode="full")[n - 1:] ** 2
            for j in range(len(w)) for k in range(len(w))) / np.sum(w**2)  # c at lags 0 .. n-1
    m = np.arange(1, segments)
    m = m[m * step < n]
    total = np.sum((1 - m / segments) * c[m * step])
    return 1 / (1 + 2 * total)


# (name, multitaper's settings, segments): the bins of each case are the
# interior ones, more than the bandwidth from 0 and Nyquist, one in every
# 2 NW + 1 so that they are independent trials.
INTERIOR = [
    ("one segment, fixed weights", dict(NW=4.0), 1),
    ("one segment, unequal ratios", dict(NW=3.0, K=10, low_bias=False), 1),
    ("one segment, adaptive", dict(NW=4.0, adaptive=True), 1),
    ("disjoint segments, fixed weights", dict(NW=3.0, nperseg=128, noverlap=0), 6),
    ("disjoint segments, adaptive", dict(NW=3.0, nperseg=128, noverlap=0, adaptive=True), 6),
    ("50 % overlap, fixed weights", dict(NW=3.0, nperseg=128, noverlap=64), 9),
    ("75 % overlap, fixed weights", dict(NW=2.0, nperseg=128, noverlap=96), 13),
    ("50 % overlap, adaptive", dict(NW=3.0, nperseg=128, noverlap=64, adaptive=True), 9),
]


@pytest.mark.parametrize("level", [0.9, 0.5])
@pytest.mark.parametrize("name, settings, segments", INTERIOR, ids=[c[0] for c in INTERIOR])
def test_coverage_of_interior_bins(name, settings, segments, level):
    nperseg = settings.get("nperseg", 256)
    step = nperseg - settings.get("noverlap", 0)
    x = white((1500, nperseg + (segments - 1) * step), seed=segments + len(settings))
    f, pxx, (lower, upper) = vantel.multitaper(x, FS, detrend=False, confidence=level, **settings)
    assert lower.shape == upper.shape == pxx.shape
    NW = int(settings["NW"])
    bins = np.arange(NW + 1, len(f) - NW - 1, 2 * NW + 1)
    assert_tails(lower[:, bins], upper[:, bins], true_density(f[bins], False), level)


def test_the_unequal_ratios_need_their_weighted_degrees_of_freedom():
    """Tapers of low concentration weigh little: 2K degrees of freedom would
    make the intervals too narrow, 2 (sum lam)**2 / sum lam**2 does not."""
    x = white((1500, 256), seed=11)
    f, pxx, (lower, upper) = vantel.multitaper(x, FS, NW=3.0, K=10, low_bias=False, detrend=False,
                                               confidence=0.9)
    bins = np.arange(4, len(f) - 4, 7)
    ratios = ratios_kept(256, 3.0, 10, low_bias=False)
    nu_taper_count = 2 * len(ratios)
    narrow = pxx[:, bins] * nu_taper_count / scipy.stats.chi2.ppf(0.05, nu_taper_count)
    true = true_density(f[bins], False)
    assert np.mean(narrow < true) > 0.05 + 0.02  # 2K misses the low tail often
    assert_tails(lower[:, bins], upper[:, bins], true, 0.9)


@pytest.mark.parametrize("settings", [dict(), dict(adaptive=True), dict(nperseg=64, noverlap=32)],
                         ids=["fixed", "adaptive", "overlapped"])
def test_coverage_at_zero_and_nyquist(settings):
    """A real signal's eigenspectra at 0 and Nyquist are squares of real
    numbers: half the degrees of freedom of the other bins."""
    nperseg = settings.get("nperseg", 128)
    step = nperseg - settings.get("noverlap", 0)
    segments = 5 if "nperseg" in settings else 1
    x = white((8000, nperseg + (segments - 1) * step), seed=21)
    f, pxx, (lower, upper) = vantel.multitaper(x, FS, NW=2.5, detrend=False, confidence=0.8, **settings)
    assert f[0] == 0 and f[-1] == FS / 2
    edges = [0, len(f) - 1]
    assert_tails(lower[:, edges], upper[:, edges], true_density(f[edges], False), 0.8)


def test_coverage_of_complex_noise_two_sided():
    x = white((1500, 256), seed=5, complex_samples=True)
    f, pxx, (lower, upper) = vantel.multitaper(x, FS, NW=3.0, detrend=False, return_onesided=False,
                                               confidence=0.8)
    bins = np.arange(0, len(f), 7)  # no edge bins: 0 too has two degrees of freedom per taper
    assert_tails(lower[:, bins], upper[:, bins], true_density(f[bins], True), 0.8)


def chi2_bounds(p, nu, level):
    return nu * p / scipy.stats.chi2.ppf((1 + level) / 2, nu), nu * p / scipy.stats.chi2.ppf((1 - level) / 2, nu)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n, NW, K, low_bias, nperseg, noverlap, nfft", [
    (300, 4.0, None, True, None, None, None),       # one segment, even: a Nyquist bin
    (301, 3.5, 9, False, None, None, None),         # odd length: no Nyquist bin, unequal ratios
    (1000, 3.0, None, True, 200, 0, 256),           # disjoint segments, zero padded
    (1000, 3.0, None, True, 200, 100, None),        # overlapping segments
    (1000, 2.0, 3, True, 100, 99, None),            # overlapping almost wholly: many lags
    (1000, 2.0, None, True, 400, 399, None),        # more lags still: all of them at once
])
def test_fixed_weight_bounds_are_the_chi_square_interval(n, NW, K, low_bias, nperseg, noverlap, nfft, dtype):
    x = white((3, n), seed=2).astype(dtype)
    kw = dict(NW=NW, K=K, low_bias=low_bias, nperseg=nperseg, noverlap=noverlap, nfft=nfft)
    f, pxx, (lower, upper) = vantel.multitaper(x, FS, confidence=0.95, **kw)
    _, alone = vantel.multitaper(x, FS, **kw)
    rtol = 1e-5 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(pxx, alone, rtol=rtol)  # threads' sums may differ in rounding
    assert lower.dtype == upper.dtype == pxx.dtype == np.dtype(dtype)

    length = nperseg or n
    step = length - (noverlap or 0)
    segments = (n - length) // step + 1
    ratios = ratios_kept(length, NW, K or int(2 * NW), low_bias)
    nu = 2 * ratios.sum() ** 2 / np.sum(ratios**2) * segments * overlap_factor(length, NW, ratios, step, segments)
    nu = np.where((f == 0) | (f == FS / 2), nu / 2, nu)
    want_lower, want_upper = chi2_bounds(pxx.astype(np.float64), nu, 0.95)
    np.testing.assert_allclose(lower, want_lower, rtol=rtol)
    np.testing.assert_allclose(upper, want_upper, rtol=rtol)


def test_overlap_factor_is_welchs_for_one_taper():
    """One taper: the factor is Percival and Walden's for that window."""
    h = scipy_dpss(256, 2.0, 1, sym=False)[0]
    h /= np.linalg.norm(h)
    for step, segments in [(64, 9), (32, 20), (1, 300), (1, 3)]:
        want = _confidence.welch_dof(h, step, segments) / (2 * segments)
        assert _confidence.taper_overlap(h[None], np.ones(1), step, segments) == pytest.approx(want, rel=1e-10)


@pytest.mark.parametrize("axis", [0, -1])
@pytest.mark.parametrize("nperseg", [None, 128])
def test_adaptive_bounds_follow_mnes_weights(nperseg, axis):
    """Thomson's nu(f) = 2 (sum d_k**2)**2 / sum d_k**4 from MNE-Python's
    final adaptive weights d_k = sqrt(lam_k) b_k, combined over disjoint
    segments as M**2 / sum_s 1 / nu_s."""
    mne_multitaper = pytest.importorskip("mne.time_frequency.multitaper")
    rng = np.random.default_rng(4)
    x = scipy.signal.lfilter([1.0], [1.0, -1.6, 0.95], rng.standard_normal((2, 512)), axis=-1)
    length = nperseg or 512
    segments = 512 // length
    f, pxx, (lower, upper) = vantel.multitaper(x if axis == -1 else x.T, FS, NW=4.0, adaptive=True,
                                               nperseg=nperseg, confidence=0.9, axis=axis)
    if axis == 0:
        pxx, lower, upper = pxx.T, lower.T, upper.T
    tapers, ratios = scipy_dpss(length, 4.0, 8, sym=False, return_ratios=True)
    tapers, ratios = tapers[ratios > 0.9], ratios[ratios > 0.9]  # low_bias
    segs = x.reshape(2 * segments, length)
    x_mt, _ = mne_multitaper._mt_spectra(segs, tapers, FS)
    _, d = mne_multitaper._psd_from_mt_adaptive(x_mt, ratios, np.ones(len(f), bool), max_iter=150,
                                                return_weights=True)
    d2 = d**2
    nu_s = 2 * d2.sum(axis=1) ** 2 / np.sum(d2**2, axis=1)
    nu = segments**2 / np.sum(1 / nu_s.reshape(2, segments, -1), axis=1)
    nu = np.where((f == 0) | (f == FS / 2), nu / 2, nu)
    want_lower, want_upper = chi2_bounds(pxx, nu, 0.9)
    np.testing.assert_allclose(lower, want_lower, rtol=1e-5)
    np.testing.assert_allclose(upper, want_upper, rtol=1e-5)
    assert np.ptp(nu[:, 1:-1]) > 1  # the weights differ across the bins: nu does too


@pytest.mark.parametrize("confidence, error", [
    (0.0, ValueError), (1.0, ValueError), (1.5, ValueError), (-0.1, ValueError), (float("nan"), ValueError),
    ("0.9", TypeError), (True, TypeError),
])
def test_levels_outside_zero_to_one_are_refused(confidence, error):
    with pytest.raises(error, match="confidence"):
        vantel.multitaper(np.ones(64), NW=2.0, confidence=confidence)
    with pytest.raises(error, match="confidence"):  # as welch refuses them
        vantel.welch(np.ones(64), nperseg=16, confidence=confidence)


def test_no_channels_give_empty_bounds():
    f, pxx, (lower, upper) = vantel.multitaper(np.zeros((0, 64)), NW=2.0, confidence=0.9)
    assert pxx.shape == lower.shape == upper.shape == (0, len(f))


def test_omitted_segments_leave_their_channel_fewer_degrees_of_freedom():
    """With 'omit', nu counts each channel's segments whose samples are all
    finite; a channel with none kept has NaN bounds. The estimate itself is
    the weighted taper average's business (tested with the engine's)."""
    x = white((3, 800), seed=9)
    x[1, 150] = np.nan   # segment 1 of 8 (100 samples each)
    x[1, 420] = np.inf   # segment 4
    x[2, 50::100] = np.nan  # every segment
    with pytest.warns(RuntimeWarning, match="1 of 3 channels kept no segment"):
        f, pxx, (lower, upper) = vantel.multitaper(x, FS, NW=2.0, nperseg=100, confidence=0.9, nan_policy="omit")
    ratios = ratios_kept(100, 2.0, 4)
    nu = 2 * ratios.sum() ** 2 / np.sum(ratios**2) * np.array([8, 6])[:, None]
    nu = np.where((f == 0) | (f == FS / 2), nu / 2, nu)
    want_lower, want_upper = chi2_bounds(pxx[:2], nu, 0.9)
    np.testing.assert_allclose(lower[:2], want_lower, rtol=1e-10)
    np.testing.assert_allclose(upper[:2], want_upper, rtol=1e-10)
    assert np.all(np.isnan(lower[2])) and np.all(np.isnan(upper[2]))
