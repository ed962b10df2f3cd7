"""vantel.multitaper, multitaper_csd and multitaper_coherence, and the DPSS
tapers under them.

Oracles: MNE-Python's psd_array_multitaper and csd_array_multitaper (skipped
when MNE is missing), SciPy's dpss, and a few lines of NumPy on SciPy's
tapers from the formulas (model below)."""

import math
import warnings

import numpy as np
import pytest
import scipy.signal
from scipy.signal.windows import dpss as scipy_dpss

import vantel
from vantel import _taper_average, _tapers

RNG = np.random.default_rng(20)


def coloured(shape, rng=RNG):
    """AR(2) noise with a resonance: a spectrum spanning decades, where
    adaptive weights differ from the fixed ones."""
    return scipy.signal.lfilter([1.0], [1.0, -1.6, 0.95], rng.standard_normal(shape), axis=-1)


def kept_tapers(n, NW, K, low_bias):
    tapers, ratios = scipy_dpss(n, NW, K, sym=False, return_ratios=True)
    tapers, ratios = np.atleast_2d(tapers), np.atleast_1d(ratios)
    if low_bias:
        keep = ratios > 0.9
        if not keep.any():
            keep = np.arange(len(ratios)) == np.argmax(ratios)
        tapers, ratios = tapers[keep], ratios[keep]
    return tapers, ratios


def model(x, y=None, fs=1.0, NW=4.0, K=None, nperseg=None, noverlap=0, nfft=None, onesided=True,
          detrend="constant", low_bias=True):
    """The fixed-weight multitaper estimate from the formulas: per segment
    sum_k lam_k conj(X_k) Y_k / sum_k lam_k, doubled on one-sided bins but DC
    and even Nyquist, over fs, averaged over the segments (signal axis last)."""
    n = x.shape[-1]
    nperseg = nperseg or n
    nfft = nfft or nperseg
    K = int(2 * NW) if K is None else K
    tapers, ratios = kept_tapers(nperseg, NW, K, low_bias)
    starts = range(0, n - nperseg + 1, nperseg - noverlap)

    def transforms(a):
        segs = np.stack([a[..., s:s + nperseg] for s in starts], axis=-2)
        if detrend:
            segs = scipy.signal.detrend(segs, type=detrend, axis=-1)
        fft = np.fft.rfft if onesided else np.fft.fft
        return fft(segs[..., None, :] * tapers, n=nfft)

    X = transforms(x)
    Y = X if y is None else transforms(y)
    p = np.sum(ratios[:, None] * np.conj(X) * Y, axis=-2) / ratios.sum()
    p = p.mean(axis=-2)
    c = np.ones(p.shape[-1])
    if onesided:
        c[1:] = 2
        if nfft % 2 == 0:
            c[-1] = 1
    return p * c / fs


def assert_close(got, want, rel):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    err = np.max(np.abs(got - want)) / np.max(np.abs(want))
    assert err <= rel, f"{err:.2e} of the largest value"


# --- the tapers ----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, NW, K",
    [
        (15000, 60.0, 120),  # the case SciPy takes a second for
        (60000, 4.0, 8),  # eigenvalues a billionth of the norm apart: SciPy's own
        (5000, 10.0, 21),
        (4096, 4.0, 8),
        (1023, 3.0, 6),  # odd and even orders of the tridiagonal
        (1024, 3.0, 6),
        (2001, 1.3, 2),
        (300, 20.5, 41),
        (200, 0.5, 1),
        (40, 2.0, 4),  # small: SciPy's own
        (1, 0.25, 1),
    ],
)
def test_tapers_equal_scipys(n, NW, K):
    want, want_ratios = scipy_dpss(n, NW, K, sym=False, return_ratios=True)
    got, ratios = _tapers.dpss(n, NW, K)
    assert got.shape == (K, n) and ratios.shape == (K,)
    assert np.max(np.abs(got - np.atleast_2d(want))) <= 1e-10
    assert np.max(np.abs(ratios - want_ratios)) <= 1e-10


