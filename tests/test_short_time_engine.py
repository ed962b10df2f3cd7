"""The short-time engine (every segment's row) against SciPy's spectrogram
and a NumPy model of the transforms, filled whole and in pieces."""

import numpy as np
import pytest
import scipy.signal

from vantel import _engine


def rows(x, nperseg, noverlap, nfft, mode, factor, onesided=True, detrend="constant", window=None, pieces=1,
         threads=1):
    w = scipy.signal.get_window(("tukey", 0.25), nperseg) if window is None else window
    step = nperseg - noverlap
    count = (x.shape[-1] - nperseg) // step + 1
    nf = len(factor)
    real = np.empty(0, x.dtype).real.dtype
    out = np.full(x.shape[:-1] + (nf, count), np.nan, real if mode == "power" else np.result_type(real, 1j))
    edges = np.linspace(0, count, pieces + 1).astype(int)
    for a, b in zip(edges[:-1], edges[1:]):
        _engine.short_time(x, out, detrend=detrend, nperseg=nperseg, step=step, nfft=nfft, onesided=onesided,
                          mode=mode, window=w, factor=factor, first=int(a), count=int(b - a), column=int(a),
                          threads=threads)
    return out


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("nperseg, noverlap, nfft, pieces, threads", [(256, 32, 256, 1, 1), (255, 100, 300, 3, 2),
                                                                       (64, 0, 64, 5, 3)])
def test_power_rows_are_scipys_spectrogram(dtype, nperseg, noverlap, nfft, pieces, threads):
    x = np.random.default_rng(4).standard_normal((2, 3, 20_000)).astype(dtype) + 5
    fs = 100.0
    f, t, want = scipy.signal.spectrogram(x, fs, nperseg=nperseg, noverlap=noverlap, nfft=nfft)
    w = scipy.signal.get_window(("tukey", 0.25), nperseg)
    factor = np.full(nfft // 2 + 1, 1 / (fs * (w * w).sum()))
    factor[1 : (None if nfft % 2 else -1)] *= 2
    got = rows(x, nperseg, noverlap, nfft, "power", factor, pieces=pieces, threads=threads)
    assert got.dtype == want.dtype
    tol = 2e-5 if dtype == np.float32 else 1e-10
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * want.max())


@pytest.mark.parametrize("complex_input", [False, True])
def test_complex_rows_are_the_scaled_transforms_in_fft_order(complex_input):
    rng = np.random.default_rng(6)
    x = rng.standard_normal(3000) + (1j * rng.standard_normal(3000) if complex_input else 0)
    nperseg, noverlap, nfft = 100, 40, 128
    w = np.hanning(nperseg)
    factor = np.linspace(1, 2, nfft)  # any per-frequency factor
    got = rows(x, nperseg, noverlap, nfft, "complex", factor, onesided=False, detrend="linear", window=w,
               pieces=2, threads=2)
    segs = np.lib.stride_tricks.sliding_window_view(x, nperseg)[:: nperseg - noverlap]
    want = np.fft.fft(scipy.signal.detrend(segs, type="linear") * w, n=nfft).T * factor[:, None]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * np.abs(want).max())


def test_rows_out_of_range_or_of_another_type_are_refused():
    x = np.ones(1000)
    good = dict(detrend="none", nperseg=100, step=100, nfft=100, onesided=True, mode="power",
                window=np.ones(100), factor=np.ones(51), count=10)
    with pytest.raises(ValueError, match="columns"):
        _engine.short_time(x, np.empty((51, 9)), **good)
    with pytest.raises(ValueError, match="dtype"):
        _engine.short_time(x, np.empty((51, 10), np.float32), **good)
    with pytest.raises(ValueError, match="frequency"):
        _engine.short_time(x, np.empty((50, 10)), **good)
