"""A mean of real segments runs two segments through one complex transform
(where that is faster: lengths up to 2048 in double, 8192 in single
precision). These cases aim at what the pairing could get wrong, against
SciPy: an odd last segment with no partner, runs split among threads at odd
places, a segment left out as the first or second of its pair or both,
padding past nperseg, channels read with a stride, the Nyquist bin of even
and odd lengths, and the imaginary part of the cross spectrum."""

import contextlib

import numpy as np
import pytest
import scipy.signal

import vantel
from test_nan_policy import oracle


def noise(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape)


FUNCTIONS = {"welch": (vantel.welch, scipy.signal.welch, 1), "csd": (vantel.csd, scipy.signal.csd, 2),
             "coherence": (vantel.coherence, scipy.signal.coherence, 2)}

# (nperseg, noverlap, nfft, samples): segment counts odd and even, an odd
# nfft (no Nyquist bin), padding, gaps between segments, and the longest
# paired length in double.
LAYOUTS = [(64, 32, None, 64 * 7), (64, 32, None, 64 * 8 + 31), (100, 50, 129, 2000), (48, 0, 96, 48 * 5),
           (40, -8, None, 48 * 9 + 40), (2048, 1024, None, 2048 * 4)]


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: "-".join(map(str, l)))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("detrend", ["constant", "linear", False])
def test_pairs_equal_scipy(name, layout, dtype, detrend):
    ours, scipys, inputs = FUNCTIONS[name]
    nperseg, noverlap, nfft, n = layout
    args = [(noise((3, n), seed) + 3.0).astype(dtype) for seed in range(inputs)]
    want = scipys(*args, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend)[1]
    for threads in (1, 3):
        got = ours(*args, nperseg=nperseg, noverlap=noverlap, nfft=nfft, detrend=detrend, threads=threads)[1]
        assert got.dtype == want.dtype
        tol = dict(rtol=2e-4, atol=1e-5 * np.abs(want).max()) if dtype == np.float32 else dict(rtol=1e-10)
        np.testing.assert_allclose(got, want, **tol)


def test_pairs_read_channels_with_a_stride():
    x = noise((2000, 3), 4)
    y = noise((2000, 3), 5)
    for ours, scipys, inputs in FUNCTIONS.values():
        args = (x, y)[:inputs]
        np.testing.assert_allclose(ours(*args, nperseg=128, axis=0)[1], scipys(*args, nperseg=128, axis=0)[1],
                                   rtol=1e-10)


# Gaps that leave out the first of a pair, the second, both, and the last
# lone segment (segments of 64 samples every 32: segment k holds samples
# 32 k .. 32 k + 63; 15 segments in 512 samples).
GAPS = {"first of a pair": [(0, 10)], "second of a pair": [(0, 100)], "both of a pair": [(0, 130), (0, 200)],
        "the lone last segment": [(0, 511)], "y alone": [], "every segment": [(0, i) for i in range(0, 512, 16)]}


@pytest.mark.parametrize("gap", GAPS)
@pytest.mark.parametrize("name", ["welch", "csd", "coherence"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_pairs_omit_each_segment_alone(gap, name, dtype):
    ours, scipys, inputs = FUNCTIONS[name]
    x = noise((2, 512), 6)
    for place in GAPS[gap]:
        x[place] = np.nan
    args = [x, noise((2, 512), 7)][:inputs]
    if gap == "y alone" and inputs == 2:
        args[1][1, 300] = np.inf
    args = [a.astype(dtype) for a in args]
    with np.errstate(invalid="ignore"), pytest.warns(RuntimeWarning) if gap == "every segment" else contextlib.nullcontext():
        got = ours(*args, nperseg=64, noverlap=32, nan_policy="omit")[1]
    if gap == "every segment":
        assert np.isnan(got[0]).all() and np.isfinite(got[1]).all()
        return
    want = oracle(scipys, args, 64, 32)
    tol = dict(rtol=2e-4, atol=1e-5 * np.nanmax(np.abs(want))) if dtype == np.float32 else dict(rtol=1e-10)
    np.testing.assert_allclose(got, want, **tol)