@pytest.mark.parametrize(
    "n, NW, K, fast",
    [(15000, 60.0, 120, True), (5000, 10.0, 21, True), (1024, 3.0, 6, True), (300, 20.5, 41, True),
     (60000, 4.0, 8, False)],
)
def test_which_tapers_take_the_fast_path(n, NW, K, fast):
    # Equality with SciPy proves nothing if SciPy computed them: the fast
    # path must certify these cases itself, and leave the ill-conditioned
    # ones to SciPy.
    assert (_tapers._half_problems(n + 1, NW, K) is not None) == fast


def test_cache_is_bounded_least_recent_out_and_read_only():
    cache = _tapers.TaperCache(max_bytes=40_000)  # two entries of 4 tapers of about 512 samples, not three
    cache.get(512, 2.0, 4)
    cache.get(513, 2.0, 4)
    cache.get(512, 2.0, 4)  # now the most recent
    cache.get(514, 2.0, 4)  # evicts 513, the least recent
    assert cache.keys() == [(512, 2.0, 4), (514, 2.0, 4)]
    assert cache.nbytes == (512 + 514) * 4 * 8 + 2 * 4 * 8 <= cache.max_bytes
    tapers, ratios = cache.get(512, 2.0, 4)
    with pytest.raises(ValueError):
        tapers[0, 0] = 1.0
    with pytest.raises(ValueError):
        ratios[0] = 1.0
    small = _tapers.TaperCache(max_bytes=100)
    small.get(512, 2.0, 4)  # larger than the whole cache: computed, not kept
    assert len(small) == 0 and small.nbytes == 0


def test_results_do_not_depend_on_the_cache():
    x = coloured((2, 3000))
    _tapers.CACHE.clear()
    cold = vantel.multitaper(x, NW=5.0, adaptive=True)[1]
    warm = vantel.multitaper(x, NW=5.0, adaptive=True)[1]
    np.testing.assert_array_equal(cold, warm)


@pytest.mark.parametrize(
    "ratios, kept",
    [
        ([0.99, 0.95, 0.85, 0.5], [0, 1]),
        ([0.8, 0.85, 0.3], [1]),  # none above 0.9: the best one
        ([0.5, 0.5], [0]),  # ties: one taper
    ],
)
def test_low_bias_keeps_ratios_above_point_nine(monkeypatch, ratios, kept):
    windows = np.arange(len(ratios) * 3, dtype=float).reshape(len(ratios), 3)

    class Fixed:
        def get(self, n, NW, K):
            return windows, np.array(ratios)

    monkeypatch.setattr(_tapers, "CACHE", Fixed())
    got, got_ratios = _tapers.tapers(3, 1.0, len(ratios), low_bias=True)
    np.testing.assert_array_equal(got, windows[kept])
    np.testing.assert_array_equal(got_ratios, np.array(ratios)[kept])
    assert len(_tapers.tapers(3, 1.0, len(ratios), low_bias=False)[1]) == len(ratios)


# --- against MNE-Python --------------------------------------------------------------------------------------------


def mne_psd(x, fs, NW, adaptive, low_bias):
    """MNE's estimate and the half bandwidth it derives from its bandwidth."""
    mne_tf = pytest.importorskip("mne.time_frequency")
    n = x.shape[-1]
    bandwidth = 2 * NW * fs / n
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        psd, freqs = mne_tf.psd_array_multitaper(x, fs, bandwidth=bandwidth, adaptive=adaptive, low_bias=low_bias,
                                                 normalization="full", verbose=False)
    return freqs, psd, bandwidth * n / (2 * fs)


