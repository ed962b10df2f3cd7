"""vantel.multitaper, multitaper_csd and multitaper_coherence with
bandwidth= (Hz, MNE's mapping to NW) and fmin=/fmax=: the same estimates as
NW and a cut of the whole spectrum, MNE's psd_array_multitaper with
normalization='full', and clear errors."""

import warnings

import numpy as np
import pytest

import vantel

FS = 250.0


@pytest.fixture(scope="module")
def x():
    return np.random.default_rng(2).standard_normal((3, 1001))


CASES = [  # bandwidth, nperseg, fmin, fmax
    (2.0, None, None, None),
    (1.5, None, 5.0, 40.0),
    (3.0, 250, 0.0, 10.0),
    (5.0, 500, 100.0, None),
    (None, None, None, 62.5),
]


@pytest.mark.parametrize("bandwidth, nperseg, fmin, fmax", CASES)
def test_bandwidth_is_mnes_nw_and_the_band_a_cut(x, bandwidth, nperseg, fmin, fmax):
    n = x.shape[-1] if nperseg is None else nperseg
    NW = 4.0 if bandwidth is None else bandwidth * n / (2 * FS)
    f_all, p_all, (lo_all, hi_all) = vantel.multitaper(x, FS, NW=NW, nperseg=nperseg, confidence=0.9)
    f, p, (lo, hi) = vantel.multitaper(x, FS, bandwidth=bandwidth, fmin=fmin, fmax=fmax, nperseg=nperseg,
                                       confidence=0.9)
    keep = (f_all >= (-np.inf if fmin is None else fmin)) & (f_all <= (np.inf if fmax is None else fmax))
    np.testing.assert_array_equal(f, f_all[keep])
    for got, whole in ((p, p_all), (lo, lo_all), (hi, hi_all)):
        np.testing.assert_array_equal(got, whole[:, keep])
    _, pxy_all = vantel.multitaper_csd(x[0], x[1], FS, NW=NW, nperseg=nperseg)
    _, pxy = vantel.multitaper_csd(x[0], x[1], FS, bandwidth=bandwidth, fmin=fmin, fmax=fmax, nperseg=nperseg)
    np.testing.assert_array_equal(pxy, pxy_all[keep])
    _, c_all = vantel.multitaper_coherence(x[0], x[1], FS, NW=NW, nperseg=nperseg)
    _, c = vantel.multitaper_coherence(x[0], x[1], FS, bandwidth=bandwidth, fmin=fmin, fmax=fmax, nperseg=nperseg)
    np.testing.assert_array_equal(c, c_all[keep])


def test_band_along_another_axis_and_two_sided(x):
    f, p = vantel.multitaper(x.T, FS, axis=0, fmin=10.0, fmax=20.0)
    assert p.shape == (len(f), 3) and f[0] >= 10.0 and f[-1] <= 20.0
    z = x[0] + 1j * x[1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f, p = vantel.multitaper(z, FS, fmin=-20.0, fmax=20.0)
    assert np.all(np.abs(f) <= 20.0) and p.shape == f.shape and (f < 0).any()


@pytest.mark.parametrize("adaptive", [False, True])
def test_equals_mne_psd_array_multitaper(x, adaptive):
    mne_tf = pytest.importorskip("mne.time_frequency")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected, freqs = mne_tf.psd_array_multitaper(x, FS, fmin=5.0, fmax=40.0, bandwidth=2.0, adaptive=adaptive,
                                                      normalization="full", verbose=False)
    f, p = vantel.multitaper(x, FS, bandwidth=2.0, fmin=5.0, fmax=40.0, adaptive=adaptive)
    np.testing.assert_array_equal(f, freqs)
    tolerance = 1e-5 if adaptive else 1e-10  # MNE iterates on the band's bins alone
    np.testing.assert_allclose(p, expected, rtol=0, atol=tolerance * expected.max())


BAD = [
    (dict(NW=3.0, bandwidth=2.0), "NW or bandwidth, not both"),
    (dict(bandwidth=-1.0), "bandwidth=-1.0 must be"),
    (dict(bandwidth="wide"), "must be a number of Hz"),
    (dict(bandwidth=0.1), "NW="),  # below NW 0.5
    (dict(fmin=30.0, fmax=20.0), "must not exceed"),
    (dict(fmin=30.1, fmax=30.2), "no frequency bin"),
    (dict(fmax=float("nan")), "NaN"),
]


@pytest.mark.parametrize("kwargs, message", BAD, ids=str)
def test_bad_arguments(x, kwargs, message):
    for call in (lambda: vantel.multitaper(x, FS, **kwargs), lambda: vantel.multitaper_csd(x, x, FS, **kwargs),
                 lambda: vantel.multitaper_coherence(x, x, FS, **kwargs)):
        with pytest.raises(ValueError, match=message):
            call()
