"""vantel.mne.csd_array_fourier, csd_array_multitaper and csd_array_morlet
against MNE-Python itself, on tables of windows, FFT lengths, tapers and
wavelets: the same CrossSpectralDensity (data, frequencies, times, names,
n_fft); MNE's errors."""

import warnings

import numpy as np
import pytest

mne_tf = pytest.importorskip("mne.time_frequency")

import vantel.mne as vmne  # noqa: E402

SFREQ = 250.0


@pytest.fixture(scope="module")
def epochs():
    rng = np.random.default_rng(11)
    t = np.arange(501) / SFREQ
    common = np.sin(2 * np.pi * 11 * t)
    X = rng.standard_normal((6, 4, 501))
    X[:, :2] += common  # two channels share a rhythm: the cross terms are not noise
    return X


def mne(function, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return getattr(mne_tf, function)(*args, verbose=False, **kwargs)


def assert_same_csd(got, expected):
    assert type(got) is type(expected)
    assert got.ch_names == expected.ch_names and got.n_fft == expected.n_fft
    assert got.tmin == pytest.approx(expected.tmin, abs=1e-12) and got.tmax == pytest.approx(expected.tmax, abs=1e-12)
    np.testing.assert_allclose(got.frequencies, expected.frequencies, rtol=0, atol=1e-12)
    assert got._data.shape == expected._data.shape and got._data.dtype == expected._data.dtype
    np.testing.assert_allclose(got._data, expected._data, rtol=0, atol=1e-10 * np.abs(expected._data).max())
    # The phase of every cross term whose magnitude is not negligible.
    defined = np.abs(expected._data) > 1e-6 * np.abs(expected._data).max()
    assert np.abs(np.angle(got._data[defined] * np.conj(expected._data[defined]))).max() < 1e-8


FOURIER = [
    dict(),
    dict(fmin=5.0, fmax=30.0, tmin=0.2, tmax=1.5, n_fft=512),
    dict(n_fft=300, t0=-0.5, ch_names=["a", "b", "c", "d"]),  # an FFT shorter than the window crops it
    dict(fmax=SFREQ / 2, n_fft=500),  # Nyquist of an even n_fft
]


@pytest.mark.parametrize("kwargs", FOURIER, ids=str)
def test_fourier_equals_mne(epochs, kwargs):
    assert_same_csd(vmne.csd_array_fourier(epochs, SFREQ, n_jobs=2, **kwargs),
                    mne("csd_array_fourier", epochs, SFREQ, **kwargs))


MULTITAPER = [
    dict(),
    dict(adaptive=True),
    dict(fmin=5.0, fmax=30.0, tmin=0.2, tmax=1.5, n_fft=512, adaptive=True, bandwidth=3.0),
    dict(low_bias=False, bandwidth=5.0, n_fft=502, fmax=SFREQ / 2),
    dict(bandwidth=0.8, adaptive=True),  # two tapers: fixed weights, as MNE
]


@pytest.mark.parametrize("kwargs", MULTITAPER, ids=str)
def test_multitaper_equals_mne(epochs, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = vmne.csd_array_multitaper(epochs, SFREQ, n_jobs=2, **kwargs)
    assert_same_csd(got, mne("csd_array_multitaper", epochs, SFREQ, **kwargs))


MORLET = [
    dict(),
    dict(decim=3, n_cycles=[3, 5, 7]),
    dict(tmin=0.5, tmax=1.5, decim=2),
    dict(t0=-1.0, tmax=0.2),
    dict(decim=4, n_cycles=4.0, tmin=0.3),
]


@pytest.mark.parametrize("kwargs", MORLET, ids=str)
def test_morlet_equals_mne(epochs, kwargs):
    freqs = [6.0, 11.0, 40.0]
    assert_same_csd(vmne.csd_array_morlet(epochs, SFREQ, freqs, n_jobs=3, **kwargs),
                    mne("csd_array_morlet", epochs, SFREQ, freqs, **kwargs))


def test_threads_do_not_change_the_result(epochs):
    one = vmne.csd_array_multitaper(epochs, SFREQ, adaptive=True)._data
    for jobs in (2, -1):
        np.testing.assert_allclose(vmne.csd_array_multitaper(epochs, SFREQ, adaptive=True, n_jobs=jobs)._data, one,
                                   rtol=1e-13, atol=0)


BAD = [  # function, extra positional arguments, keywords, message
    ("csd_array_fourier", (), dict(data_2d=True), "X must be n_epochs x n_channels x n_times"),
    ("csd_array_fourier", (), dict(fmin=100.0, fmax=50.0), "fmax must be larger than fmin"),
    ("csd_array_fourier", (), dict(fmin=200.0), "No discrete fourier transform results"),
    ("csd_array_fourier", (), dict(tmin=1.5, tmax=1.0), "tmax must be larger than tmin"),
    ("csd_array_multitaper", (), dict(tmax=10.0), "tmax should be smaller"),
    ("csd_array_multitaper", (), dict(bandwidth=0.1), "normalized half-bandwidth"),
    ("csd_array_morlet", ([10.0],), dict(data_2d=True), "X must be n_epochs x n_channels x n_times"),
    ("csd_array_morlet", ([0.0],), dict(), "greater than 0"),
    ("csd_array_morlet", ([1.0],), dict(use_fft=False), "longer than the signal"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BAD, ids=str)
def test_bad_arguments_as_mne(epochs, function, args, kwargs, message):
    kwargs = dict(kwargs)
    data = epochs[0] if kwargs.pop("data_2d", False) else epochs
    with pytest.raises(ValueError, match=message):
        mne(function, data, SFREQ, *args, **kwargs)
    with pytest.raises(ValueError, match=message):
        getattr(vmne, function)(data, SFREQ, *args, **kwargs)


def test_morlet_decim_slice_refused_as_mne(epochs):
    with pytest.raises(TypeError):
        mne("csd_array_morlet", epochs, SFREQ, [10.0], decim=slice(10, 400, 4))
    with pytest.raises(TypeError, match="decim must be an int"):
        vmne.csd_array_morlet(epochs, SFREQ, [10.0], decim=slice(10, 400, 4))


def test_long_wavelet_warns_as_mne(epochs):
    with pytest.warns(UserWarning, match="longer than the signal"):
        got = vmne.csd_array_morlet(epochs, SFREQ, [1.5, 20.0])
    with pytest.warns(UserWarning, match="longer than the signal"):
        expected = getattr(mne_tf, "csd_array_morlet")(epochs, SFREQ, [1.5, 20.0], verbose=False)
    assert_same_csd(got, expected)