@pytest.mark.parametrize("adaptive", [False, True])
@pytest.mark.parametrize(
    "shape, fs, NW, low_bias",
    [
        ((3, 1000), 1.0, 4.0, True),
        ((2, 1001), 2.0, 3.5, True),  # odd length: no Nyquist bin
        ((2, 4096), 250.0, 2.0, False),
        ((700,), 100.0, 5.0, True),
        ((2, 3, 600), 1.0, 3.0, True),
        ((2, 3000), 250.0, 12.0, True),
        ((1, 512), 1.0, 1.6, False),  # three tapers, some poorly concentrated
    ],
)
def test_equals_mne(shape, fs, NW, low_bias, adaptive):
    x = coloured(shape) + 0.3 * np.sin(0.2 * np.arange(shape[-1]))
    freqs, want, half = mne_psd(x, fs, NW, adaptive, low_bias)
    f, got = vantel.multitaper(x, fs, NW=half, adaptive=adaptive, low_bias=low_bias)
    np.testing.assert_allclose(f, freqs, rtol=1e-12)
    assert_close(got, want, 1e-6 if adaptive else 1e-10)


@pytest.mark.parametrize("adaptive", [False, True])
def test_segments_equal_mne_epochs(adaptive):
    """Non-overlapping segments are MNE's epochs: the psd averaged over them,
    and the cross spectrum its csd_array_multitaper (X conj(Y) there)."""
    mne_tf = pytest.importorskip("mne.time_frequency")
    fs, nperseg, NW = 100.0, 256, 3.0
    xy = coloured((2, 10 * nperseg))
    epochs = xy.reshape(2, 10, nperseg).transpose(1, 0, 2)
    bandwidth = 2 * NW * fs / nperseg
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        psd, _ = mne_tf.psd_array_multitaper(epochs, fs, bandwidth=bandwidth, adaptive=adaptive,
                                             normalization="full", verbose=False)
        csd = mne_tf.csd_array_multitaper(epochs, fs, bandwidth=bandwidth, adaptive=adaptive, max_iter=150,
                                          verbose=False)
    half = bandwidth * nperseg / (2 * fs)
    _, got = vantel.multitaper(xy, fs, NW=half, adaptive=adaptive, nperseg=nperseg)
    assert_close(got, psd.mean(axis=0), 1e-6 if adaptive else 1e-10)
    _, pxy = vantel.multitaper_csd(xy[0], xy[1], fs, NW=half, adaptive=adaptive, nperseg=nperseg)
    want = np.array([csd.get_data(index=i)[0, 1] for i in range(len(csd.frequencies))])
    # MNE leaves out DC; its csd is X conj(Y).
    assert_close(pxy[1:], np.conj(want), 1e-6 if adaptive else 1e-10)


# --- the estimates against the formulas ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(NW=3.0, nperseg=256),
        dict(NW=3.0, nperseg=256, noverlap=128, nfft=300),
        dict(NW=2.5, nperseg=255, noverlap=100, detrend="linear"),
        dict(NW=4.0, nperseg=512, noverlap=511, detrend=False),
        dict(NW=2.0, nperseg=100, K=6, low_bias=False, nfft=101),
        dict(NW=4.0, nfft=2500),
        dict(NW=3.0, nperseg=256, return_onesided=False),
    ],
)
def test_psd_and_csd_equal_the_formulas(kwargs):
    x, y = coloured((2, 3, 2000))
    kw = dict(kwargs)
    onesided = kw.pop("return_onesided", True)
    model_kw = {k: v for k, v in kw.items() if k != "detrend"}
    detrend = kw.get("detrend", "constant")
    want = model(x, fs=50.0, onesided=onesided, detrend=detrend, **model_kw)
    f, got = vantel.multitaper(x, 50.0, return_onesided=onesided, **kw)
    assert_close(got, want.real, 1e-10)
    nfft = kw.get("nfft") or kw.get("nperseg") or 2000
    np.testing.assert_allclose(f, np.fft.rfftfreq(nfft, 1 / 50) if onesided else np.fft.fftfreq(nfft, 1 / 50))
    _, got_xy = vantel.multitaper_csd(x, y, 50.0, return_onesided=onesided, **kw)
    assert_close(got_xy, model(x, y, fs=50.0, onesided=onesided, detrend=detrend, **model_kw), 1e-10)


