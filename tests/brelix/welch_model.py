"""An independent model of the estimator, written from its formulas in NumPy.

For segment m (samples m*Nstep ... m*Nstep + Nft - 1) and the window w scaled to
mean 1, X_m = rfft(w * segment). Then

    Sxx[k] = 2 / (Navg * Nft * rate) * sum_m |X_m[k]|^2
    Sxy[k] = 2 / (Navg * Nft * rate) * sum_m X_m[k] * conj(Y_m[k])

with bin 0 halved afterwards and no other bin (the Nyquist bin included).
NumPy's own FFT is used, so nothing here shares code with the engine.
"""

import numpy as np
import scipy.signal


def mean_one_window(window, nft):
    if isinstance(window, str) and window == "box":
        return np.ones(nft)
    w = scipy.signal.get_window(window, nft)
    return w / np.mean(w)


def segments(x, nft, step):
    x = np.asarray(x, dtype=np.float64)
    navg = (len(x) - nft) // step + 1
    starts = np.arange(navg) * step
    return np.stack([x[s : s + nft] for s in starts]), navg


def spectra(x, y, nft, step, rate, window="hann"):
    """(Sxx, Syy, Sxy, Navg) as the estimator defines them."""
    w = mean_one_window(window, nft)
    xs, navg = segments(x, nft, step)
    ys, _ = segments(y, nft, step)
    X = np.fft.rfft(xs * w, axis=1)
    Y = np.fft.rfft(ys * w, axis=1)
    c = 2.0 / (navg * nft * rate)
    sxx = c * np.sum(np.abs(X) ** 2, axis=0)
    syy = c * np.sum(np.abs(Y) ** 2, axis=0)
    sxy = c * np.sum(X * np.conj(Y), axis=0)
    for s in (sxx, syy, sxy):
        s[0] *= 0.5
    return sxx, syy, sxy, navg


def psd(x, nft, step, rate, window="hann"):
    sxx, _, _, navg = spectra(x, x, nft, step, rate, window)
    return sxx, navg


def assert_close(got, want, rel=1e-9):
    """Every bin within rel of the largest magnitude of the expected spectrum."""
    got = np.asarray(got)
    want = np.asarray(want)
    assert got.shape == want.shape
    scale = np.max(np.abs(want)) if want.size else 0.0
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * scale + 1e-300)
