"""Numbers at the edges of what samples hold: non-finite samples under max
and min hold, and integers with a large offset, against SciPy and NumPy."""

import numpy as np
import pytest
import scipy.signal

import vantel


@pytest.mark.parametrize("average", ["max", "min"])
@pytest.mark.parametrize("where", [5, 100, 900], ids=["first_segment", "middle", "last_segment"])
@pytest.mark.parametrize("threads", [1, 2])
def test_a_nan_is_held_wherever_it_stands(average, where, threads):
    # One NaN sample spreads over its segment's transform; held values then
    # follow NumPy's max and min, which propagate NaN, whatever the segment's
    # position and however the segments were divided among threads.
    x = np.random.default_rng(2).standard_normal((3, 1024))
    x[1, where] = np.nan
    per_segment = scipy.signal.spectrogram(x, nperseg=64, noverlap=32, window="hann", detrend="constant")[2]
    want = getattr(np, average)(per_segment, axis=-1)
    got = vantel.welch(x, nperseg=64, average=average, threads=threads)[1]
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert np.isnan(got[1]).all() and not np.isnan(got[[0, 2]]).any()
    np.testing.assert_allclose(got[[0, 2]], want[[0, 2]], rtol=1e-10)


@pytest.mark.parametrize(
    "dtype, offset, nperseg",
    [(np.int16, 30_000, 4096), (np.uint16, 60_000, 65_536), (np.float32, 30_000, 4096)],
)
def test_a_large_offset_is_removed_before_narrowing(dtype, offset, nperseg):
    # The segment mean is taken and subtracted in double: narrowing only the
    # small residual keeps the variations that ride on the offset.
    rng = np.random.default_rng(5)
    x = (offset + np.round(3 * rng.standard_normal(nperseg * 8))).astype(dtype)
    want = scipy.signal.welch(x.astype(np.float64), nperseg=nperseg)[1]
    got = vantel.welch(x, nperseg=nperseg, threads=1)[1]
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-5 * want.max())


def _with_an_inf():
    x = np.random.default_rng(3).standard_normal(1000)
    x[500] = np.inf
    return x


@pytest.mark.parametrize("average", ["mean", "median"])
def test_an_inf_sample_under_constant_detrend_is_nan_in_every_bin_as_in_scipy(average):
    x = _with_an_inf()
    got = vantel.welch(x, nperseg=64, average=average)[1]
    with np.errstate(invalid="ignore"):
        want = scipy.signal.welch(x, nperseg=64, average=average)[1]
    assert np.isnan(want).all() and np.isnan(got).all()


def test_an_inf_sample_without_detrend_differs_from_scipy_as_the_readme_says():
    """SciPy's FFT maps the segment with the inf to inf in every bin, FFTW to
    NaN in most: the mean is never finite (inf where both agree), and the
    median's finite bins are SciPy's."""
    x = _with_an_inf()
    with np.errstate(invalid="ignore"):
        mean_scipy = scipy.signal.welch(x, nperseg=64, detrend=False)[1]
        median_scipy = scipy.signal.welch(x, nperseg=64, detrend=False, average="median")[1]
    mean = vantel.welch(x, nperseg=64, detrend=False)[1]
    median = vantel.welch(x, nperseg=64, detrend=False, average="median")[1]
    assert np.isposinf(mean_scipy).all() and np.isfinite(median_scipy).all()
    assert not np.isfinite(mean).any() and np.isposinf(mean[~np.isnan(mean)]).all()
    finite = np.isfinite(median)
    assert np.isnan(median[~finite]).all()
    np.testing.assert_allclose(median[finite], median_scipy[finite], rtol=1e-10)