def test_complex_input_is_two_sided():
    z = coloured((2, 1024)) + 1j * coloured((2, 1024))
    f, got = vantel.multitaper(z, 8.0, NW=3.0, return_onesided=False)
    np.testing.assert_allclose(f, np.fft.fftfreq(1024, 1 / 8))
    assert_close(got, model(z, fs=8.0, NW=3.0, onesided=False).real, 1e-10)
    with pytest.warns(UserWarning, match="complex"):
        assert vantel.multitaper(z, 8.0, NW=3.0)[1].shape == (2, 1024)
    _, cxy = vantel.multitaper_coherence(z[0], z[1], NW=3.0)
    assert cxy.shape == (1024,)


def test_a_custom_detrend_sees_each_segment():
    seen = []

    def halve(seg):
        seen.append(seg.shape)
        return seg / 2

    x = coloured(1000)
    _, got = vantel.multitaper(x, NW=3.0, nperseg=200, noverlap=50, detrend=halve)
    assert seen == [(200,)] * 6  # starts 0, 150, ..., 750
    assert_close(got, model(x, NW=3.0, nperseg=200, noverlap=50, detrend=False) / 4, 1e-10)


@pytest.mark.parametrize("block_bytes", [1, 4096, 200_000])
@pytest.mark.parametrize("adaptive", [False, True])
def test_blocks_of_segments_and_of_tapers_give_the_same(monkeypatch, block_bytes, adaptive):
    """Small blocks: one segment per block, and tapers transformed a few at a
    time (one at a time for 1 byte)."""
    x, y = coloured((2, 4, 3000))
    want = [vantel.multitaper_coherence(x, y, NW=4.0, nperseg=500, noverlap=100, adaptive=adaptive)[1],
            vantel.multitaper(x, NW=20.0, adaptive=adaptive)[1]]
    monkeypatch.setattr(_taper_average, "BLOCK_BYTES", block_bytes)
    for threads in (1, 3):
        got = [vantel.multitaper_coherence(x, y, NW=4.0, nperseg=500, noverlap=100, adaptive=adaptive,
                                           threads=threads)[1],
               vantel.multitaper(x, NW=20.0, adaptive=adaptive, threads=threads)[1]]
        for g, w in zip(got, want):
            assert_close(g, w, 1e-12)


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_threads_do_not_change_the_result(threads):
    x = coloured((6, 4000))
    want = vantel.multitaper(x, NW=4.0, nperseg=1000, noverlap=500, adaptive=True, threads=1)[1]
    np.testing.assert_array_equal(vantel.multitaper(x, NW=4.0, nperseg=1000, noverlap=500, adaptive=True,
                                                    threads=threads)[1], want)


# --- what the estimates read -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.complex128])
@pytest.mark.parametrize("segmented", [False, True])
def test_white_noise_reads_its_level(dtype, segmented):
    """Variance s**2 sampled at fs: one-sided density 2 s**2 / fs, two-sided
    s**2 / fs, flat; the mean over the bins within a few standard errors."""
    fs, s = 500.0, 3.0
    rng = np.random.default_rng(7)
    x = s * rng.standard_normal(2**16)
    if dtype == np.complex128:
        x = (x + 1j * s * rng.standard_normal(2**16)) / np.sqrt(2)
    x = x.astype(dtype)
    kw = dict(nperseg=1024, noverlap=512) if segmented else {}
    f, p = vantel.multitaper(x, fs, NW=4.0, return_onesided=dtype != np.complex128, **kw)
    level = (2 if dtype != np.complex128 else 1) * s**2 / fs
    inner = p[1:-1] if dtype != np.complex128 else p[1:]
    assert abs(inner.mean() / level - 1) < 0.02


