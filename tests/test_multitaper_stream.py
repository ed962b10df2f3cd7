"""vantel.Multitaper: the segmented multitaper fed block by block."""

import pickle
import warnings

import numpy as np
import pytest

import vantel
from vantel._multitaper_stream import CrossMultitaper


def _fed(estimator, x, sizes, *more):
    first = 0
    for size in (*sizes, x.shape[-1]):
        estimator.update(x[..., first:first + size], *(m[..., first:first + size] for m in more))
        first += size
    return estimator


@pytest.mark.parametrize("shape, dtype, kwargs, sizes", [
    ((5000,), np.float64, dict(nperseg=500), (0, 1, 499, 1300)),
    ((2, 3, 3000), np.float32, dict(nperseg=256, noverlap=100, NW=2.5, fs=250.0), (255, 1, 1000)),
    ((4000,), np.complex128, dict(nperseg=300, nfft=512, return_onesided=False, K=3), (7, 650)),
    ((2, 2000), np.int16, dict(nperseg=200, detrend="linear", low_bias=False), (199, 2)),
    ((1500,), np.float64, dict(nperseg=100, detrend=lambda s: s - np.median(s)), (333,)),
])
def test_fed_in_blocks_it_is_multitaper_of_the_whole(shape, dtype, kwargs, sizes):
    rng = np.random.default_rng(0)
    x = rng.standard_normal(shape) * 100
    x = (x + 1j * rng.standard_normal(shape) if np.dtype(dtype).kind == "c" else x).astype(dtype)
    stream = _fed(vantel.Multitaper(**kwargs), x, sizes)
    f, pxx = stream.result()
    f_want, want = vantel.multitaper(x, **kwargs)
    np.testing.assert_array_equal(f, f_want)
    assert pxx.dtype == want.dtype and pxx.shape == want.shape
    np.testing.assert_allclose(pxx, want, rtol=1e-5 if dtype in (np.float32, np.int16) else 1e-10)
    n, step = shape[-1], kwargs["nperseg"] - kwargs.get("noverlap", 0)
    assert stream.count == (n - kwargs["nperseg"]) // step + 1 and stream.samples == n


def test_equals_mne_on_the_mean_over_segments():
    mne_tf = pytest.importorskip("mne.time_frequency")
    x = np.random.default_rng(1).standard_normal((2, 3000))
    stream = _fed(vantel.Multitaper(200.0, nperseg=1000, NW=3), x, (10, 1500))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        want = np.mean([mne_tf.psd_array_multitaper(x[:, s:s + 1000], 200.0, bandwidth=2 * 3 * 200.0 / 1000,
                                                    adaptive=False, normalization="full", verbose=False)[0]
                        for s in (0, 1000, 2000)], axis=0)
    np.testing.assert_allclose(stream.result()[1], want, rtol=1e-6)


def test_merges_and_pickles_as_welch():
    x = np.random.default_rng(2).standard_normal(6000)
    whole = vantel.multitaper(x, nperseg=500, noverlap=250)[1]
    first, second = vantel.Multitaper(nperseg=500, noverlap=250), vantel.Multitaper(nperseg=500, noverlap=250)
    first.update(x[:3000])
    resumed = pickle.loads(pickle.dumps(first))
    for estimator in (first, resumed):
        estimator.update(x[3000:])
        np.testing.assert_allclose(estimator.result()[1], whole, rtol=1e-10)
    # Two recordings pooled: the mean over the segments of both.
    second.update(x[:2000])
    pooled = vantel.Multitaper(nperseg=500, noverlap=250).update(x[:2000]).merge(second)
    np.testing.assert_allclose(pooled.result()[1], vantel.multitaper(x[:2000], nperseg=500, noverlap=250)[1],
                               rtol=1e-10)
    assert pooled.count == 2 * 7
    with pytest.raises(ValueError, match="different NW"):
        pooled.merge(vantel.Multitaper(nperseg=500, noverlap=250, NW=3).update(x[:1000]))
    with pytest.raises(TypeError, match="cannot merge a Welch"):
        pooled.merge(vantel.Welch(nperseg=500))


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(nperseg=None), ValueError, "Multitaper needs nperseg"),
    (dict(nperseg=100, noverlap=100), ValueError, "noverlap=100 must be at least 0 and less than nperseg=100"),
    (dict(nperseg=100, NW=60), ValueError, "NW=60.0 must be"),
    (dict(nperseg=100, nfft=50), ValueError, "nfft=50 must be at least the taper length 100"),
    (dict(nperseg=2**31), ValueError, "longer than the longest transform FFTW takes"),
    (dict(nperseg=100, nan_policy="omit", detrend=lambda s: s), ValueError, "nan_policy='omit' works with"),
    (dict(nperseg=100, adaptive=True), TypeError, "adaptive"),
])
def test_settings_are_refused_before_any_sample(kwargs, error, match):
    with pytest.raises(error, match=match):
        vantel.Multitaper(**kwargs)


def test_a_failing_update_changes_nothing_and_raise_names_the_sample():
    x = np.random.default_rng(3).standard_normal((2, 3000))
    stream = vantel.Multitaper(nperseg=256, nan_policy="raise").update(x[:, :1000])
    bad = x[:, 1000:2000].copy()
    bad[1, 17] = np.inf
    with pytest.raises(ValueError, match=r"channel \(1,\), sample 1017"):
        stream.update(bad)
    with pytest.raises(ValueError, match="channels"):
        stream.update(np.ones((3, 10)))
    stream.update(x[:, 1000:])
    np.testing.assert_allclose(stream.result()[1], vantel.multitaper(x, nperseg=256)[1], rtol=1e-10)
    with pytest.raises(ValueError, match="no whole segment yet: 256 more samples"):
        vantel.Multitaper(nperseg=256).result()


def test_cross_spectra_are_multitaper_csd_and_psd():
    rng = np.random.default_rng(4)
    x, y = rng.standard_normal(3000), rng.standard_normal(3000)
    cross = _fed(CrossMultitaper(nperseg=300, noverlap=100), x, (299, 2), y)
    np.testing.assert_allclose(cross.result()[1], vantel.multitaper_csd(x, y, nperseg=300, noverlap=100)[1],
                               rtol=1e-10)
    np.testing.assert_allclose(cross.psd_y()[1], vantel.multitaper(y, nperseg=300, noverlap=100)[1], rtol=1e-10)
