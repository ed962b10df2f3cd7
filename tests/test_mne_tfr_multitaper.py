"""vantel.mne.tfr_array_multitaper against MNE-Python itself: every output on
a table of cycle counts, time-bandwidth products, zero_mean and decim;
the weights; MNE's errors and warning."""

import warnings

import numpy as np
import pytest

mne_tfr = pytest.importorskip("mne.time_frequency")

from vantel.mne import tfr_array_multitaper  # noqa: E402

SFREQ = 250.0
FREQS = np.array([5.0, 9.5, 21.0, 47.0])


@pytest.fixture(scope="module")
def epochs():
    rng = np.random.default_rng(5)
    t = np.arange(601) / SFREQ
    burst = np.sin(2 * np.pi * 9.5 * t) * np.exp(-(((t - 1.2) / 0.3) ** 2))
    return rng.standard_normal((5, 3, 601)) + 2 * burst


def mne(data, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return mne_tfr.tfr_array_multitaper(data, *args, verbose=False, **kwargs)


SETTINGS = [  # n_cycles, time_bandwidth, zero_mean, decim
    (7.0, 4.0, True, 1),
    (FREQS / 2, 2.5, False, 3),  # one taper
    (list(np.linspace(4, 9, len(FREQS))), 6.0, True, slice(20, 580, 7)),
    (5, 3.0, False, slice(None, 300)),
]


@pytest.mark.parametrize("output", ["complex", "power", "phase", "avg_power", "itc", "avg_power_itc"])
@pytest.mark.parametrize("n_cycles, time_bandwidth, zero_mean, decim", SETTINGS)
def test_equals_mne(epochs, output, n_cycles, time_bandwidth, zero_mean, decim):
    kwargs = dict(n_cycles=n_cycles, time_bandwidth=time_bandwidth, zero_mean=zero_mean, decim=decim, output=output)
    expected = mne(epochs, SFREQ, FREQS, **kwargs)
    got = tfr_array_multitaper(epochs, SFREQ, FREQS, n_jobs=2, **kwargs)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    if output != "phase":
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())
        return
    z = mne(epochs, SFREQ, FREQS, **{**kwargs, "output": "complex"})
    defined = np.abs(z) > 1e-6 * np.abs(z).max()
    np.testing.assert_array_less(np.abs(np.angle(np.exp(1j * (got - expected))))[defined], 1e-8)


@pytest.mark.parametrize("output", ["complex", "phase", "power"])
def test_weights_as_mne(epochs, output):
    expected = mne(epochs, SFREQ, FREQS, output=output, return_weights=True, time_bandwidth=5.0)
    got = tfr_array_multitaper(epochs, SFREQ, FREQS, output=output, return_weights=True, time_bandwidth=5.0)
    assert type(got) is type(expected)
    if isinstance(expected, tuple):
        np.testing.assert_allclose(got[1], expected[1], rtol=0, atol=1e-12)
        assert got[1].shape == expected[1].shape


def test_threads_and_complex_data(epochs):
    z = epochs + 1j * epochs[::-1]
    expected = mne(z, SFREQ, FREQS, output="avg_power_itc")
    for jobs in (1, 3):
        got = tfr_array_multitaper(z, SFREQ, FREQS, output="avg_power_itc", n_jobs=jobs)
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())


BAD = [  # arguments, error, message
    (dict(data_2d=True), ValueError, "epoch_data must be of shape"),
    (dict(freqs=np.array([0.0, 10.0])), ValueError, "greater than 0"),
    (dict(freqs=np.array([10.0, 200.0])), ValueError, "Nyquist"),
    (dict(time_bandwidth=1.5), ValueError, "time_bandwidth should be >= 2.0"),
    (dict(n_cycles=[3.0, 4.0]), ValueError, "n_cycles must be a float or an array of length"),
    (dict(output="spectrum"), ValueError, "Invalid value for the 'output' parameter"),
    (dict(freqs=np.array([1.0, 10.0])), ValueError, "wavelets is longer than the signal"),  # 7 s at 1 Hz
    (dict(freqs=np.array([10.0, 1.0]), use_fft=False), ValueError, "is longer than the signal"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD, ids=str)
def test_bad_arguments_as_mne(epochs, kwargs, error, message):
    kwargs = dict(kwargs)
    data = epochs[0] if kwargs.pop("data_2d", False) else epochs
    freqs = kwargs.pop("freqs", FREQS)
    with pytest.raises(error, match=message):
        mne(data, SFREQ, freqs, **kwargs)
    with pytest.raises(error, match=message):
        tfr_array_multitaper(data, SFREQ, freqs, **kwargs)


def test_long_wavelet_warns_as_mne(epochs):
    freqs = np.array([20.0, 1.5])  # the first fits, the second (4.7 s) does not
    with pytest.warns(UserWarning, match="longer than the signal"):
        got = tfr_array_multitaper(epochs, SFREQ, freqs, output="power")
    with pytest.warns(UserWarning, match="longer than the signal"):
        expected = mne(epochs, SFREQ, freqs, output="power")
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-10 * np.abs(expected).max())


def test_too_few_samples_for_the_tapers_is_clear(epochs):
    with pytest.raises(ValueError, match="time_bandwidth"):
        tfr_array_multitaper(epochs, SFREQ, np.array([100.0]), n_cycles=1.0, time_bandwidth=4.0)