def test_a_delayed_copy_shows_its_delay_in_the_phase():
    """y lags x by D samples: Pxy = conj(X) Y has the phase -2 pi f D / fs
    (the sign scipy.signal.csd gives too), and the coherence is near 1."""
    fs, D = 1000.0, 7
    rng = np.random.default_rng(3)
    source = rng.standard_normal(20_000 + D)
    x, y = source[D:], source[:-D] + 0.1 * rng.standard_normal(20_000)
    f, pxy = vantel.multitaper_csd(x, y, fs, NW=4.0, nperseg=2000)
    _, cxy = vantel.multitaper_coherence(x, y, fs, NW=4.0, nperseg=2000)
    band = (f > 5) & (f < 200)
    want = -2 * np.pi * f[band] * D / fs
    np.testing.assert_allclose(np.unwrap(np.angle(pxy[band])), want, atol=0.05)
    assert np.all(cxy[band] > 0.95)
    fs_, ps = scipy.signal.csd(x, y, fs, nperseg=2000)
    assert np.sign(np.angle(ps[(fs_ > 5) & (fs_ < 30)])).tolist() == np.sign(want[f[band] < 30]).tolist()


@pytest.mark.parametrize("adaptive", [False, True])
def test_coherence_bounds(adaptive):
    x, y = coloured((2, 4096))
    _, same = vantel.multitaper_coherence(x, x, NW=4.0, adaptive=adaptive)
    np.testing.assert_allclose(same, 1.0, rtol=1e-12)
    _, c = vantel.multitaper_coherence(x, y, NW=4.0, adaptive=adaptive, nperseg=1024)
    assert np.all((c >= 0) & (c <= 1 + 1e-12))
    _, pxx = vantel.multitaper(x, NW=4.0, adaptive=adaptive, nperseg=1024)
    _, pyy = vantel.multitaper(y, NW=4.0, adaptive=adaptive, nperseg=1024)
    _, pxy = vantel.multitaper_csd(x, y, NW=4.0, adaptive=adaptive, nperseg=1024)
    # Adaptive: the coherence's auto spectra come from the final weights,
    # the psd from the step before: they agree to the iteration's tolerance.
    assert_close(c, np.abs(pxy) ** 2 / pxx / pyy, 1e-4 if adaptive else 1e-10)


def test_zero_signal_gives_zeros_also_adaptive():
    for adaptive in (False, True):
        _, p = vantel.multitaper(np.ones(500), NW=3.0, adaptive=adaptive)
        np.testing.assert_array_equal(p, 0.0)


def test_unconverged_adaptive_weights_warn():
    with pytest.warns(RuntimeWarning, match="max_iter=1"):
        vantel.multitaper(coloured(2000), NW=4.0, adaptive=True, max_iter=1)


@pytest.mark.parametrize("channels, kwargs, where", [
    (None, {}, r"in the signal:"),
    (None, dict(nperseg=400), r"in 5 of the signal's 5 segments:"),
    # Channels 0 and 3 are silent (nothing to weigh, so settled at once).
    ((0, 3), {}, r"in channels 1, 2, 4 \(3 of 5 channels\):"),
    ((0, 3), dict(nperseg=400), r"in channels 1, 2, 4 \(3 of 5 channels; 15 of their 15 segments\):"),
])
@pytest.mark.parametrize("function", ["multitaper", "multitaper_csd"])
def test_unconverged_adaptive_weights_are_named(channels, kwargs, where, function):
    if channels is None:
        x = coloured(2000)
    else:
        x = coloured((5, 2000))
        x[list(channels)] = 0.0
    args = (x,) if function == "multitaper" else (x, x)
    with pytest.warns(RuntimeWarning, match=where) as caught:
        getattr(vantel, function)(*args, NW=4.0, adaptive=True, max_iter=1, **kwargs)
    assert len(caught) == 1


