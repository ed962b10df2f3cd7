"""What vantel adds to SciPy's functions, against NumPy models written from
the formulas: max and min hold, csd with unequal lengths and a broadcast axis
together, the coherence of complex signals."""

import numpy as np
import pytest
import scipy.signal

import vantel


def periodograms(x, y, nperseg, noverlap, nfft, detrend, fs, onesided, window="hann"):
    """Every segment's scaled, doubled conj(X) Y, shape (..., segments, bins):
    NumPy's sliding windows and FFT, nothing of vantel's."""
    n = max(x.shape[-1], y.shape[-1])
    pad = lambda a: np.concatenate([a, np.zeros(a.shape[:-1] + (n - a.shape[-1],), a.dtype)], axis=-1)
    x, y = np.broadcast_arrays(pad(x), pad(y))
    w = scipy.signal.get_window(window, nperseg)
    step = nperseg - noverlap
    def stft(a):
        segs = np.lib.stride_tricks.sliding_window_view(a, nperseg, axis=-1)[..., ::step, :]
        if detrend:
            segs = scipy.signal.detrend(segs, axis=-1, type=detrend)
        spectra = np.fft.fft(segs * w, n=nfft, axis=-1)
        return spectra[..., : nfft // 2 + 1] if onesided else spectra
    p = np.conj(stft(x)) * stft(y) / (fs * np.sum(w * w))
    if onesided:
        p[..., 1 : (None if nfft % 2 else -1)] *= 2
    return p


@pytest.mark.parametrize("average", ["max", "min"])
@pytest.mark.parametrize(
    "kwargs",
    [dict(nperseg=64, noverlap=32, nfft=64, detrend="constant", onesided=True),
     dict(nperseg=50, noverlap=10, nfft=75, detrend="linear", onesided=False)],
    ids=["onesided", "twosided_padded"],
)
def test_max_and_min_hold(average, kwargs):
    rng = np.random.default_rng(7)
    x = rng.standard_normal((2, 3000)) + np.sin(0.3 * np.arange(3000))
    y = rng.standard_normal((2, 3000))
    p = periodograms(x, y, fs=2.0, **kwargs)
    pick = np.argmax if average == "max" else np.argmin
    held_xy = np.take_along_axis(p, pick(np.abs(p), axis=-2)[..., None, :], axis=-2)[..., 0, :]
    pxx = periodograms(x, x, fs=2.0, **kwargs).real
    held_xx = pxx.max(axis=-2) if average == "max" else pxx.min(axis=-2)
    common = dict(fs=2.0, nperseg=kwargs["nperseg"], noverlap=kwargs["noverlap"], nfft=kwargs["nfft"],
                  detrend=kwargs["detrend"], return_onesided=kwargs["onesided"], average=average)
    _, got_xx = vantel.welch(x, **common)
    _, got_xy = vantel.csd(x, y, **common)
    np.testing.assert_allclose(got_xx, held_xx, rtol=0, atol=1e-10 * held_xx.max())
    np.testing.assert_allclose(got_xy, held_xy, rtol=0, atol=1e-10 * np.abs(held_xy).max())
    if average == "max":  # the hold bounds the mean from above
        assert np.all(got_xx >= vantel.welch(x, **{**common, "average": "mean"})[1] * (1 - 1e-12))


def test_csd_unequal_lengths_with_a_broadcast_axis():
    # SciPy 1.17 fails on this combination; the answer is still well defined.
    rng = np.random.default_rng(8)
    x = rng.standard_normal((3, 1000))
    y = rng.standard_normal((1, 800))
    f, got = vantel.csd(x, y, nperseg=100)
    want = periodograms(x, y, 100, 50, 100, "constant", 1.0, True).mean(axis=-2)
    assert got.shape == (3, 51)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-10 * np.abs(want).max())


def test_coherence_of_complex_signals_is_two_sided():
    rng = np.random.default_rng(9)
    x = rng.standard_normal(4000) + 1j * rng.standard_normal(4000)
    y = x * (0.5 + 0.5j) + rng.standard_normal(4000)
    f, cxy = vantel.coherence(x, y, nperseg=128)
    pxy = periodograms(x, y, 128, 64, 128, "constant", 1.0, False).mean(axis=-2)
    pxx = periodograms(x, x, 128, 64, 128, "constant", 1.0, False).mean(axis=-2).real
    pyy = periodograms(y, y, 128, 64, 128, "constant", 1.0, False).mean(axis=-2).real
    np.testing.assert_allclose(f, np.fft.fftfreq(128))
    np.testing.assert_allclose(cxy, np.abs(pxy) ** 2 / pxx / pyy, rtol=1e-10)


def test_array_likes_are_accepted():
    # SciPy 1.17's welch fails on a list (it asks the list for its shape).
    values = [float(v) for v in np.sin(np.arange(300) * 0.1)]
    f, p = vantel.welch(values, nperseg=64)
    fs, ps = scipy.signal.welch(np.asarray(values), nperseg=64)
    np.testing.assert_allclose(p, ps, rtol=0, atol=1e-10 * ps.max())


def test_the_window_cache_is_bounded_by_bytes_and_cleared_by_clear_caches():
    """Windows of a huge nperseg (16 MiB each) stay cached only up to 64 MiB,
    the least recently used leaving first; clear_caches empties the cache and
    the plan cache."""
    from vantel import _windows

    cache = _windows._named_window
    vantel.clear_caches()
    sizes = [(1 << 21) + i for i in range(12)]
    for n in sizes:
        np.testing.assert_array_equal(cache("hann", n), scipy.signal.get_window("hann", n))
        cache("hann", sizes[0])  # kept in use: never the least recent
    assert cache.bytes <= 64 << 20
    assert sizes[0] in [key[1] for key in cache.keys()]
    f, p = vantel.welch(np.ones(5000), nperseg=4096)
    vantel.clear_caches()
    assert cache.bytes == 0
    np.testing.assert_array_equal(vantel.welch(np.ones(5000), nperseg=4096)[1], p)