def test_more_tapers_than_the_bandwidth_gives_are_refused_in_the_callers_words():
    with pytest.raises(ValueError, match=r"K=1000 asks for more tapers than NW=2 gives over 2000 samples: only "
                                         r"the first \d+ have a concentration above zero"):
        vantel.multitaper(coloured(2000), NW=2, K=1000, low_bias=False)


def test_long_tapers_with_eigenvalues_bisection_cannot_part_give_no_warning():
    # Bisection returns equal eigenvalues here: their spacing must not be divided by.
    vantel.multitaper(np.random.default_rng(0).standard_normal(300000), NW=4)


# --- dtypes, shapes, axes --------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dtype, real, complex_",
    [
        (np.float32, np.float32, np.complex64),
        (np.int16, np.float32, np.complex64),
        (np.float64, np.float64, np.complex128),
        (np.int64, np.float64, np.complex128),
    ],
)
def test_dtypes(dtype, real, complex_):
    x64 = np.round(100 * coloured((2, 1500)))
    x = x64.astype(dtype)
    _, p = vantel.multitaper(x, NW=3.0)
    _, pxy = vantel.multitaper_csd(x[0], x[1], NW=3.0)
    _, c = vantel.multitaper_coherence(x[0], x[1], NW=3.0)
    assert (p.dtype, pxy.dtype, c.dtype) == (real, complex_, real)
    rel = 1e-5 if real == np.float32 else 1e-10
    assert_close(p, model(x64, NW=3.0).real, rel)
    assert_close(pxy, model(x64[0], x64[1], NW=3.0), rel)


def test_float32_mixed_with_float64_is_float64():
    x = coloured((2, 800))
    _, pxy = vantel.multitaper_csd(x[0].astype(np.float32), x[1], NW=3.0)
    assert pxy.dtype == np.complex128


@pytest.mark.parametrize("axis", [0, 1, -1, -3])
def test_any_axis(axis):
    x = coloured((5, 6, 700))
    x = np.moveaxis(x, -1, axis)  # the signal along `axis`, a non-contiguous view
    _, p = vantel.multitaper(x, NW=3.0, nperseg=350, axis=axis)
    want = np.moveaxis(model(np.moveaxis(x, axis, -1), NW=3.0, nperseg=350).real, -1, axis)
    assert_close(p, want, 1e-10)


def test_two_inputs_broadcast_and_place_the_axis_as_csd():
    x = coloured((1, 4, 900))
    y = coloured((3, 1, 900))
    _, pxy = vantel.multitaper_csd(x, y, NW=3.0)
    assert pxy.shape == (3, 4, 451)
    assert_close(pxy, model(np.broadcast_to(x, (3, 4, 900)), np.broadcast_to(y, (3, 4, 900)), NW=3.0), 1e-10)
    _, c = vantel.multitaper_coherence(x[..., None], y[..., None], NW=3.0, axis=-2)
    assert c.shape == (3, 4, 451, 1)


def test_no_channels_gives_an_empty_result():
    f, p = vantel.multitaper(np.zeros((0, 300)), NW=3.0)
    assert p.shape == (0, 151) and len(f) == 151


# --- refused arguments -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, name",
    [
        (dict(NW=0.4), "NW"),
        (dict(NW=math.inf), "NW"),
        (dict(NW=math.nan), "NW"),
        (dict(NW=50.0), "NW"),  # n / 2 for 100 samples
        (dict(NW=5.0, nperseg=10), "NW"),  # half the segment
        (dict(NW="wide"), "NW"),
        (dict(K=0), "K"),
        (dict(K=101), "K"),
        (dict(K=2.5), "K"),
        (dict(fs=0.0), "fs"),
        (dict(fs=-1.0), "fs"),
        (dict(fs=math.inf), "fs"),
        (dict(nfft=99), "nfft"),
        (dict(nperseg=50, nfft=40), "nfft"),
        (dict(nperseg=0), "nperseg"),
        (dict(nperseg=101), "nperseg"),
        (dict(nperseg=50, noverlap=50), "noverlap"),
        (dict(nperseg=50, noverlap=-1), "noverlap"),
        (dict(noverlap=10), "noverlap"),
        (dict(max_iter=0), "max_iter"),
        (dict(detrend="quadratic"), "Trend type"),
    ],
)
def test_bad_arguments_are_refused_by_name(kwargs, name):
    x = coloured(100)
    for call in (lambda: vantel.multitaper(x, **kwargs), lambda: vantel.multitaper_csd(x, x, **kwargs),
                 lambda: vantel.multitaper_coherence(x, x, **kwargs)):
        with pytest.raises(ValueError, match=name):
            call()


def test_inputs_of_different_lengths_are_refused():
    with pytest.raises(ValueError, match="same length"):
        vantel.multitaper_csd(np.zeros(100), np.zeros(101))


def test_inputs_are_not_written():
    x = coloured((2, 1000))
    keep = x.copy()
    vantel.multitaper(x, NW=3.0, adaptive=True, detrend="linear")
    vantel.multitaper_coherence(x[0], x[1], NW=3.0, nperseg=300)
    np.testing.assert_array_equal(x, keep)


# --- non-finite samples ----------------------------------------------------------------------------------------------


def with_bad(shape, where, value=np.nan):
    x = coloured(shape)
    for index in where:
        x[index] = value
    return x


@pytest.mark.parametrize("name, call, message", [
    ("one channel", lambda: vantel.multitaper(with_bad((600,), [(37,)]), nan_policy="raise"),
     r"^x holds a non-finite value \(nan\) at sample 37 "),
    ("earliest of several channels", lambda: vantel.multitaper(with_bad((2, 3, 600), [(1, 2, 90), (0, 1, 400)], np.inf),
                                                                nperseg=200, adaptive=True, nan_policy="raise"),
     r"\(inf\) at channel \(1, 2\), sample 90 "),
    ("signal axis first", lambda: vantel.multitaper(with_bad((600, 4), [(500, 3)]), axis=0, nan_policy="raise"),
     r"channel \(3,\), sample 500 "),
    ("y of a cross spectrum", lambda: vantel.multitaper_csd(coloured(600), with_bad((2, 600), [(1, 5)]),
                                                            nan_policy="raise"),
     r"^y holds .* at channel \(1,\), sample 5 "),
    ("x of a coherence", lambda: vantel.multitaper_coherence(with_bad((600,), [(599,)], -np.inf), coloured(600),
                                                             nperseg=300, nan_policy="raise"),
     r"^x holds a non-finite value \(-inf\) at sample 599 "),
])
def test_raise_names_the_input_channel_and_sample(name, call, message):
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize("function", ["multitaper", "multitaper_csd", "multitaper_coherence"])
def test_propagate_spreads_over_the_channel_alone_and_raise_passes_finite_samples(function):
    x = coloured((3, 600))
    call = getattr(vantel, function)
    args = (x,) if function == "multitaper" else (x, x[::-1])
    _, clean = call(*args, NW=3.0)
    np.testing.assert_allclose(call(*args, NW=3.0, nan_policy="raise")[1], clean, rtol=1e-12)
    x[1, 200] = np.nan
    _, spread = call(*args, NW=3.0, nan_policy="propagate")
    assert np.all(np.isnan(spread[1]))  # (x[::-1] keeps row 1 in the middle)
    np.testing.assert_allclose(spread[[0, 2]], clean[[0, 2]], rtol=1e-12)


@pytest.mark.parametrize("nan_policy", ["ignore", "Raise", None, 1])
def test_other_policies_list_the_three(nan_policy):
    x = coloured(600)
    for call in (lambda: vantel.multitaper(x, nan_policy=nan_policy),
                 lambda: vantel.multitaper_csd(x, x, nan_policy=nan_policy),
                 lambda: vantel.multitaper_coherence(x, x, nan_policy=nan_policy)):
        with pytest.raises(ValueError, match="'propagate', 'omit' or 'raise'"):
            call()


def test_omit_needs_segments():
    """One taper set over the whole signal has no segment to leave out."""
    x = coloured(600)
    for call in (lambda: vantel.multitaper(x, nan_policy="omit"),
                 lambda: vantel.multitaper_csd(x, x, nan_policy="omit"),
                 lambda: vantel.multitaper_coherence(x, x, nan_policy="omit")):
        with pytest.raises(ValueError, match="nan_policy='omit' needs nperseg"):
            call()


def kept_back_to_back(a, bad, nperseg):
    """a's disjoint segments of nperseg samples that `bad` does not name,
    laid back to back."""
    return np.concatenate([a[s:s + nperseg] for s in range(0, a.shape[-1] - nperseg + 1, nperseg)
                           if s // nperseg not in bad])


def test_omit_averages_each_channel_over_its_finite_segments():
    """Disjoint segments: each channel's estimate is the formulas' estimate
    of the segments it kept, laid back to back; for cross spectra a gap in y
    leaves the segment out too; a channel with none kept is NaN, with one
    warning naming how many."""
    nperseg = 100
    x = coloured((3, 800))
    y = coloured((3, 800))
    x[0, 150] = np.nan  # segment 1
    x[0, 799] = np.inf  # segment 7
    y[1, 420] = -np.inf  # segment 4, only in y
    x[2, 5::100] = np.nan  # every segment
    bad = {0: {1, 7}, 1: set(), 2: set(range(8))}
    _, pxx = vantel.multitaper(x[:2], NW=2.0, nperseg=nperseg, nan_policy="omit")
    for c in range(2):
        assert_close(pxx[c], model(kept_back_to_back(x[c], bad[c], nperseg), NW=2.0, nperseg=nperseg), 1e-10)
    with pytest.warns(RuntimeWarning, match="1 of 3 channels") as caught:
        _, pxy = vantel.multitaper_csd(x, y, NW=2.0, nperseg=nperseg, nan_policy="omit")
    assert len(caught) == 1
    cross_bad = {0: bad[0], 1: {4}}
    for c in range(2):
        keep = [kept_back_to_back(a[c], cross_bad[c], nperseg) for a in (x, y)]
        assert_close(pxy[c], model(keep[0], keep[1], NW=2.0, nperseg=nperseg), 1e-10)
    assert np.all(np.isnan(pxy[2]))
    for kwargs in (dict(adaptive=True), dict(detrend=lambda s: s - s.mean())):
        with pytest.raises(ValueError, match="nan_policy='omit' works with the fixed weights"):
            vantel.multitaper(x, nperseg=nperseg, nan_policy="omit", **kwargs)


@pytest.mark.parametrize("adaptive", [False, True])
def test_cross_spectrum_phase_has_vantel_csds_sign(adaptive):
    """y a copy of x delayed by D samples: multitaper_csd's phase and
    vantel.csd's agree in sign (both conj(X) Y), -2 pi f D / fs."""
    fs, D = 1000.0, 5
    rng = np.random.default_rng(8)
    source = rng.standard_normal(16_000 + D)
    x, y = source[D:], source[:-D]
    f, pxy = vantel.multitaper_csd(x, y, fs, NW=4.0, nperseg=1000, adaptive=adaptive)
    fw, pw = vantel.csd(x, y, fs, nperseg=1000)
    np.testing.assert_array_equal(f, fw)
    band = (f > 5) & (f < 90)  # |phase| below pi
    want = -2 * np.pi * f[band] * D / fs
    np.testing.assert_allclose(np.angle(pxy[band]), want, atol=0.05)
    np.testing.assert_allclose(np.angle(pw[band]), want, atol=0.05)
